/*
 * Runs hand-written byte strings through the ISO-2022-JP, Shift_JIS and EUC-JP decoders and
 * compares both the UTF-8 text and the replaced flag. Each test passes its rows to check, which
 * decodes every row in a call of its own. Many rows deal with recovery: which bytes a broken
 * sequence consumes and which are read again as ordinary text.
 */
#include <gtest/gtest.h>

#include "mime/encoding.h"

using namespace orvane_mime;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Rows are built from plain literals, which end at the first NUL; a row holding a zero byte would
// need the s suffix.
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

// An escape directly after another counts as an error yet still switches the character set, so ESC
// $ B ESC ( B a gives U+FFFD and then a plain "a". In the katakana set a byte maps to U+FF61 plus
// its distance from 0x21: '1' (0x31) is U+FF71, while '`' (0x60) is just past the last one.
TEST(EncodingJapanese, Iso2022Jp) {
  check(Encoding::iso_2022_jp,
        {
            {"a\x1B$B0!\x1B(Bb", "a\xE4\xBA\x9C" "b", false},          // 亜
            {"\x1B$@0!", "\xE4\xBA\x9C", false},
            {"\x1B$B\x1B(Ba", R + "a", true},                          // doubled escape
            {"\x1B(B\x1B(B", R, true},
            {"\x1B(I1^", "\xEF\xBD\xB1\xEF\xBE\x9E", false},           // half-width katakana
            {"\x1B(I`", R, true},
            {"\x1B(J\\~", "\xC2\xA5\xE2\x80\xBE", false},              // JIS Roman yen and overline
            {"\x1B(Xa", R + "(Xa", true},                              // unknown sequence: rest read again
            {"\x1B$A", R + "$A", true},
            {"\x1B" "a", R + "a", true},
            {"\x1B", R, true},
            {"\x1B$", R + "$", true},
            {"\x1B$B0", R, true},                                      // cut pair
            {"\x1B$B0\x1B(Ba", R + "a", true},
            {"\x1B$B0\x7F", R, true},
            {"\x0E\x0F\x80", R + R + R, true},
            {"\x1B$B\x1B(I1", R + "\xEF\xBD\xB1", true},
        });
}

// The user-defined rows are computed: F0 40 is pointer (0xF0 - 0xC1) * 188 = 8836, giving U+E000,
// and F9 FC is pointer 10715, giving U+E000 + 1879 = U+E757. After a lead, a bad ASCII trail is
// read again, but 0xFD is consumed with it as one error.
TEST(EncodingJapanese, ShiftJis) {
  check(Encoding::shift_jis, {
                                 {"\x80", "\xC2\x80", false},                 // U+0080
                                 {"\\~", "\\~", false},                       // 0x5C stays a backslash
                                 {"\x82\xA0", "\xE3\x81\x82", false},         // あ
                                 {"\x81\x5F", "\xEF\xBC\xBC", false},         // ＼
                                 {"\xA1\xDF", "\xEF\xBD\xA1\xEF\xBE\x9F", false},
                                 {"\xF0\x40", "\xEE\x80\x80", false},         // user-defined: U+E000
                                 {"\xF9\xFC", "\xEE\x9D\x97", false},         // U+E757, the last of them
                                 {"\xA0", R, true},
                                 {"\xFD", R, true},
                                 {"\x82\x20", R + " ", true},
                                 {"\x82\xFD", R, true},
                                 {"\x82", R, true},
                             });
}

// 0x8E introduces one katakana byte and 0x8F a two-byte JIS X 0212 code. A sequence cut short
// after 8F A1 is one error, not two, and an ASCII byte that breaks a sequence survives.
TEST(EncodingJapanese, EucJp) {
  check(Encoding::euc_jp, {
                              {"\xA4\xA2", "\xE3\x81\x82", false},           // あ
                              {"\x8E\xB1", "\xEF\xBD\xB1", false},           // half-width katakana
                              {"\x8F\xB0\xA1", "\xE4\xB8\x82", false},       // JIS X 0212: U+4E02
                              {"\x8E\x41", R + "A", true},
                              {"\x8F\xA1", R, true},
                              {"\x8F\xB0" "A", R + "A", true},
                              {"\xA4", R, true},
                              {"\x80", R, true},
                          });
}
