/*
 * Checks that ASCII case mapping changes only the letters A to Z and leaves the other bytes, UTF-8
 * sequences included, alone.
 */
#include "dav/ascii_case.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  const std::string mixed = "aZ09-@[`{\xC3\x84\xC3\xA4\xE1\xBA\x9E";
  EXPECT_EQ(ascii_lower(mixed), "az09-@[`{\xC3\x84\xC3\xA4\xE1\xBA\x9E");
  EXPECT_EQ(ascii_upper(mixed), "AZ09-@[`{\xC3\x84\xC3\xA4\xE1\xBA\x9E");
  EXPECT_EQ(ascii_upper(""), "");
}

}  // namespace
}  // namespace orvane
