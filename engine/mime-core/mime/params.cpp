/*
 * Finds one parameter in a header value of the form "main; name=value; ..." and returns it as
 * UTF-8 text. The value is cut at its semicolons, and each segment whose key fits the name is
 * filed as a plain value, an extended value (name*) or a numbered section (name*0, name*1*). Only
 * after all segments are read is one form chosen: sections win over the extended value, and that
 * over the plain one, whatever their order in the header.
 */
#include "mime/params.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mime/encoding.h"
#include "mime/header_decode.h"
#include "mime/headers.h"
#include "mime/unicode_space.h"

namespace orvane_mime {
namespace {

// The value is a view into the header value given to param_value, so a section must not outlive
// those bytes.
struct Section {
  std::uint64_t number;
  bool encoded;
  std::string_view value;
};

// Splits at every ";" outside double quotes; inside them a backslash keeps
// the byte after it from ending the quotes.
std::vector<std::string_view> segments_of(std::string_view value) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last segment is added even when empty, so the result has at least one element. Quotes that
  // are never closed carry the rest of the value into it.
  out.push_back(value.substr(std::min(start, value.size())));
  return out;
}

std::string unquote(std::string_view bytes) {
  bytes = headers::trim_ascii_bytes(bytes);
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (bytes.size() < 2 || bytes.front() != '"' || bytes.back() != '"') return std::string(bytes);
  std::string_view inner = bytes.substr(1, bytes.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out += inner[i];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" gives the byte; so does "%+X", which number readers accept as well.
std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // An escape cut short by the end, such as a final "%4", is copied as written, as is one with a
    // wrong digit. "%E9" gives 14 << 4 | 9, the byte 0xE9.
    if (bytes[i] == '%' && i + 2 < bytes.size()) {
      int hi = bytes[i + 1] == '+' ? 0 : hex_digit(bytes[i + 1]);
      int lo = hex_digit(bytes[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += bytes[i];
  }
  return out;
}

struct CharsetPrefix {
  std::string charset;
  std::string_view rest;
};

// charset'language'rest
std::optional<CharsetPrefix> split_charset_prefix(std::string_view bytes) {
  std::size_t first = bytes.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  // Only the first two apostrophes separate, so "utf-8'en'it's" leaves "it's" as the rest. The
  // language between them is dropped.
  std::size_t second = bytes.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return CharsetPrefix{utf8_lossy(bytes.substr(0, first)), bytes.substr(second + 1)};
}

// The section number of a key "name*N" or "name*N*" (rest is what follows
// "name*"), or nothing when it is no section.
std::optional<Section> section_of(std::string_view rest, std::string_view value) {
  // "1*" is section 1 with percent escapes, "1" is section 1 without them; a lone "*" leaves no
  // digits and is no section.
  bool encoded = !rest.empty() && rest.back() == '*';
  std::string_view digits = encoded ? rest.substr(0, rest.size() - 1) : rest;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    // Tested before multiplying, so a number too large for 64 bits is refused instead of wrapping
    // round to a small one.
    if (number > (UINT64_MAX - d) / 10) return std::nullopt;
    number = number * 10 + d;
  }
  return Section{number, encoded, value};
}

std::string plain_to_text(std::string_view plain) {
  if (plain.find("=?") != std::string_view::npos) return headers::decode_rfc2047(plain);
  return headers::raw_header_bytes_to_utf8(plain);
}

std::string ascii_lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return s;
}

}  // namespace

std::optional<std::string> param_value(std::string_view value, std::string_view name) {
  std::optional<std::string> plain;
  std::optional<std::string_view> extended;
  std::vector<Section> sections;
  std::vector<std::string_view> segments = segments_of(value);
  // Segment 0 is the main value before the first semicolon, never a parameter.
  for (std::size_t s = 1; s < segments.size(); ++s) {
    std::string_view segment = segments[s];
    std::size_t eq = segment.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = ascii_lowered(std::string(trim_unicode_space(utf8_lossy(segment.substr(0, eq)))));
    std::string_view raw = headers::trim_ascii_bytes(segment.substr(eq + 1));
    // Past this test the key starts with the name and is longer, so reading key[name.size()] is in
    // range. Keys are lowercased, so the name has to be lowercase too. A repeated plain parameter
    // replaces the earlier one.
    if (key.size() <= name.size() || key.compare(0, name.size(), name) != 0) {
      if (key == name) plain = unquote(raw);
      continue;
    }
    if (key[name.size()] != '*') continue;
    if (key.size() == name.size() + 1) {
      extended = raw;
    } else if (auto section = section_of(std::string_view(key).substr(name.size() + 1), raw)) {
      sections.push_back(*section);
    }
  }

  if (!sections.empty()) {
    // Sections may arrive in any order. The stable sort keeps those with equal numbers in header
    // order, and both are then joined; gaps in the numbering are not checked.
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.number < b.number; });
    std::string charset = "utf-8";
    std::string bytes;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const Section& sec = sections[i];
      if (!sec.encoded) {
        bytes += unquote(sec.value);
        continue;
      }
      std::string_view encoded = sec.value;
      // Position after sorting counts here, not the number, so a run that starts at section 1 can
      // still name its charset.
      if (i == 0) {
        if (auto prefix = split_charset_prefix(encoded)) {
          charset = prefix->charset;
          encoded = prefix->rest;
        }
      }
      bytes += percent_decode(encoded);
    }
    // Charset decoding waits until all bytes are joined, because a character may be split between
    // sections: "%C3" in one and "%A9" in the next make a single UTF-8 character.
    return headers::decode_charset(bytes, charset);
  }
  if (extended) {
    // Some mailers put the whole extended value in quotes, which it may not
    // hold: it is read unquoted when that gives the charset prefix.
    std::string unquoted = unquote(*extended);
    std::optional<CharsetPrefix> prefix = split_charset_prefix(unquoted);
    // Equal sizes mean there were no quotes to remove, and the prefix is then taken from the raw
    // value itself.
    if (!prefix || unquoted.size() == extended->size()) prefix = split_charset_prefix(*extended);
    if (prefix) return headers::decode_charset(percent_decode(prefix->rest), prefix->charset);
    return plain_to_text(*extended);
  }
  if (plain) return plain_to_text(*plain);
  return std::nullopt;
}

}  // namespace orvane_mime
