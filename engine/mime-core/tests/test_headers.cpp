/*
 * Checks how header fields become names and values that can be looked up. The input goes through
 * mime_parse, whose field offsets Headers turns into entries with lowercase names and unfolded,
 * trimmed values. The raw lookup keeps encoded words as they stand, while the decoded one resolves
 * them; both give an empty string for a missing field.
 */
#include "mime/headers.h"

#include <gtest/gtest.h>

namespace orvane_mime {
namespace {

TEST(HeadersUnfold, LineBreaks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"no breaks", "no breaks"},
      {"a\r\n b", "a b"},
      {"a\n \t b", "a b"},  // the whole blank run becomes one space
      {"a\rb", "ab"},       // a break before a letter joins the lines
      {"a\r\nb", "ab"},
      {"a\r\n", "a"},
      {"a\r\n\r\n b", "a b"},
      {"a \r\n\tb", "a  b"},  // blanks before the break stay
  };
  for (const Case& c : cases) EXPECT_EQ(headers::unfold(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(HeadersTrim, OnlySpaceTabCrLf) {
  EXPECT_EQ(headers::trim_ascii_bytes(" \t\r\nx y\n "), "x y");
  // Vertical tab and form feed are not among the stripped bytes.
  EXPECT_EQ(headers::trim_ascii_bytes("\vx\f"), "\vx\f");
  EXPECT_EQ(headers::trim_ascii_bytes(" \r\n"), "");
}

TEST(Headers, EntriesAndLookups) {
  const std::string raw =
      "SUBJECT: =?UTF-8?B?Y2Fmw6k=?=\r\n"
      "Subject: second\r\n"
      "To: =?UTF-8?B?Y2Fmw6k=?= <a@b>,\r\n"
      "\t c@d\r\n"
      "X-Legacy: caf\xE9\r\n"
      "Empty:\r\n"
      "\r\n"
      "Subject: not a header\r\n";
  auto m = mime_parse(raw);
  ASSERT_TRUE(m);
  Headers h(*m);
  // The third Subject follows the blank line and so belongs to the body.
  ASSERT_EQ(h.entries.size(), 5u);
  EXPECT_EQ(h.entries[0].name, "subject");
  EXPECT_EQ(h.entries[1].value, "second");
  EXPECT_EQ(h.entries[2].value, "=?UTF-8?B?Y2Fmw6k=?= <a@b>, c@d");
  EXPECT_EQ(h.entries[4].name, "empty");
  EXPECT_EQ(h.entries[4].value, "");

  EXPECT_EQ(h.decoded_or_empty("subject"), "caf\xC3\xA9");  // the first of two
  EXPECT_EQ(h.raw_or_empty("subject"), "=?UTF-8?B?Y2Fmw6k=?=");
  EXPECT_EQ(h.raw_or_empty("to"), "=?UTF-8?B?Y2Fmw6k=?= <a@b>, c@d");
  // Raw still means valid UTF-8: the single byte E9 is read as windows-1252 and becomes C3 A9.
  EXPECT_EQ(h.raw_or_empty("x-legacy"), "caf\xC3\xA9");
  EXPECT_EQ(h.raw_or_empty("cc"), "");
  EXPECT_EQ(h.decoded_or_empty("cc"), "");
  EXPECT_EQ(h.raw_or_empty("SUBJECT"), "");  // callers pass lowercase names
}

TEST(Headers, InconsistentOffsetsGiveEmptyValues) {
  const std::string raw = "A: 1\nB: 2\n\n";
  auto m = mime_parse(raw);
  ASSERT_TRUE(m);
  // The end now lies 10 bytes past the 11-byte input, and the second field starts after its own
  // end, where a plain subtraction would wrap to a huge length.
  m->fields[0].value_end = raw.size() + 10;
  m->fields[1].value_start = m->fields[1].value_end + 1;
  Headers h(*m);
  ASSERT_EQ(h.entries.size(), 2u);
  EXPECT_EQ(h.entries[0].value, "");
  EXPECT_EQ(h.entries[1].value, "");
}

}  // namespace
}  // namespace orvane_mime
