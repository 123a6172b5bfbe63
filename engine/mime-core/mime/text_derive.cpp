#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "mime/text.h"

namespace orvane_mime::text {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Tags that end a line of text, opening and closing alike.
constexpr std::string_view kBlock[] = {"p",  "div", "tr", "li", "h1",         "h2",      "h3",
                                       "h4", "h5",  "h6", "table", "blockquote", "section", "article",
                                       "header", "footer", "br"};
static_assert(std::size(kBlock) == 17);

// Elements whose whole content is left out of the text.
constexpr std::string_view kSkipped[] = {"style", "script", "head", "noscript", "template", "title"};

struct NamedEntity {
  std::string_view name;
  char32_t cp;
};

constexpr NamedEntity kBasic[] = {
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

// HTML 4 names of U+00A0..U+00FF in code point order: index + 160 is the
// code point.
constexpr std::string_view kLatin1Names[] = {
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

// The ";" of a reference lies at most this many bytes after its "&".
constexpr std::size_t kMaxRefSpan = 12;

bool named_cp(std::string_view name, char32_t& cp) {
  for (const NamedEntity& e : kBasic) {
    if (name == e.name) {
      cp = e.cp;
      return true;
    }
  }
  for (std::size_t k = 0; k < std::size(kLatin1Names); ++k) {
    if (name == kLatin1Names[k]) {
      cp = char32_t(160 + k);
      return true;
    }
  }
  return false;
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#65" or "#x41"; false when a byte is no digit of its base or the value
// passes U+10FFFF. NUL and surrogates give U+FFFD.
bool numeric_cp(std::string_view name, char32_t& cp) {
  bool hex = name.size() >= 3 && (name[1] == 'x' || name[1] == 'X');
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  char32_t value = 0;
  for (char c : digits) {
    int d = digit_value(c, hex);
    if (d < 0) return false;
    value = value * (hex ? 16 : 10) + char32_t(d);
    if (value > 0x10FFFF) return false;
  }
  cp = (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) ? 0xFFFD : value;
  return true;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Whether s holds the lower-case name at pos, in any letter case.
bool matches_ci(std::string_view s, std::size_t pos, std::string_view name) {
  if (pos > s.size() || s.size() - pos < name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (ascii_lower(s[pos + k]) != name[k]) return false;
  }
  return true;
}

bool is_tag_delimiter_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return true;
  char c = s[pos];
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool tag_name_at(std::string_view s, std::size_t pos, std::string_view name) {
  return matches_ci(s, pos, name) && is_tag_delimiter_at(s, pos + name.size());
}

std::size_t find_ci(std::string_view s, std::string_view needle, std::size_t from) {
  for (std::size_t p = from; p < s.size(); ++p) {
    if (matches_ci(s, p, needle)) return p;
  }
  return npos;
}

// Just past the ">" closing the tag whose name starts at j; quoted attribute
// values may hold ">". npos when the tag never closes.
std::size_t tag_end(std::string_view s, std::size_t j) {
  char quote = 0;
  for (std::size_t p = j; p < s.size(); ++p) {
    char c = s[p];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return p + 1;
    }
  }
  return npos;
}

// Just past a skipped element whose name starts at j, or npos when its
// closing tag is missing.
std::size_t skipped_element_end(std::string_view s, std::size_t j, std::string_view name) {
  std::string closing = "</" + std::string(name);
  std::size_t close = find_ci(s, closing, j);
  if (close == npos) return npos;
  std::size_t gt = s.find('>', close);
  return gt == npos ? npos : gt + 1;
}

bool is_block_tag(std::string_view s, std::size_t j) {
  for (std::string_view name : kBlock) {
    if (tag_name_at(s, j, name)) return true;
    if (j < s.size() && s[j] == '/' && tag_name_at(s, j + 1, name)) return true;
  }
  return false;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only "<" followed by a letter, "/", "!" or "?" opens markup; any other "<"
// ("a < b", "<3") is text, as browsers read it.
bool opens_markup(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return false;
  char c = s[i + 1];
  return is_ascii_alpha(c) || c == '/' || c == '!' || c == '?';
}

}  // namespace

std::string derive_body_text(std::string_view text, std::string_view html) {
  if (!text.empty()) return std::string(text);
  if (html.empty()) return std::string();
  return normalize_derive(html_to_text_derive(html));
}

std::string normalize_derive(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  int pending_breaks = 0;
  for (char c : s) {
    switch (c) {
      case ' ':
      case '\t':
      case '\v':
      case '\f':
        if (!out.empty() && pending_breaks == 0) pending_space = true;
        break;
      case '\n':
        pending_space = false;
        if (!out.empty() && pending_breaks < 2) ++pending_breaks;
        break;
      case '\r':
        break;
      default:
        if (pending_breaks > 0) {
          out.append(std::size_t(pending_breaks), '\n');
        } else if (pending_space) {
          out += ' ';
        }
        pending_space = false;
        pending_breaks = 0;
        out += c;
    }
  }
  return out;
}

std::string html_to_text_derive(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    if (html[i] != '<' || !opens_markup(html, i)) {
      // Copy the run up to the next "<" at once.
      const void* lt = std::memchr(html.data() + i + 1, '<', n - i - 1);
      std::size_t end = lt ? std::size_t(static_cast<const char*>(lt) - html.data()) : n;
      out.append(html, i, end - i);
      i = end;
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      std::size_t end = html.find("-->", i + 4);
      if (end == npos) break;
      i = end + 3;
      continue;
    }
    const std::size_t j = i + 1;
    std::size_t next = npos;
    bool skipped = false;
    for (std::string_view name : kSkipped) {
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
    if (next == npos) break;
    i = next;
  }
  return decode_entities_engine(out);
}

std::string decode_entities_engine(std::string_view s) {
  if (s.find('&') == npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    // Only the first ";" counts, and only within reach of the "&".
    std::size_t window = std::min(kMaxRefSpan, s.size() - i - 1);
    const void* semi = std::memchr(s.data() + i + 1, ';', window);
    std::size_t name_len = semi ? std::size_t(static_cast<const char*>(semi) - (s.data() + i + 1)) : 0;
    char32_t cp = 0;
    bool resolved = false;
    if (name_len > 0) {
      std::string_view name = s.substr(i + 1, name_len);
      resolved = name[0] == '#' ? numeric_cp(name, cp) : named_cp(name, cp);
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

}  // namespace orvane_mime::text
