/*
 * Checks that white space is trimmed from UTF-8 text by whole code points, at both ends or at the
 * start alone.
 */
#include "mime/unicode_space.h"

#include <gtest/gtest.h>

namespace orvane_mime {
namespace {

TEST(UnicodeSpace, Trims) {
  struct Case {
    std::string in, both, start;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\rx y\r\n", "x y", "x y\r\n"},
      {"\xC2\xA0x\xC2\x85", "x", "x\xC2\x85"},                         // U+00A0, U+0085
      {"\xE3\x80\x80x\xE2\x80\x8A", "x", "x\xE2\x80\x8A"},             // U+3000, U+200A
      {"\xE1\x9A\x80\xE2\x80\xA8x\xE2\x81\x9F\xE2\x80\xAF", "x", "x\xE2\x81\x9F\xE2\x80\xAF"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},             // U+200B is no white space
      {"x\xC3\xA0", "x\xC3\xA0", "x\xC3\xA0"},                         // a letter ending in A0
      {"\xE3\x80\x80", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.in), c.both) << testing::PrintToString(c.in);
    EXPECT_EQ(trim_unicode_space_start(c.in), c.start) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace orvane_mime
