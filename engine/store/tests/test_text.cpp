/*
 * Runs trim over a table of cases: inner blanks stay, and vertical tab and form feed don't count
 * as blanks.
 */
#include "store/text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Trim, RemovesExactlyBlanksTabsAndLineEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},        {" \t \t", ""},        {"\r\n x y \r\n", "x y"},
      {"\vx\f", "\vx\f"}, {"a  b", "a  b"}, {"\tx", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace orvane
