#include <gtest/gtest.h>

#include "mime/text.h"

namespace orvane_mime::text {
namespace {

const std::string R = "\xEF\xBF\xBD";

struct Case {
  std::string in, out;
};

TEST(DecodeEntitiesEngine, References) {
  const Case cases[] = {
      {"", ""},
      {"no references", "no references"},
      {"&#65;&#x41;&#X41;", "AAA"},
      {"&#x4e2d;&#25991;", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#0;&#xD800;&#57343;", R + R + R},
      {"&#1114112;", "&#1114112;"},  // above U+10FFFF
      {"&#12a;&#;&#x;&#xG1;", "&#12a;&#;&#x;&#xG1;"},
      {"&#+65;", "&#+65;"},
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&hellip;&Dagger;&hearts;", "\xE2\x80\xA6\xE2\x80\xA1\xE2\x99\xA5"},
      {"&copy;&Eacute;&yuml;", "\xC2\xA9\xC3\x89\xC3\xBF"},  // the Latin-1 names
      {"&AMP;&;&amp", "&AMP;&;&amp"},
      {"AT&T; x", "AT&T; x"},
      {"a&nbsp;b&#160;c&#xA0;d", "a b c d"},  // no-break space in every spelling
      {"&amp;amp;", "&amp;"},                 // no rescan
      {"&#0000000065;", "A"},                 // the ";" 12 bytes after the "&"
      {"&#00000000065;", "&#00000000065;"},   // 13 bytes: too far
      {"&foo;&amp;", "&foo;&"},
      {"x&", "x&"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_entities_engine(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(HtmlToTextDerive, TagsLineBreaksAndSkippedElements) {
  const Case cases[] = {
      {"<p>Hello</p><p>World</p>", "\nHello\n\nWorld\n"},
      {"a<br/>b<br>c<br >d</br>e", "a\nb\nc\nd\ne"},
      {"<pre>x</pre><hr><ul><li>i", "x\ni"},  // pre, hr and ul are no line breaks here
      {"<header>x</header>", "\nx\n"},        // not the skipped element "head"
      {"<td>a</td><td>b</td>", "ab"},
      {"<br\ttitle=x>", "\n"},
      {"<p\v>", ""},  // VT ends no tag name
      {"  keep \t spaces\n", "  keep \t spaces\n"},
      {"<img title=\"x>y\">after", "after"},
      {"<!DOCTYPE html><?xml x?>t", "t"},
      {"&lt;b&gt; &amp; <b title=\"&amp;\">x</b>", "<b> & x"},
      {"<style>x{}</STYLE>after", "after"},
      {"<script>never closed", ""},
      {"<script/>text", ""},  // skipped up to a closing tag, which never comes
      {"a <!----> b", "a  b"},
      {"a<!-- never closed <p>b", "a"},
      // Tag names in any letter case, as the engine reads them.
      {"a<BR>b</P>c<Div>d", "a\nb\nc\nd"},
      {"<SCRIPT>alert(1)</SCRIPT>after", "after"},
      // A "<" that opens no markup is text, as the engine reads it.
      {"a < b and c > d", "a < b and c > d"},
      {"I <3 mail <", "I <3 mail <"},
      {"unclosed <b tag", "unclosed "},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text_derive(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(DeriveBodyText, TextPartWinsElseNormalisedHtml) {
  struct Derive {
    std::string text, html, out;
  } cases[] = {
      {"", "", ""},
      {"  text  ", "<p>ignored</p>", "  text  "},
      {"", "<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
      {"", "<div>a</div><div></div><div></div><div>b</div>", "a\n\nb"},
      {"", "  a \t\v\f b  ", "a b"},
      {"", "a  \n  b", "a\nb"},
      {"", "a\r\nb\r\n", "a\nb"},
      {"", "a\x01 b", "a\x01 b"},
      {"", "&nbsp;x&nbsp;", "x"},
      {"", "<script>only script</script>", ""},
  };
  for (const Derive& c : cases) {
    EXPECT_EQ(derive_body_text(c.text, c.html), c.out) << testing::PrintToString(c.html);
  }
  EXPECT_EQ(normalize_derive("\n\n a \n\n\n b \t"), "a\n\nb");
}

}  // namespace
}  // namespace orvane_mime::text
