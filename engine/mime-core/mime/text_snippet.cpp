/*
 * Turns a message's text or HTML into one short preview line. make_snippet picks the source,
 * html_to_text strips tags and resolves references run by run, and collapse_ws comes last, since
 * resolved references and block tags add whitespace that it has to fold. All decoding goes through
 * append_decoded, which leaves what it can't resolve as written. Nothing is kept between calls,
 * and broken markup shortens the result instead of failing.
 */
#include <cstring>
#include <iterator>

#include "html/entities.h"
#include "html/to_text.h"
#include "mime/text.h"
#include "mime/unicode_space.h"

namespace orvane_mime::text {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kSnippetCodePoints = 200;

struct NamedEntity {
  std::string_view name;
  char32_t cp;
};

// Names are compared exactly, letter case included, so "&LT;" stays literal. "nbsp" maps to a
// plain space, which collapse_ws folds, while "&#160;" gives U+00A0, which it does not.
constexpr NamedEntity kNamed[] = {
    {"lt", 0x3C},       {"gt", 0x3E},       {"amp", 0x26},    {"quot", 0x22},   {"apos", 0x27},
    {"nbsp", 0x20},     {"copy", 0xA9},     {"reg", 0xAE},    {"trade", 0x2122}, {"hellip", 0x2026},
    {"mdash", 0x2014},  {"ndash", 0x2013},  {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"laquo", 0xAB},    {"raquo", 0xBB},  {"bull", 0x2022},  {"middot", 0xB7},
    {"para", 0xB6},     {"sect", 0xA7},     {"deg", 0xB0},    {"plusmn", 0xB1},  {"times", 0xD7},
    {"divide", 0xF7},   {"micro", 0xB5},    {"cent", 0xA2},   {"pound", 0xA3},   {"yen", 0xA5},
    {"euro", 0x20AC},   {"dagger", 0x2020}, {"permil", 0x2030}, {"iexcl", 0xA1}, {"iquest", 0xBF},
    {"ordf", 0xAA},     {"ordm", 0xBA},     {"uml", 0xA8},    {"shy", 0xAD},     {"szlig", 0xDF},
    {"agrave", 0xE0},   {"eacute", 0xE9},   {"egrave", 0xE8}, {"ccedil", 0xE7},  {"ntilde", 0xF1},
    {"auml", 0xE4},     {"ouml", 0xF6},     {"uuml", 0xFC},
};
static_assert(std::size(kNamed) == 48);

// Elements dropped with their content; matched in lower case only.
constexpr std::string_view kSkipped[] = {"style", "title", "head", "script", "noscript", "template"};

// Tags that give a line break, matched in any letter case ("br" and "hr"
// apart: only in lower case).
constexpr std::string_view kLineBreaks[] = {
    "p",     "tr",      "li",     "h1",     "h2",      "h3",      "h4",      "h5",       "h6",
    "ul",    "ol",      "dl",     "dt",     "dd",      "div",     "pre",     "nav",      "form",
    "main",  "table",   "aside",  "header", "footer",  "figure",  "section", "article",  "caption",
    "address", "fieldset", "blockquote", "figcaption"};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The code point of "#65", "#x41", "#+65" or "#x+41" (any number of digits,
// leading zeros included), when it is a Unicode scalar value.
bool numeric_cp(std::string_view name, char32_t& cp) {
  std::string_view rest = name.substr(1);
  bool hex = rest.size() >= 2 && (rest[0] == 'x' || rest[0] == 'X');
  if (hex) rest.remove_prefix(1);
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return false;
  char32_t value = 0;
  for (char c : rest) {
    int d = orvane_html::digit_value(c, hex);
    if (d < 0) return false;
    // value is at most 0x10FFFF here, so the new one is at most 0x10FFFFF and fits in 32 bits;
    // leading zeros keep it at 0.
    value = value * (hex ? 16 : 10) + char32_t(d);
    if (value > 0x10FFFF) return false;  // also keeps the sum from overflowing
  }
  if (value >= 0xD800 && value <= 0xDFFF) return false;
  cp = value;
  return true;
}

bool named_cp(std::string_view name, char32_t& cp) {
  for (const NamedEntity& e : kNamed) {
    if (name == e.name) {
      cp = e.cp;
      return true;
    }
  }
  return false;
}

// Appends s with its references resolved. The position of the next ";" is
// kept between references, so text full of "&" costs one pass.
void append_decoded(std::string& out, std::string_view s) {
  // Position of the ";" last found, usable as long as it lies behind the current "&". In "a&b&lt;"
  // the ";" at 6 is found for the "&" at 1, where "b&lt" is unknown, and used again for the "&" at
  // 3, giving "a&b<".
  std::size_t semi = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t amp = s.find('&', i);
    if (amp == npos) {
      out.append(s, i);
      return;
    }
    out.append(s, i, amp - i);
    if (semi <= amp) semi = s.find(';', amp + 1);
    if (semi == npos) {  // no reference can end anywhere after this
      out.append(s, amp);
      return;
    }
    std::string_view name = s.substr(amp + 1, semi - amp - 1);
    char32_t cp = 0;
    bool resolved = !name.empty() && (name[0] == '#' ? numeric_cp(name, cp) : named_cp(name, cp));
    if (resolved) {
      append_utf8(out, cp);
      // Resolved text is not read again, so "&amp;lt;" ends as "&lt;".
      i = semi + 1;
    } else {
      // Only the "&" is passed over, as the text behind it may hold a reference of its own.
      out += '&';
      i = amp + 1;
    }
  }
}

bool is_skipped(std::string_view name) {
  for (std::string_view s : kSkipped) {
    if (name == s) return true;
  }
  return false;
}

bool breaks_line(std::string_view name) {
  if (name == "br" || name == "hr") return true;
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  for (std::string_view b : kLineBreaks) {
    if (lowered == b) return true;
  }
  return false;
}

}  // namespace

