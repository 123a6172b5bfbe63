#include "store/base/body_text.h"

#include <gtest/gtest.h>

#include <random>

#include "store/base/html_text.h"
#include "store/base/text.h"
#include "store/base/utf8.h"

namespace orvane {
namespace {

const std::string R = "\xEF\xBF\xBD";

struct Case {
  std::string text, html, out;
};

TEST(DeriveBodyText, TextPartWinsElseFoldedHtml) {
  const Case cases[] = {
      {"", "", ""},
      {"  text  ", "<p>ignored</p>", "  text  "},
      {"\xFF raw", "", "\xFF raw"},  // the text part is not repaired
      {"", "<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
      {"", "<div>a</div><div></div><div></div><div>b</div>", "a\n\nb"},
      {"", "a<br>b", "a\nb"},
      {"", "  a \t\v\f b  ", "a b"},
      {"", "a  \n  b", "a\nb"},
      {"", "a\r\nb\r\n", "a\nb"},
      {"", "\n\n\na", "a"},
      {"", "a\x01 b", "a\x01 b"},
      {"", "&nbsp;x&nbsp;", "x"},
      {"", "bad \xFF byte", "bad " + R + " byte"},
      {"", "<script>only script</script>", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_body_text(c.text, c.html), c.out) << testing::PrintToString(c.html);
  }
}

TEST(MakeSnippet, SourceAndCollapse) {
  const Case cases[] = {
      {"", "", ""},
      {"   ", "<p>html</p>", ""},  // a text part of blanks still wins
      {"a&amp;b", "", "a&b"},
      {"  line one\n\n line\ttwo ", "", "line one line two"},
      {"", "<p>Hello</p>\n<p>World &amp; all</p>", "Hello World & all"},
      {"", "<style>x</style>", ""},
      {"bad \xC3 byte", "", "bad " + R + " byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_snippet(c.text, c.html), c.out) << testing::PrintToString(c.text + c.html);
  }
}

TEST(MakeSnippet, CutsAtTwoHundredCodePoints) {
  std::string zhong = "\xE4\xB8\xAD";
  std::string text;
  for (int i = 0; i < 300; ++i) text += zhong;
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += zhong;
  EXPECT_EQ(make_snippet(text, ""), expected);

  // Mixed widths: 199 ASCII letters then a four-byte character fit exactly;
  // the following character does not.
  std::string mixed = std::string(199, 'a') + "\xF0\x9F\x98\x80" + "\xC3\xA9";
  EXPECT_EQ(make_snippet(mixed, ""), std::string(199, 'a') + "\xF0\x9F\x98\x80");

  // The cut keeps whatever precedes it, a space included.
  std::string spaced = std::string(199, 'a') + " b";
  EXPECT_EQ(make_snippet(spaced, ""), std::string(199, 'a') + " ");

  // Short texts and the same input twice give the same snippet.
  EXPECT_EQ(make_snippet(expected, ""), expected);
  EXPECT_EQ(make_snippet(text, "<p>x</p>"), make_snippet(text, "<p>x</p>"));
}

// The snippet is built in one walk that stops at the cut; it must equal
// the whole text sanitised, collapsed and then cut, whatever the input.
TEST(MakeSnippet, EqualsTheWholeTextCollapsedThenCut) {
  auto reference = [](const std::string& text) {
    std::string whole = collapse_ws(utf8_sanitized(decode_html_entities(text)));
    size_t i = 0;
    for (int n = 0; n < 200 && i < whole.size(); ++n) i += utf8_sequence_length(whole, i);
    return whole.substr(0, i);
  };
  const std::string pieces[] = {"a",  "word", " ",    "\t\n",   "\r\n \v\f", "\xE4\xB8\xAD",
                                "\xC3", "\xF0\x9F", "\xF0\x9F\x98\x80", "&amp;", "&#x4E2D;",
                                "&",  "\xFF", "\xED\xA0\x80"};
  std::mt19937 rng(1);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t n = rng() % 400;
    for (size_t k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(make_snippet(text, ""), reference(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace orvane
