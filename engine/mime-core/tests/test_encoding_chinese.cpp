#include <gtest/gtest.h>

#include "mime/encoding.h"

using namespace orvane_mime;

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

const std::vector<Case> kGb18030 = {
    {"\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD", false},       // 你好
    {"\x80", "\xE2\x82\xAC", false},                                // the euro sign
    {"\xFF", R, true},
    {"\x81\x30\x81\x30", "\xC2\x80", false},                        // first four-byte code, U+0080
    {"\x81\x35\xF4\x37", "\xEE\x9F\x87", false},                    // pointer 7457 is U+E7C7
    {"\x84\x31\xA4\x37", R, false},                                 // the code of U+FFFD itself
    {"\x84\x31\xA4\x39", "\xEF\xBF\xBF", false},                    // U+FFFF, end of the BMP ranges
    {"\x84\x31\xA5\x30", R, true},                                  // gap before the supplementary planes
    {"\x8F\x39\xFE\x39", R, true},
    {"\x90\x30\x81\x30", "\xF0\x90\x80\x80", false},                // U+10000
    {"\xE3\x32\x9A\x35", "\xF4\x8F\xBF\xBF", false},                // U+10FFFF
    {"\xE3\x32\x9A\x36", R, true},                                  // beyond it
    {"\xA8\xBC", "\xE1\xB8\xBF", false},                            // U+1E3F, not private use
    {"\xA6\xD9\xA6\xDA\xFE\x59", "\xEF\xB8\x90\xEF\xB8\x92\xE9\xBE\xB4", false},  // GB18030-2022
    {"\x81\x7F", R + "\x7F", true},                                 // bad ASCII trail read again
    {"\x81\xFF", R, true},                                          // bad non-ASCII trail consumed
    {"\x81", R, true},
    {"\x81\x30", R, true},                                          // cut four-byte codes: one error
    {"\x81\x30\x81", R, true},
    {"\x81\x30" "a", R + "0a", true},                               // bytes after the lead read again
    {"\x81\x30\x81\x7F", R + "0" + R + "\x7F", true},
};

}  // namespace

TEST(EncodingChinese, Gb18030) { check(Encoding::gb18030, kGb18030); }

// GBK's decoder is gb18030's: four-byte codes included, 0x80 the euro sign.
TEST(EncodingChinese, GbkLabelsDecodeAsGb18030) {
  for (const char* label : {"gbk", "GB2312", "x-gbk", "chinese"}) ASSERT_EQ(encoding_for_label(label), Encoding::gbk);
  check(Encoding::gbk, kGb18030);
}

TEST(EncodingChinese, Big5) {
  check(Encoding::big5, {
                            {"\xA4\x40", "\xE4\xB8\x80", false},                  // 一
                            {"\x87\x45", "\xF0\xA7\x89\xA7", false},              // U+27267, above the BMP
                            {"\x88\x62", "\xC3\x8A\xCC\x84", false},              // two code points each
                            {"\x88\x64", "\xC3\x8A\xCC\x8C", false},
                            {"\x88\xA3", "\xC3\xAA\xCC\x84", false},
                            {"\x88\xA5", "\xC3\xAA\xCC\x8C", false},
                            {"\x81\x40", R + "@", true},                          // no code point: ASCII trail read again
                            {"\xA1\x30", R + "0", true},                          // trail out of range
                            {"\xA1\x80", R, true},                                // non-ASCII trail consumed
                            {"\x80", R, true},
                            {"\xFF", R, true},
                            {"a\xA4", "a" + R, true},
                        });
}
