#include "mime/header_decode.h"

#include <gtest/gtest.h>

using namespace orvane_mime;
using namespace std::string_literals;

namespace {

const std::string R = "\xEF\xBF\xBD";              // U+FFFD
const std::string kNiHao = "\xE4\xBD\xA0\xE5\xA5\xBD";  // 你好
const std::string kAh = "\xE5\x95\x8A";             // 啊

struct Case {
  std::string in, out;
};

}  // namespace

TEST(HeaderDecode, PrepareLabel) {
  Case cases[] = {
      {"  utf-8\t", "utf-8"},
      {"\"utf-8\"", "utf-8"},
      {"\"\"gbk\"", "gbk"},
      {"\xE3\x80\x80\"big5\"\xC2\xA0", "big5"},  // Unicode white space around the quotes
      {"\" utf-8 \"", " utf-8 "},                 // only white space outside the quotes goes
      {"\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(headers::prepare_label(c.in), c.out) << c.in;
}

TEST(HeaderDecode, Base64IsLenient) {
  Case cases[] = {
      {"SGVsbG8=", "Hello"},
      {"SGVs bG8", "Hello"},            // blanks skipped, padding missing
      {"SGVs\r\n\tbG8=", "Hello"},
      {"SGVsbG8=*&^ not base64", "Hello"},  // everything after "=" ignored
      {"SGVsbA", "Hell"},
      {"S", ""},                        // leftover bits dropped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(headers::base64_decode(c.in), c.out) << c.in;
  EXPECT_EQ(headers::base64_decode("SGV*bG8="), std::nullopt);
  EXPECT_EQ(headers::base64_decode("SGVs\vbG8="), std::nullopt);  // VT is not skipped
}

TEST(HeaderDecode, Rfc2047Words) {
  Case cases[] = {
      {"=?UTF-8?B?5L2g?= =?UTF-8?B?5aW9?=", kNiHao},                 // blank between words goes
      {"=?utf-8?Q?a?= b =?utf-8?Q?c?=", "a b c"},                     // text between words stays
      {"Re: =?utf-8?q?caf=C3=A9?= ok", "Re: caf\xC3\xA9 ok"},
      {"=?utf-8?Q?_=3D=ZZ=+A?=", " ==ZZ\n"},                          // Q quirks
      {"=?utf-8?Q?a=?=", "a="},
      {"=?utf-8*en?Q?caf=C3=A9?=", "caf\xC3\xA9"},                    // RFC 2231 language dropped
      {"=?x-unknown?Q?caf=C3=A9=FF?=", "caf\xC3\xA9" + R},            // unknown charset: UTF-8
      {"=?replacement?Q?a?=", "a"},
      {"=?gb2312?B?xOO6ww==?=", kNiHao},
      {"=?\"gbk\"?B?xOO6ww==?=", kNiHao},
      {"=?iso-2022-jp?B?GyRCMCEbKEI=?=", "\xE4\xBA\x9C"},
      {"=?hz-gb-2312?Q?~{0!~}?=", kAh},
      {"=?utf-8?X?abc?= =?utf-8?Q?d?=", "=?utf-8?X?abc?= d"},         // unknown letter kept, blank kept
      {"x =?utf-8?B?5L2*?= =?utf-8?B?5aW9?=", "x =?utf-8?B?5L2*?= =?utf-8?B?5aW9?="},  // bad base64 ends decoding
      {"=?utf-8?Q?a?= =?utf-8?Q?b", "a=?utf-8?Q?b"},                  // unterminated word, blank before it dropped
      {"a =?utf-8", "a =?utf-8"},
      {"a =? b", "a =? b"},
      {"=?utf-8?Q", "=?utf-8?Q"},
      {"=?utf-8?B?" "?=", ""},
      {"=", "="},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(headers::decode_rfc2047(c.in), c.out) << c.in;
}

// Mailers split long text into words at byte counts, cutting characters.
TEST(HeaderDecode, Rfc2047JoinsWordsSplitMidCharacter) {
  Case cases[] = {
      {"=?UTF-8?B?5L2g5Q==?= =?UTF-8?B?pb0=?=", kNiHao},
      {"=?utf-8?Q?=E4=BD?=\r\n =?UTF-8?Q?=A0?=", "\xE4\xBD\xA0"},      // charset case does not matter
      {"=?gb2312?B?xA==?==?gb2312?B?47rD?=", kNiHao},
      {"=?utf-8?Q?=E4=BD?= x =?utf-8?Q?=A0?=", R + " x " + R},        // text between: not adjacent
      {"=?utf-8?Q?=E4=BD?= =?gbk?Q?=A0?=", R + R},                     // other charset: not joined
      // Words that decode cleanly alone are decoded alone: each one's mark goes.
      {"=?utf-8?B?77u/YQ==?= =?utf-8?B?77u/Yg==?=", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(headers::decode_rfc2047(c.in), c.out) << c.in;
}

TEST(HeaderDecode, Rfc2047FallbackOnlyForUndecodedBytes) {
  Case cases[] = {
      // A stray Latin-1 byte outside the words leaves the decoded words alone.
      {"=?utf-8?B?5L2g5aW9?= caf\xE9", kNiHao + " caf\xC3\xA9"},
      {"\xC4\xE3\xBA\xC3 =?utf-8?Q?ok?=", kNiHao + " ok"},
      {"\xC4\xE3 =?utf-8?Q?=E4=BD=A0?= \xBA\xC3", "\xC3\x84\xC3\xA3 \xE4\xBD\xA0 \xC2\xBA\xC3\x83"},
      {"Re: \xC4\xE3\xBA\xC3", "Re: " + kNiHao},                        // no word at all
  };
  for (const auto& c : cases) EXPECT_EQ(headers::decode_rfc2047(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(HeaderDecode, DecodeCharset) {
  struct {
    std::string bytes, label, text;
  } cases[] = {
      {"\x80", "latin1", "\xE2\x82\xAC"},                   // latin1 is windows-1252
      {"\xEF\xBB\xBF" "a", "windows-1252", "a"},            // a mark wins over the label
      {"\xC4\xE3", " \"GBK\" ", "\xE4\xBD\xA0"},
      {"\x1B$B0!\x1B(B", "ISO-2022-JP", "\xE4\xBA\x9C"},
      {"\x0E\x30\x21\x0F", "iso-2022-kr", "\xEA\xB0\x80"},  // not the replacement encoding
      {"caf\xC3\xA9\xFF", "x-unknown", "caf\xC3\xA9" + R},
      {"caf\xC3\xA9", "replacement", "caf\xC3\xA9"},
      {"", "utf-8", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(headers::decode_charset(c.bytes, c.label), c.text) << c.label;
}

TEST(HeaderDecode, DecodeCharsetBody) {
  struct {
    std::string bytes, label, text;
  } cases[] = {
      {"\xFE\xFF" "ab", "windows-1252", R + R + "ab"},      // a UTF-16 mark on an 8-bit body
      {"\xFF\xFE" "ab", "gb18030", R + R + "ab"},
      {"\xEF\xBB\xBF" "a", "utf-8", "\xEF\xBB\xBF" "a"},    // a UTF-8 mark is kept
      {"\xEF\xBB\xBF" "a", "utf-16le", "a"},                 // UTF-16 labels sniff: the mark wins
      {"\xFE\xFF\0a"s, "utf-16le", "a"},
      {"a\0"s, "utf-16", "a"},
      {"\xFF", "x-unknown", R},
      {"caf\xC3\xA9", "iso-2022-cn-ext", "caf\xE8\x8C\x85"},  // C3 A9 read as a GB pair
      {"~{0!~}", "HZ-GB-2312", kAh},
      {"\x0E\x30\x21", "csISO2022KR", "\xEA\xB0\x80"},
      {"abc", "replacement", "abc"},
      {"", "windows-1252", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(headers::decode_charset_body(c.bytes, c.label), c.text) << c.label << " " << testing::PrintToString(c.bytes);
}

TEST(HeaderDecode, Iso2022Jp) {
  const std::string kA = "\xE4\xBA\x9C";           // 亜
  const std::string kKa = "\xEF\xBD\xB1";          // half-width katakana A
  Case cases[] = {
      {"\x1B$B0!\x1B(B" "a", kA + "a"},
      {"\x1B$B\x1B(B" "a", "a"},                      // doubled escape: only the second counts
      {"\x1B$B\x1B$)C\x1B(B" "a", "a"},               // three in a row: the last
      {"\x1B(I1^\x1B(B" "a", kKa + "\xEF\xBE\x9E" "a"},
      {"\x1B$B0!\x1B(I1\x1B(B" "a", kA + kKa + "a"},
      {"\x8E\xB1\x8E\xDF", kKa + "\xEF\xBE\x9F"},   // EUC-style katakana
      {"a\x8E" "A", "a" + R + "A"},
      {"\x1B(I`", R},                                 // ESC ( I without katakana: the converter's error
      {"a\x1B", "a" + R},
      {"a\x1B\x01", "a" + R + "\x01"},                // not an escape sequence: the ESC alone is copied
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(headers::decode_iso2022jp(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(HeaderDecode, RawHeaderBytes) {
  Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},                       // UTF-8 as it is
      {"\xC4\xE3\xBA\xC3", kNiHao},                         // two gb18030 characters
      {"\xC4\xE3", "\xC3\x84\xC3\xA3"},                     // one is not enough: windows-1252
      {"\xC4\xE3\xBA\xC3\xFF", "\xC3\x84\xC3\xA3\xC2\xBA\xC3\x83\xC3\xBF"},  // unclean gb18030
      {"\xFF\xFE" "A\0B\0"s, "AB"},                         // a UTF-16LE mark, whatever follows
      {"\xFF\xFE" "A"s, R},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(headers::raw_header_bytes_to_utf8(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(HeaderDecode, RawBodyBytes) {
  Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC4\xE3\xBA\xC3\r\n", kNiHao + "\r\n"},
      {"\xC4\xE3", "\xC3\x84\xC3\xA3"},                             // one GBK-shaped character
      {"\x80\xC4\xE3\xBA\xC3", "\xE2\x82\xAC\xC3\x84\xC3\xA3\xC2\xBA\xC3\x83"},  // 0x80 where a character starts
      {"\xC4\xE3\xBA\xC3\xFF", "\xC3\x84\xC3\xA3\xC2\xBA\xC3\x83\xC3\xBF"},
      {"\x81\x30\x81\x30\xC4\xE3", "\xC2\x80\xE4\xBD\xA0"},         // a four-byte code counts
      {"\x84\x31\xA5\x30\xC4\xE3", "\xE2\x80\x9E" "1\xC2\xA5" "0\xC3\x84\xC3\xA3"},  // shaped, but gb18030 fails
      {"\xA2\xA0\xC4\xE3", "\xC2\xA2\xC2\xA0\xC3\x84\xC3\xA3"},     // A2 A0 is no GBK pair
      {"\xC4\x7F\xC4\xE3", "\xC3\x84\x7F\xC3\x84\xC3\xA3"},
      {"\xC4\xE3\xBA", "\xC3\x84\xC3\xA3\xC2\xBA"},                 // a lead at the end
      {"\xFE\x4F\xFE\x50", "\xC3\xBEO\xC3\xBEP"},                    // FE 50 is outside the table
      {"\xFE\xFF\0a"s, "a"},                                         // a mark selects its encoding
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(headers::raw_body_bytes_to_utf8(c.in), c.out) << testing::PrintToString(c.in);
}
