/*
 * Replaces character references in HTML text with the characters they stand for, written as UTF-8.
 * decode_entities finds a candidate name between "&" and ";" and hands it to the numeric parser
 * when it begins with "#", else to the name tables. Both give a code point, which append_utf8
 * encodes. A reference that neither resolves stays in the output as it was written.
 */
#include "html/entities.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace orvane_html {
namespace {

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

// HTML 4 names of U+00A0..U+00FF, in code point order: index + 160 is the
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
// The code point comes from the index alone, so a name left out would shift every name after it;
// the count catches that, but not two names swapped.
static_assert(std::size(kLatin1Names) == 96);

// Longest name a reference may have: its ";" lies at most 12 bytes after "&".
constexpr std::size_t kMaxRefSpan = 12;

// Code point of a numeric reference name ("#65", "#x41"); false when a byte
// is not a digit of its base or the value exceeds U+10FFFF.
bool numeric_entity_cp(std::string_view name, char32_t& cp) {
  // Hex needs at least one byte after the "x". A bare "#x" is therefore read as decimal and fails
  // on the "x", and a bare "#" leaves no digits.
  bool hex = name.size() >= 3 && (name[1] == 'x' || name[1] == 'X');
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  char32_t value = 0;
  for (char c : digits) {
    int d = digit_value(c, hex);
    if (d < 0) return false;
    value = value * (hex ? 16 : 10) + char32_t(d);
    // Checking after each digit also prevents overflow: a value that passed is at most 0x10FFFF,
    // and sixteen times that plus 15 still fits in 32 bits.
    if (value > 0x10FFFF) return false;
  }
  // Zero and the surrogate range are no characters that can be written out, so they resolve to the
  // replacement character U+FFFD instead of failing.
  cp = (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) ? 0xFFFD : value;
  return true;
}

}  // namespace

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lead byte carries the top bits and each further byte six more: U+20AC becomes E2 82 AC.
// Surrogates and values above U+10FFFF are not checked here, so callers must keep them out.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Names are compared with case, which matters: "dagger" and "Dagger" are different characters, as
// are "agrave" and "Agrave". cp is left untouched when nothing matches.
bool named_entity_cp(std::string_view name, char32_t& cp) {
  for (const NamedEntity& e : kBasic) {
    if (name == e.name) {
      cp = e.cp;
      return true;
    }
  }
  for (std::size_t k = 0; k < std::size(kLatin1Names); ++k) {
    if (name == kLatin1Names[k]) {
      // "copy" is at index 9 and gives 169, U+00A9.
      cp = char32_t(160 + k);
      return true;
    }
  }
  return false;
}

std::string decode_entities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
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
    // The window includes the ";" itself, so a name has at most 11 bytes. With no ";" in reach, or
    // with "&;", the length is 0 and the "&" is plain text.
    const void* semi = std::memchr(s.data() + i + 1, ';', window);
    std::size_t name_len = semi ? std::size_t(static_cast<const char*>(semi) - (s.data() + i + 1)) : 0;
    char32_t cp = 0;
    bool resolved = false;
    if (name_len > 0) {
      std::string_view name = s.substr(i + 1, name_len);
      resolved = name[0] == '#' ? numeric_entity_cp(name, cp) : named_entity_cp(name, cp);
    }
    if (!resolved) {
      // Only the "&" is passed over, so a reference inside the failed span is still found:
      // "&foo&amp;" gives "&foo&".
      out += '&';
      ++i;
      continue;
    }
    // The test is on the code point, so "&nbsp;" and "&#160;" both become a plain space. A
    // no-break space already present as UTF-8 bytes is copied unchanged.
    if (cp == 0xA0) {
      out += ' ';
    } else {
      append_utf8(out, cp);
    }
    // Skips the name with its "&" and ";". Decoded output is not scanned again, so "&amp;lt;"
    // gives the text "&lt;" and not "<".
    i += name_len + 2;
  }
  return out;
}

}  // namespace orvane_html
