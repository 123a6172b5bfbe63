#include "store/base/utf8.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8Sanitized, ByteCases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii\x01\x7f", "plain ascii\x01\x7f"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xE9", R},
      {"\xE2\x82", R + R},                   // cut short at the end
      {"\xE2\x82x", R + R + "x"},            // cut short by an ASCII byte
      {"\xED\xA0\x80", R + R + R},           // encoded surrogate
      {"\xC0\xAF", R + R},                   // overlong
      {"\xE0\x80\xAF", R + R + R},           // overlong three-byte form
      {"\xF0\x80\x80\xAF", R + R + R + R},   // overlong four-byte form
      {"\xF4\x90\x80\x80", R + R + R + R},   // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      {"ok\x80ok", "ok" + R + "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_sanitized(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8ValidStrict, Rfc3629Forms) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"é中😀", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},      // overlong three-byte form
      {"\xF0\x80\x80\xAF", false},  // overlong four-byte form
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"a\x80", false},             // stray continuation byte
      {"\xE4\xB8", false},          // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_valid_strict(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace orvane
