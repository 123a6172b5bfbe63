#include "mime/unicode_space.h"

namespace orvane_mime {
namespace {

// Length of the White_Space character that text begins with, or 0.
std::size_t space_at_start(std::string_view t) {
  if (t.empty()) return 0;
  unsigned char a = t[0];
  if (a == ' ' || (a >= 0x09 && a <= 0x0D)) return 1;
  if (t.size() >= 2 && a == 0xC2 && (t[1] == '\x85' || t[1] == '\xA0')) return 2;
  if (t.size() < 3) return 0;
  unsigned char b = t[1], c = t[2];
  if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                      // U+1680
  if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
  if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                      // U+205F
  if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                      // U+3000
  return 0;
}

// Length of the White_Space character that text ends with, or 0. In
// well-formed UTF-8 a suffix that starts with a lead byte is a whole character.
std::size_t space_at_end(std::string_view t) {
  for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
    std::string_view tail = t.substr(t.size() - len);
    if (space_at_start(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space_start(std::string_view text) {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_unicode_space_start(text);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

}  // namespace orvane_mime
