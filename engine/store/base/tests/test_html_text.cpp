/*
 * Pins down how HTML becomes plain text at three levels: looking up an entity name, decoding
 * references in a string, and stripping tags from markup. Each test runs a table of inputs through
 * one function and names the failing input, so a new rule usually needs just a new row.
 */
#include "store/base/html_text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// UTF-8 bytes of U+FFFD, expected where a reference names zero or a surrogate.
const std::string R = "\xEF\xBF\xBD";

struct Case {
  std::string in, out;
};

// A reference that is malformed, unknown or out of range stays as written. The length rows count
// from the "&": in "&#0000000065;" the ";" is at offset 12 and the result is "A", while one more
// zero moves it to 13 and the text is left alone.
TEST(DecodeHtmlEntities, References) {
  const Case cases[] = {
      {"", ""},
      {"no references", "no references"},
      // numeric
      {"&#65;", "A"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#x4e2d;&#25991;", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#1114111;", "\xF4\x8F\xBF\xBF"},
      {"&#0;", R},
      {"&#x0;", R},
      {"&#xD800;", R},
      {"&#57343;", R},
      {"&#1114112;", "&#1114112;"},  // above U+10FFFF
      {"&#x110000;", "&#x110000;"},
      {"&#99999999999;", "&#99999999999;"},
      {"&#12a;", "&#12a;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#xG1;", "&#xG1;"},
      // named
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&hellip;&euro;&diams;", "\xE2\x80\xA6\xE2\x82\xAC\xE2\x99\xA6"},
      {"&dagger;&Dagger;", "\xE2\x80\xA0\xE2\x80\xA1"},
      {"&iexcl;&copy;&eacute;&Eacute;&yuml;", "\xC2\xA1\xC2\xA9\xC3\xA9\xC3\x89\xC3\xBF"},
      {"&sup;&sup2;", "\xE2\x8A\x83\xC2\xB2"},
      {"&AMP;", "&AMP;"},
      {"&;", "&;"},
      {"&amp", "&amp"},
      {"AT&T; x", "AT&T; x"},
      // nbsp in every spelling is a plain space
      {"a&nbsp;b&#160;c&#xA0;d", "a b c d"},
      // no rescan
      {"&amp;amp;", "&amp;"},
      {"&amp;lt;", "&lt;"},
      // the ";" must lie at most 12 bytes after the "&"
      {"&#0000000065;", "A"},                // 11-byte name
      {"&#00000000065;", "&#00000000065;"},  // 12-byte name
      {"& and then ; later", "& and then ; later"},
      // only the first ";" counts
      {"&foo;&amp;", "&foo;&"},
      {"&&amp;", "&&"},
      {"x&", "x&"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_html_entities(c.in), c.out) << testing::PrintToString(c.in);
  }
}

// Names match exactly, without case folding or trimming, so "THORN" and "thorn" are two
// characters. "nbsp" gives U+00A0 here; it is decode_html_entities that yields a plain space.
TEST(NamedEntityCp, TablesAreCaseSensitive) {
  struct Named {
    const char* name;
    bool found;
    uint32_t cp;
  } cases[] = {
      {"amp", true, 0x26},    {"diams", true, 0x2666}, {"nbsp", true, 0xA0},
      {"yuml", true, 0xFF},   {"THORN", true, 0xDE},   {"thorn", true, 0xFE},
      {"frac34", true, 0xBE}, {"times", true, 0xD7},   {"divide", true, 0xF7},
      {"Amp", false, 0},      {"", false, 0},          {"nbsp ", false, 0},
  };
  for (const Named& c : cases) {
    uint32_t cp = 0;
    EXPECT_EQ(named_entity_cp(c.name, cp), c.found) << c.name;
    // Nothing is asserted about cp after a miss.
    if (c.found) {
      EXPECT_EQ(cp, c.cp) << c.name;
    }
  }
}

// A paragraph gives a newline at its opening tag and another at its closing tag, so two adjacent
// ones end up two newlines apart. Table cells add none. Decoded references are not read as tags:
// "&lt;b&gt;" comes out as the visible text "<b>".
TEST(HtmlToText, TagsAndLineBreaks) {
  const Case cases[] = {
      {"", ""},
      {"<p>Hello</p><p>World</p>", "\nHello\n\nWorld\n"},
      {"a<br/>b<br>c<br >d</br>e", "a\nb\nc\nd\ne"},
      {"<pre>x</pre>", "x"},
      {"<header>x</header>", "\nx\n"},  // not the skipped element "head"
      {"<h1>T</h1><h6>t</h6>", "\nT\n\nt\n"},
      {"<li>one<li>two", "\none\ntwo"},
      {"<td>a</td><td>b</td>", "ab"},
      {"<a href=\"x\">link</a>", "link"},
      {"<br\ttitle=x>", "\n"},
      {"<p\v>", ""},  // VT is no tag delimiter
      {"  keep \t spaces\n", "  keep \t spaces\n"},
      {"<img title=\"x>y\">after", "after"},
      {"<img title='x>y'>after", "after"},
      {"<!DOCTYPE html><?xml x?>t", "t"},
      {"&lt;b&gt; &amp; <b title=\"&amp;\">x</b>", "<b> & x"},
      // upper and mixed case tags are tags all the same
      {"a<BR>b</P>c<Div>d", "a\nb\nc\nd"},
      {"<SCRIPT>alert(1)</SCRIPT>after", "after"},
      {"<Style>p{}</style>after", "after"},
      {"<HEAD><TITLE>t</TITLE></HEAD>body", "body"},
      {"<HEADER>x", "\nx"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << testing::PrintToString(c.in);
}

// A skipped element that is never closed drops the rest of the text. A comment's end is sought
// after its whole "<!--" opener, so in "a<!--->b-->c" the first "-->" overlaps the opener and does
// not count, leaving "ac".
TEST(HtmlToText, SkippedElementsAndComments) {
  const Case cases[] = {
      {"<style>x{}</STYLE>after", "after"},
      {"<script>never closed", ""},
      {"a<script>x</script", "a"},  // closing tag without ">"
      {"<noscript>n</noscript><template>t</template>ok", "ok"},
      {"<scripts>kept</scripts>", "kept"},
      {"<script type=\"t\">if (a<b) x();</script>done", "done"},
      {"a <!----> b", "a  b"},
      {"a<!-- <p> -->b", "ab"},
      {"a<!-- never closed <p>b", "a"},
      {"a<!--->b-->c", "ac"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << testing::PrintToString(c.in);
}

// A "<" before a space, a digit, "=" or the end of the text is kept. The last row shows that a
// paragraph's newline is written even when its tag never ends.
TEST(HtmlToText, LessThanThatOpensNoTagIsText) {
  const Case cases[] = {
      {"a < b and c > d", "a < b and c > d"},
      {"I <3 mail", "I <3 mail"},
      {"end <", "end <"},
      {"x <= y", "x <= y"},
      {"unclosed <b tag", "unclosed "},  // a real tag that never ends drops the rest
      {"a<p class='it>b", "a\n"},        // unterminated quote: the tag never ends
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace orvane
