/*
 * Checks the byte-string helpers, mostly with tables that pair an input with its exact expected
 * output. The rows sit at the edges of each byte range, so a bound that is off by one shows up.
 * The encode_word length check builds its expected value with base64_encode and so leans on the
 * Base64 tests. The with_server_reply tests cover the whole chain of putting a reply on one line,
 * masking secrets and cutting to length.
 */
#include "store/base/text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Vertical tab and form feed stay here, which is what sets trim apart from trim_ascii_ws.
TEST(Trim, RemovesExactlyBlanksTabsAndLineEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},        {" \t \t", ""},        {"\r\n x y \r\n", "x y"},
      {"\vx\f", "\vx\f"}, {"a  b", "a  b"}, {"\tx", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
}

// The row with NUL bytes gives its length because a plain literal would end at the first NUL; NUL
// is not whitespace and stays.
TEST(TrimAsciiWs, RemovesAllSixWhitespaceBytesAtTheEndsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\vx y\f", "x y"},
      {"\x85x\xa0", "\x85x\xa0"},  // bytes of non-ASCII spaces stay
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_ascii_ws(c.in), c.out) << testing::PrintToString(c.in);
  }
}

// In the last row 00 FF FE splits into the six-bit values 0, 15, 63, 62, giving "AP/+", and the
// lone FB into 62 and 48, giving "+w" and two "=".
TEST(Base64Encode, PaddingAndAlphabet) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE\xFB", 4), "AP/++w=="},  // high bytes and "+", "/"
  };
  for (const Case& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << testing::PrintToString(c.in);
  // One line however long the input.
  EXPECT_EQ(base64_encode(std::string(300, 'x')).find('\n'), std::string::npos);
}

TEST(Base64WellFormed, AlphabetWholeGroupsAndPaddingAtTheEnd) {
  for (const char* good : {"", "Zg==", "Zm8=", "Zm9vYmFy", "AP/++w==", "Zm9v\r\nYmFy", " Zm9v YmFy\t"}) {
    EXPECT_TRUE(base64_well_formed(good)) << good;
  }
  // "Z===" has four characters but too much padding, "Zg==Zm9v" has digits after its padding, and
  // "-" and "_" belong to the URL-safe alphabet, not this one.
  for (const char* bad : {"Zg", "Zm8", "Zg=", "Z===", "Zg==Zm9v", "Zm9v!mFy", "Zm9-YmFy", "Zm9_YmFy",
                          "not base64 at all", "=Zm9", "Zm9vY"}) {
    EXPECT_FALSE(base64_well_formed(bad)) << bad;
  }
}

TEST(EncodeWord, PrintableAsciiStaysOtherwiseOneWord) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Re: hello", "Re: hello"},
      {"=?looks encoded?=", "=?looks encoded?="},
      {"a\tb", "=?UTF-8?B?YQli?="},
      {"\x7F", "=?UTF-8?B?fw==?="},
      {"\xE4\xB8\xAD\xE6\x96\x87", "=?UTF-8?B?5Lit5paH?="},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_word(c.in), c.out) << testing::PrintToString(c.in);

  // No folding or splitting, whatever the length.
  std::string long_text(200, 'a');
  // One character beyond ASCII at the end is enough to encode all 202 bytes: 272 Base64 characters
  // plus 12 for the frame.
  long_text += "\xC3\xA9";
  std::string w = encode_word(long_text);
  EXPECT_EQ(w, "=?UTF-8?B?" + base64_encode(long_text) + "?=");
}

