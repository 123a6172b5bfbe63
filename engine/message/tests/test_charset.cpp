/*
 * Checks two ways of turning bytes into UTF-8: a general conversion that picks the charset from a
 * label, and one for GB18030 that runs strict or lenient. The tests walk tables of input bytes and
 * expected text, so a new case is usually a new row. With a label, bytes that do not convert, and
 * non-ASCII bytes under an unknown label, are expected as U+FFFD. Strict GB18030 instead stops at
 * the fault and reports it through a flag.
 */
#include "message/charset.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Rows give the label first, while the call takes the bytes first. Both texts are std::string so
// that a row can carry a NUL.
struct Conversion {
  const char* label;
  std::string data;
  std::string utf8;
};

TEST(CharsetToUtf8, EveryAliasLabel) {
  const std::string ni_hao = "\xC4\xE3\xBA\xC3";
  // Data with a NUL needs its length spelled out, or the literal would end there. The "utf-16" row
  // splits its literal before the A, which is a hex digit and would otherwise join the \xFE
  // escape.
  const Conversion cases[] = {
      {"", "abc\xFF", "abc\uFFFD"},
      {"utf-8", "caf\xC3\xA9\xC0", "café\uFFFD"},
      {"utf8", "ok", "ok"},
      {"us-ascii", "a\x80", "a\uFFFD"},
      {"ascii", "plain", "plain"},
      {"gbk", ni_hao, "你好"},
      {"gb2312", ni_hao, "你好"},
      {"gb-2312", ni_hao, "你好"},
      {"gb_2312-80", ni_hao, "你好"},
      {"gb18030", "\x81\x30\x81\x30" + ni_hao, "\u0080你好"},
      {"big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"big5-hkscs", "\xA4\xA4", "中"},
      {"big5-eten", "\xA4\xA4", "中"},
      {"csbig5", "\xA4\xA4", "中"},
      {"iso-8859-1", "caf\xE9", "café"},
      {"iso8859-1", "\xE9", "é"},
      {"iso88591", "\xE9", "é"},
      {"latin1", "\xE9", "é"},
      {"l1", "\xE9", "é"},
      {"windows-1252", "\x80\x93x\x94", "€“x”"},
      {"cp1252", "\x80", "€"},
      {"iso-8859-2", "\xB1", "ą"},
      {"iso-8859-15", "\xA4", "€"},
      {"windows-1250", "\x9A", "š"},
      {"windows-1251", "\xC0", "А"},
      {"koi8-r", "\xC1", "а"},
      {"shift_jis", "\x82\xA0", "あ"},
      {"sjis", "\x82\xA0", "あ"},
      {"euc-jp", "\xA4\xA2", "あ"},
      {"iso-2022-jp", "\x1B$B$\"\x1B(B", "あ"},
      {"euc-kr", "\xB0\xA1", "가"},
      {"utf-16", std::string("\xFF\xFE" "A\0", 4), "A"},
      {"utf-16le", std::string("A\0", 2), "A"},
      {"utf-16be", std::string("\0A", 2), "A"},
      {"x-unknown", "a\xE9", "a\uFFFD"},
  };
  for (const Conversion& c : cases) EXPECT_EQ(charset_to_utf8(c.data, c.label), c.utf8) << c.label;
}

TEST(CharsetToUtf8, LabelIsTrimmedLoweredAndUnquoted) {
  const std::string e_acute = "\xE9";
  const Conversion cases[] = {
      {" \tISO-8859-1\r\n", e_acute, "é"},
      {"\"GB2312\"", "\xC4\xE3", "你"},
      {" \"Latin1\" ", e_acute, "é"},
      {"\"", e_acute, "\uFFFD"},           // a lone quote is no label we know
      {"\"\"latin1\"\"", e_acute, "\uFFFD"},  // only one pair of quotes comes off
      {"latin1 x", e_acute, "\uFFFD"},
  };
  for (const Conversion& c : cases) EXPECT_EQ(charset_to_utf8(c.data, c.label), c.utf8) << c.label;
}

TEST(CharsetToUtf8, BytesThatDoNotConvertBecomeReplacementCharacters) {
  const Conversion cases[] = {
      {"windows-1252", "a\x81" "b", "a\uFFFDb"},
      {"big5", "x\xA4", "x\uFFFD"},               // cut short at the end
      {"shift_jis", "\x82\xA0\xFF\x82\xA2", "あ\uFFFDい"},
      {"gbk", "a\xFF" "b", "a\uFFFDb"},
      {"utf-16le", std::string("A\0B", 3), "A\uFFFD"},
  };
  for (const Conversion& c : cases) EXPECT_EQ(charset_to_utf8(c.data, c.label), c.utf8) << c.label;
  // A long input goes through the conversion buffer in several rounds.
  std::string latin(20000, '\xE9');
  // é takes two bytes in UTF-8, so 20,000 input bytes must give 40,000.
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "é";
  EXPECT_EQ(charset_to_utf8(latin, "latin1"), expected);
}

TEST(Gb18030ToUtf8, FourByteCodes) {
  struct Case {
    std::string bytes;
    bool strict_ok;
    std::string strict;
    std::string lenient;
  };
  // Strict mode keeps what was converted before a bad four-byte code: 你 stays and the z after it
  // is lost. An ordinary segment fails as a whole, so C4 E3 FF gives nothing. Lenient mode turns a
  // bad four-byte code into one U+FFFD, not four.
  const Case cases[] = {
      {"\x81\x30\x81\x30", true, "\u0080", "\u0080"},
      {"\x81\x35\xF4\x37", true, "\u1E3F", "\u1E3F"},
      {"\x90\x30\x81\x30", true, "\U00010000", "\U00010000"},
      {"\xE3\x32\x9A\x35", true, "\U0010FFFF", "\U0010FFFF"},
      {"\x84\x31\xA5\x30", false, "", "\uFFFD"},     // between the table's two parts
      {"\xE3\x32\x9A\x36", false, "", "\uFFFD"},     // past its end
      {"\xC4\xE3\x84\x31\xA5\x30z", false, "你", "你\uFFFDz"},
      {"a\xC4\xE3\x81\x30\x81\x30\xBA\xC3", true, "a你\u0080好", "a你\u0080好"},
      {"\xC4\xE3\xFF", false, "", "你\uFFFD"},        // a failing segment adds nothing in strict mode
      {"\x81\x30\x81", false, "", "\uFFFD0\uFFFD"},   // no four bytes left: an ordinary segment
      {"", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    bool ok = false;
    EXPECT_EQ(gb18030_to_utf8(c.bytes, true, ok), c.strict);
    EXPECT_EQ(ok, c.strict_ok);
    // Reset, because the strict call may have left it true and would hide a lenient call that does
    // not set it.
    ok = false;
    EXPECT_EQ(gb18030_to_utf8(c.bytes, false, ok), c.lenient);
    EXPECT_TRUE(ok);
  }
}

}  // namespace
}  // namespace orvane