std::string collapse_ws(std::string_view s, std::size_t max_code_points) {
  std::string out;
  // A code point takes at most four bytes. Comparing against a quarter of the size keeps the
  // product from overflowing when the limit is npos.
  out.reserve(max_code_points < s.size() / 4 ? max_code_points * 4 : s.size());
  std::size_t count = 0;
  bool gap = false;
  for (char c : s) {
    if (is_ascii_space(c)) {
      // A gap is only noted here and written before the next other byte, so whitespace at either
      // end of s adds nothing.
      gap = !out.empty();
      continue;
    }
    bool starts_code_point = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // At the limit, continuation bytes still pass, so the last code point is not cut in half.
    if (count == max_code_points && (gap || starts_code_point)) break;
    if (gap) {
      out += ' ';
      ++count;
      gap = false;
      // The space counts too and can be the last code point: a limit of 2 turns "a b" into "a ".
      if (count == max_code_points) break;
    }
    count += starts_code_point;
    out += c;
  }
  return out;
}

// A text part of nothing but whitespace still wins over the HTML and gives an empty line.
// References are resolved before the cut, so "&amp;" counts as one code point.
std::string make_snippet(std::string_view text, std::string_view html) {
  if (!text.empty()) {
    // Without a reference in it the text needs no decoded copy.
    if (text.find('&') == npos) return collapse_ws(text, kSnippetCodePoints);
    return collapse_ws(decode_entities(text), kSnippetCodePoints);
  }
  if (!html.empty()) return collapse_ws(html_to_text(html), kSnippetCodePoints);
  return std::string();
}

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (pos < html.size()) {
    std::size_t lt = html.find('<', pos);
    // Each run is decoded on its own, so a reference split by a tag, as in "&am<b>p;", stays
    // literal.
    append_decoded(out, html.substr(pos, lt == npos ? npos : lt - pos));
    if (lt == npos) break;
    if (html.substr(lt, 4) == "<!--") {
      std::size_t end = html.find("-->", lt + 4);
      if (end == npos) break;
      pos = end + 3;
      continue;
    }
    std::size_t after = lt + 1 < html.size() ? orvane_html::tag_end(html, lt + 1) : npos;
    // An unclosed tag, like an unclosed comment above, ends the pass: the text so far is kept and
    // the rest dropped.
    if (after == npos) break;
    std::string_view content = html.substr(lt + 1, after - lt - 2);  // between "<" and ">"
    std::string_view rest = trim_unicode_space_start(content);
    bool closing = !rest.empty() && rest[0] == '/';
    if (closing) rest.remove_prefix(1);
    // The name is the leading run of ASCII letters and digits. "<!DOCTYPE html>" has none, so it
    // goes without a line break.
    std::size_t len = 0;
    while (len < rest.size() && is_ascii_alnum(rest[len])) ++len;
    std::string_view name = rest.substr(0, len);
    pos = after;
    if (is_skipped(name)) {
      std::string_view trimmed = trim_unicode_space(content);
      if (closing || (!trimmed.empty() && trimmed.back() == '/')) continue;
      std::size_t close = html.find("</" + std::string(name), pos);
      std::size_t end = close == npos ? npos : html.find('>', close);
      if (end == npos) break;
      pos = end + 1;
      continue;
    }
    // Opening and closing tags both count, so "<p>a</p>" gives a line break on each side of the
    // "a".
    if (breaks_line(name)) out += '\n';
  }
  return out;
}

std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_decoded(out, s);
  return out;
}

void append_utf8(std::string& out, char32_t cp) { orvane_html::append_utf8(out, cp); }

}  // namespace orvane_mime::text