TEST(CollapseWs, FoldsRunsAndStripsEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a \t\n b  ", "a b"},
      {"a\vb\fc", "a b c"},
      {"no-change", "no-change"},
      {"\xC2\xA0x", "\xC2\xA0x"},  // only ASCII whitespace counts
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_ws(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // "@", "[", "`" and "{" are the direct neighbours of A-Z and a-z, and the bytes from C3 on are
  // non-ASCII letters that have case but must not change.
  const std::string mixed = "aZ09-@[`{\xC3\x84\xC3\xA4\xE1\xBA\x9E";
  EXPECT_EQ(ascii_lower(mixed), "az09-@[`{\xC3\x84\xC3\xA4\xE1\xBA\x9E");
  EXPECT_EQ(ascii_upper(mixed), "AZ09-@[`{\xC3\x84\xC3\xA4\xE1\xBA\x9E");
  EXPECT_EQ(ascii_upper(""), "");
}

TEST(HasControlByte, BelowSpaceAndDeleteOnly) {
  // The bytes of "ü" are above 0x7F and must be compared as unsigned; as signed char they would be
  // negative and count as below space. "~" is 0x7E, the last byte before DEL.
  for (const char* text : {"INBOX", "Archive/2024", "Entwürfe", "a~b", ""}) {
    EXPECT_FALSE(has_control_byte(text)) << text;
  }
  for (std::string text : {std::string("a\r\nb"), std::string("\t"), std::string("x\x7F"),
                           std::string("a\0b", 3)}) {
    EXPECT_TRUE(has_control_byte(text)) << text;
  }
}

TEST(BreaksALine, ControlCharactersAndUnicodeSeparators) {
  // No-break spaces, a hyphenation point, an emoji: one line all the same.
  for (const char* text : {"mail helper", "Entwürfe", "\xC2\xA0no-break \xE2\x80\xAF\xE2\x80\xA7",
                           "助手 \xF0\x9F\x93\xAC", ""}) {
    EXPECT_FALSE(breaks_a_line(text)) << text;
  }
  // C2 80 and C2 9F are the two ends of the C1 range, just short of the no-break space C2 A0
  // accepted above. Likewise E2 80 A8 and A9 are separators while their neighbour A7 is not.
  for (std::string text : {std::string("a\nb"), std::string("x\x7F"), std::string("a\0b", 3),
                           std::string("next\xC2\x85line"), std::string("c1 \xC2\x80"),
                           std::string("\xC2\x9F"), std::string("line\xE2\x80\xA8sep"),
                           std::string("para\xE2\x80\xA9")}) {
    EXPECT_TRUE(breaks_a_line(text)) << text;
  }
}

TEST(WithServerReply, NamesTheHostAndGivesTheReplyOnOneLine) {
  // With 299 letters the three-byte character ends at 302, over the limit of 300; the cut at 300
  // falls inside it and steps back to 299. With 297 it ends at exactly 300 and nothing is cut.
  const std::string a299(299, 'a');
  const std::string a297(297, 'a');
  const std::string zhong = "\xE4\xB8\xAD";
  // A literal is split after \x9B because a hex escape takes in all hex digits that follow, here
  // the "2" of "2J".
  const struct {
    std::string reply;
    std::string shown;  // "" when only the host is named
  } cases[] = {
      {"535 5.7.8 Error: authentication failed", "535 5.7.8 Error: authentication failed"},
      {"", ""},
      {" \r\n\t", ""},
      {"two\r\n lines\x01\x7f", "two lines"},
      {a299 + zhong, a299 + "..."},  // cut before the character that crosses 300 bytes
      {a297 + zhong, a297 + zhong},
      // C1 controls (NEL, CSI), separators and marks that reorder what
      // follows them are no part of one line either; other characters
      // beyond ASCII stay.
      {"refused\xC2\x85 now\xE2\x80\xA8 \xC2\x9B" "2J\xE2\x80\xAE" "txt.exe\xE2\x81\xA6!\xE2\x80\x8F",
       "refused now 2Jtxt.exe!"},
      {"para\xE2\x80\xA9graph \xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x81\xA9\xD8\x9C"
       "\xC2\xA0\xE2\x80\xA7 " + zhong,
       "paragraph \xC2\xA0\xE2\x80\xA7 " + zhong},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_server_reply("AUTH refused", "mx.example.org", c.reply),
              c.shown.empty() ? "AUTH refused (mx.example.org)"
                              : "AUTH refused (mx.example.org answered: " + c.shown + ")")
        << c.reply;
  }
}

// A secret the server echoes in its refusal is masked wherever it stands,
// also where the reply's repairs or its cut would have changed it.
TEST(WithServerReply, MasksTheSecretsItIsGiven) {
  // The first secret holds a space, so a reply may break it across lines; it then matches only
  // once the whitespace is folded.
  const std::vector<std::string> hidden = {"s3cret pw", "czNjcmV0"};
  const struct {
    std::string reply;
    std::string shown;
  } cases[] = {
      {"535 bad password s3cret pw for alice", "535 bad password *** for alice"},
      {"NO [AUTH] czNjcmV0 czNjcmV0", "NO [AUTH] *** ***"},
      {"NO s3cret\r\n pw", "NO ***"},                     // put on one line, then masked
      {std::string(290, 'a') + " s3cret pw", std::string(290, 'a') + " ***"},  // masked before the cut
      {"NO nothing secret here", "NO nothing secret here"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_server_reply("login refused", "imap.example.org", c.reply, hidden),
              "login refused (imap.example.org answered: " + c.shown + ")")
        << c.reply;
}

}  // namespace
}  // namespace orvane
