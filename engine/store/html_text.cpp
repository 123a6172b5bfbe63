#include "store/html_text.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "store/utf8.h"

namespace orvane {

namespace {

// Tags that end a line of text, opening and closing alike.
const char* const kBlock[] = {"br",         "p",       "div",     "tr",     "li",     "table",
                              "blockquote", "section", "article", "header", "footer", "h1",
                              "h2",         "h3",      "h4",      "h5",     "h6"};

// Elements whose whole content is left out of the text.
const char* const kSkipped[] = {"style", "script", "head", "noscript", "template", "title"};

struct NamedEntity {
  const char* name;
  uint32_t cp;
};

const NamedEntity kBasic[] = {
    {"amp", 0x26},      {"lt", 0x3C},       {"gt", 0x3E},       {"quot", 0x22},
    {"apos", 0x27},     {"ndash", 0x2013},  {"mdash", 0x2014},  {"lsquo", 0x2018},
    {"rsquo", 0x2019},  {"sbquo", 0x201A},  {"ldquo", 0x201C},  {"rdquo", 0x201D},
    {"bdquo", 0x201E},  {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},
    {"hellip", 0x2026}, {"permil", 0x2030}, {"prime", 0x2032},  {"Prime", 0x2033},
    {"lsaquo", 0x2039}, {"rsaquo", 0x203A}, {"oline", 0x203E},  {"frasl", 0x2044},
    {"euro", 0x20AC},   {"trade", 0x2122},  {"larr", 0x2190},   {"uarr", 0x2191},
    {"rarr", 0x2192},   {"darr", 0x2193},   {"harr", 0x2194},   {"minus", 0x2212},
    {"lowast", 0x2217}, {"radic", 0x221A},  {"infin", 0x221E},  {"cap", 0x2229},
    {"cup", 0x222A},    {"ne", 0x2260},     {"equiv", 0x2261},  {"le", 0x2264},
    {"ge", 0x2265},     {"sub", 0x2282},    {"sup", 0x2283},    {"nsub", 0x2284},
    {"sube", 0x2286},   {"supe", 0x2287},   {"oplus", 0x2295},  {"otimes", 0x2297},
    {"perp", 0x22A5},   {"sdot", 0x22C5},   {"spades", 0x2660}, {"clubs", 0x2663},
    {"hearts", 0x2665}, {"diams", 0x2666},
};
static_assert(std::size(kBasic) == 54);

// HTML 4 names of U+00A0..U+00FF, in code point order: index + 160 is the
// code point.
const char* const kLatin1Names[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};
static_assert(std::size(kLatin1Names) == 96);

// Longest name a reference may have: its ";" lies at most 12 bytes after "&".
constexpr size_t kMaxRefSpan = 12;

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Code point of a numeric reference name ("#65", "#x41"); false when a byte
// is not a digit of its base or the value exceeds U+10FFFF.
bool numeric_entity_cp(std::string_view name, uint32_t& cp) {
  bool hex = name.size() >= 3 && (name[1] == 'x' || name[1] == 'X');
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  uint32_t value = 0;
  for (char c : digits) {
    int d = digit_value(c, hex);
    if (d < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    if (value > 0x10FFFF) return false;
  }
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
  cp = value;
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// True when s holds the lower-case `name` at pos, in any letter case.
bool matches_ci(const std::string& s, size_t pos, std::string_view name) {
  if (pos > s.size() || s.size() - pos < name.size()) return false;
  for (size_t k = 0; k < name.size(); ++k) {
    if (ascii_lower(s[pos + k]) != name[k]) return false;
  }
  return true;
}

// Tag names end at one of these bytes or at the end of the input.
bool is_tag_delimiter_at(const std::string& s, size_t pos) {
  if (pos >= s.size()) return true;
  char c = s[pos];
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool tag_name_at(const std::string& s, size_t pos, std::string_view name) {
  return matches_ci(s, pos, name) && is_tag_delimiter_at(s, pos + name.size());
}

size_t find_ci(const std::string& s, std::string_view needle, size_t from) {
  for (size_t p = from; p < s.size(); ++p) {
    if (matches_ci(s, p, needle)) return p;
  }
  return std::string::npos;
}

// Position just past the ">" that closes the tag whose name starts at j;
// quoted attribute values may hold ">". npos when the tag never closes.
size_t tag_end(const std::string& s, size_t j) {
  char quote = 0;
  for (size_t p = j; p < s.size(); ++p) {
    char c = s[p];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return p + 1;
    }
  }
  return std::string::npos;
}

// Position past the end of a skipped element whose name starts at j, or npos
// when its closing tag is missing.
size_t skipped_element_end(const std::string& s, size_t j, std::string_view name) {
  std::string closing = "</" + std::string(name);
  size_t close = find_ci(s, closing, j);
  if (close == std::string::npos) return std::string::npos;
  size_t gt = s.find('>', close);
  return gt == std::string::npos ? std::string::npos : gt + 1;
}

bool is_block_tag(const std::string& s, size_t j) {
  for (const char* name : kBlock) {
    if (tag_name_at(s, j, name)) return true;
    if (j < s.size() && s[j] == '/' && tag_name_at(s, j + 1, name)) return true;
  }
  return false;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only "<" followed by a letter, "/", "!" or "?" opens markup; any other "<"
// ("a < b", "<3") is text, as browsers read it.
bool opens_markup(const std::string& s, size_t i) {
  if (i + 1 >= s.size()) return false;
  char c = s[i + 1];
  return is_ascii_alpha(c) || c == '/' || c == '!' || c == '?';
}

}  // namespace

bool named_entity_cp(const std::string& name, uint32_t& cp) {
  for (const NamedEntity& e : kBasic) {
    if (name == e.name) {
      cp = e.cp;
      return true;
    }
  }
  for (size_t k = 0; k < std::size(kLatin1Names); ++k) {
    if (name == kLatin1Names[k]) {
      cp = static_cast<uint32_t>(160 + k);
      return true;
    }
  }
  return false;
}

std::string decode_html_entities(const std::string& s) {
  if (s.find('&') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    // Only the first ";" counts, and only within reach of the "&".
    size_t window = std::min(kMaxRefSpan, s.size() - i - 1);
    const char* semi = static_cast<const char*>(std::memchr(s.data() + i + 1, ';', window));
    size_t name_len = semi ? static_cast<size_t>(semi - (s.data() + i + 1)) : 0;
    uint32_t cp = 0;
    bool resolved = false;
    if (name_len > 0) {
      std::string name = s.substr(i + 1, name_len);
      resolved = name[0] == '#' ? numeric_entity_cp(name, cp) : named_entity_cp(name, cp);
    }
    if (!resolved) {
      out += '&';
      ++i;
      continue;
    }
    if (cp == 0xA0) {
      out += ' ';
    } else {
      append_utf8(out, cp);
    }
    i += name_len + 2;
  }
  return out;
}

std::string html_to_text(const std::string& html) {
  std::string out;
  out.reserve(html.size());
  size_t i = 0;
  const size_t n = html.size();
  while (i < n) {
    if (html[i] != '<' || !opens_markup(html, i)) {
      out += html[i++];
      continue;
    }
    if (html.compare(i, 4, "<!--") == 0) {
      size_t end = html.find("-->", i + 4);
      if (end == std::string::npos) break;
      i = end + 3;
      continue;
    }
    const size_t j = i + 1;
    size_t next = std::string::npos;
    bool skipped = false;
    for (const char* name : kSkipped) {
      if (tag_name_at(html, j, name)) {
        next = skipped_element_end(html, j, name);
        skipped = true;
        break;
      }
    }
    if (!skipped) {
      if (is_block_tag(html, j)) out += '\n';
      next = tag_end(html, j);
    }
    if (next == std::string::npos) break;
    i = next;
  }
  return decode_html_entities(out);
}

}  // namespace orvane
