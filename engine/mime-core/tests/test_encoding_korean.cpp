/*
 * Checks the EUC-KR decoder's text and replaced flag on a few valid, unmapped and truncated byte
 * strings.
 */
#include <gtest/gtest.h>

#include "mime/encoding.h"

using namespace orvane_mime;

// 0x40 lies just below the lowest trail, 0x41, so 81 40 gives U+FFFD and then "@"; the non-ASCII
// trail of C9 A1 is consumed.
TEST(EncodingKorean, EucKr) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, text;
    bool replaced;
  } cases[] = {
      {"\xB0\xA1", "\xEA\xB0\x80", false},  // 가
      {"\x81\x41", "\xEA\xB0\x82", false},  // lead 0x81 of the Unified Hangul Code: 갂
      {"\x81\x40", R + "@", true},
      {"\xC9\xA1", R, true},                // user-defined row
      {"\x80", R, true},
      {"\xFF", R, true},
      {"\xB0", R, true},
  };
  for (const auto& c : cases) {
    Decoded d = encoding_decode_without_bom(c.bytes, Encoding::euc_kr);
    EXPECT_EQ(d.text, c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.replaced, c.replaced) << testing::PrintToString(c.bytes);
  }
}
