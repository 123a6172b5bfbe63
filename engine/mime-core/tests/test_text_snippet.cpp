#include <gtest/gtest.h>

#include "mime/text.h"

namespace orvane_mime::text {
namespace {

struct Case {
  std::string in, out;
};

TEST(DecodeEntities, NumericAndFortyEightNames) {
  const Case cases[] = {
      {"plain", "plain"},
      {"&#160;", "\xC2\xA0"},  // written as it is, unlike the engine's plain space
      {"&nbsp;", " "},
      {"&#0;", std::string(1, '\0')},
      {"&#xD800;&#x110000;", "&#xD800;&#x110000;"},  // no scalar value: literal, no U+FFFD
      {"&#00000000000065;", "A"},                  // no length limit
      {"&#+65;&#x+41;&#X41;", "AAA"},
      {"&#-65;&#+;&#x;&#;&#12a;", "&#-65;&#+;&#x;&#;&#12a;"},
      {"&#99999999999999999999;", "&#99999999999999999999;"},
      {"&copy;&eacute;&euro;&uuml;", "\xC2\xA9\xC3\xA9\xE2\x82\xAC\xC3\xBC"},
      {"&Eacute;&hearts;&frac12;&AMP;", "&Eacute;&hearts;&frac12;&AMP;"},  // not among the 48
      {"&;", "&;"},
      {"&amp;amp;", "&amp;"},  // no rescan
      {"Q&A; see &lt;b&gt;", "Q&A; see <b>"},  // an unknown name leaves the text after its "&" to be read
      {"a & b", "a & b"},
      {"&&&&&amp;", "&&&&&"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(HtmlToText, OwnTagRules) {
  const Case cases[] = {
      {"<br>", "\n"},
      {"<BR>", ""},
      {"<hr/><HR>", "\n"},
      {"<P>", "\n"},
      {"<UL><LI>a<LI>b</UL>", "\n\na\nb\n"},
      {"<pre>x</pre><Figcaption>", "\nx\n\n"},
      {"<td>a</td><td>b</td>", "ab"},
      {"<p-x>a", "\na"},  // the name ends at the first character that is no letter or digit
      {"< p>x", "\nx"},
      {"</ div>x", "x"},  // no blank between "/" and the name
      {"<style>x</STYLE>y", ""},  // the closing tag must be in lower case
      {"<style>x</style>y", "y"},
      {"<style-x>hidden</style>y", "y"},
      {"<STYLE>shown</STYLE>", "shown"},  // opening names in lower case only
      {"<script/>text", "text"},
      {"<script />text", "text"},
      {"</script>text", "text"},
      {"<title>t</title >rest", "rest"},
      {"&am<b></b>p;", "&amp;"},  // references are read per run of text
      {"a&lt;<i>b</i>&gt;", "a<b>"},
      {"x<!-- c -->y<!-- open", "xy"},
      {"<a title='x>y'>link</a>", "link"},
      {"a <", "a "},
      {"a <b", "a "},
      {"a < b > c", "a  c"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(MakeSnippet, SourceCollapseAndCut) {
  struct Snip {
    std::string text, html, out;
  } cases[] = {
      {"", "", ""},
      {"   ", "<p>html</p>", ""},  // a text of blanks still wins
      {"", "<UL><LI>a<LI>b</UL>", "a b"},
      {"x &hearts; y", "", "x &hearts; y"},
      {"a&amp;b", "", "a&b"},
      {" line one\n\n line\ttwo\v\f\r ", "", "line one line two"},
      {"", "<p>&#160;</p>", "\xC2\xA0"},  // U+00A0 is no ASCII white space
  };
  for (const Snip& c : cases) {
    EXPECT_EQ(make_snippet(c.text, c.html), c.out) << testing::PrintToString(c.text + "|" + c.html);
  }
}

TEST(MakeSnippet, KeepsTwoHundredCodePoints) {
  std::string zhong = "\xE4\xB8\xAD";
  std::string text, expected;
  for (int i = 0; i < 300; ++i) text += zhong;
  for (int i = 0; i < 200; ++i) expected += zhong;
  EXPECT_EQ(make_snippet(text, ""), expected);
  EXPECT_EQ(make_snippet(expected, ""), expected);

  std::string mixed = std::string(199, 'a') + "\xF0\x9F\x98\x80" + "\xC3\xA9";
  EXPECT_EQ(make_snippet(mixed, ""), std::string(199, 'a') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(make_snippet(std::string(199, 'a') + " b", ""), std::string(199, 'a') + " ");
}

TEST(CollapseWs, AsciiWhitespaceOnly) {
  EXPECT_EQ(collapse_ws(" \t a \r\n\v\f b \n"), "a b");
  EXPECT_EQ(collapse_ws("a\xC2\xA0" "b"), "a\xC2\xA0" "b");
  EXPECT_EQ(collapse_ws(""), "");
  EXPECT_EQ(collapse_ws("  a  b \xC3\xA9t\xC3\xA9  ", 3), "a b");
  EXPECT_EQ(collapse_ws("  a  b \xC3\xA9t\xC3\xA9  ", 4), "a b ");
  EXPECT_EQ(collapse_ws("  a  b \xC3\xA9t\xC3\xA9  ", 5), "a b \xC3\xA9");
}

}  // namespace
}  // namespace orvane_mime::text
