#include <gtest/gtest.h>

#include "mime/encoding.h"

using namespace orvane_mime;
using namespace std::string_literals;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  std::string bytes;
  std::string text;
  bool replaced;
};

void check(Encoding enc, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Decoded d = encoding_decode_without_bom(c.bytes, enc);
    EXPECT_EQ(d.text, c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.replaced, c.replaced) << testing::PrintToString(c.bytes);
  }
}

}  // namespace

TEST(EncodingUnicode, Utf8ReplacesEachMaximalIllFormedSubsequenceOnce) {
  std::vector<Case> cases = {
      {"plain ascii", "plain ascii", false},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9", false},
      {"a\x80" "b", "a" + R + "b", true},
      {"\xC0\xAF", R + R, true},                 // overlong lead is bad on its own
      {"\xE0\x80\x80", R + R + R, true},         // overlong: E0 needs A0-BF next
      {"\xED\xA0\x80", R + R + R, true},         // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, true}, // above U+10FFFF
      {"\xF0\x9F\x98", R, true},                 // truncated at the end: one U+FFFD
      {"\xE2\x82" "a", R + "a", true},           // truncated before ASCII
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC", true},
      {"\xF5\xFF", R + R, true},
      {"\x80\x80\x80", R + R + R, true},
  };
  check(Encoding::utf8, cases);
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    EXPECT_EQ(utf8_valid(c.bytes), !c.replaced) << testing::PrintToString(c.bytes);
  }
}

TEST(EncodingUnicode, Utf16WithoutBom) {
  check(Encoding::utf16le, {
                               {"A\0\xAC\x20"s, "A\xE2\x82\xAC", false},
                               {"\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80", false},  // a surrogate pair
                               {"\x3D\xD8" "A\0"s, R + "A", true},               // lone lead: next unit read again
                               {"\x3D\xD8\x3D\xD8\x00\xDE"s, R + "\xF0\x9F\x98\x80", true},
                               {"\x00\xDE" "A\0"s, R + "A", true},               // lone trail
                               {"A\0B"s, "A" + R, true},                          // odd byte at the end
                               {"\x3D\xD8"s, R, true},                            // lead at the end
                               {"\x3D\xD8\x00"s, R, true},                        // lead and a stray byte: one error
                               {"\xFF\xFE"s, "\xEF\xBB\xBF", false},
                           });
  check(Encoding::utf16be, {
                               {"\0A\x20\xAC"s, "A\xE2\x82\xAC", false},
                               {"\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80", false},
                               {"\xD8\x3D\0A"s, R + "A", true},
                               {"\0"s, R, true},
                           });
}
