/*
 * Spot-checks encodings that map one byte to one character, plus the replacement encoding,
 * comparing the UTF-8 text and the replaced flag.
 */
#include <gtest/gtest.h>

#include "mime/encoding.h"

using namespace orvane_mime;

namespace {
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
}

TEST(EncodingSingleByte, LatinLabelsAreWindows1252) {
  for (const char* label : {"iso-8859-1", "latin1", "us-ascii", "ascii"}) {
    ASSERT_EQ(encoding_for_label(label), Encoding::windows_1252) << label;
  }
  // 0x81 has no printable character in windows-1252 but maps to the control U+0081, so it is not
  // an error and replaced stays false.
  Decoded d = encoding_decode("\x80\x81\x9F\xE9", Encoding::windows_1252);
  EXPECT_EQ(d.text, "\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xA9");
  EXPECT_FALSE(d.replaced);
}

// A hole in a table costs one U+FFFD for its byte and leaves the neighbours intact, as the "a" and
// "b" around 0xDB show.
TEST(EncodingSingleByte, BytesWithoutACodePointAreReplaced) {
  struct Case {
    Encoding enc;
    std::string bytes, text;
    bool replaced;
  } cases[] = {
      {Encoding::windows_874, "a\xDB" "b", "a" + R + "b", true},
      {Encoding::iso_8859_8, "\xBF\xE0", R + "\xD7\x90", true},
      {Encoding::iso_8859_8_i, "\xE0", "\xD7\x90", false},
      {Encoding::windows_1253, "\xFF", R, true},
      {Encoding::koi8_u, "\xAE\xBE", "\xD1\x9E\xD0\x8E", false},
  };
  for (const auto& c : cases) {
    Decoded d = encoding_decode_without_bom(c.bytes, c.enc);
    EXPECT_EQ(d.text, c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.replaced, c.replaced) << testing::PrintToString(c.bytes);
  }
}

TEST(EncodingSingleByte, XUserDefinedMapsHighBytesToPrivateUse) {
  // High bytes map to U+F780 plus their distance from 0x80.
  Decoded d = encoding_decode("a\x80\xFF", Encoding::x_user_defined);
  EXPECT_EQ(d.text, "a\xEF\x9E\x80\xEF\x9F\xBF");  // U+F780, U+F7FF
  EXPECT_FALSE(d.replaced);
}

TEST(EncodingSingleByte, ReplacementEncodingGivesOneReplacementForAnyInput) {
  // The input is pure ASCII, yet none of it reaches the output.
  Decoded d = encoding_decode_without_bom("~{<:Ky2;S{#,~}", Encoding::replacement);
  EXPECT_EQ(d.text, R);
  EXPECT_TRUE(d.replaced);
  EXPECT_EQ(encoding_for_label("hz-gb-2312"), Encoding::replacement);
  EXPECT_EQ(encoding_for_label("iso-2022-kr"), Encoding::replacement);
}
