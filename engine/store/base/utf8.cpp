/*
 * Judges, repairs and writes UTF-8. utf8_sequence_length holds the one rule for what is well
 * formed; validation stops at its first 0, while repair puts U+FFFD for that byte and goes on with
 * the next. append_utf8 stands apart and encodes a code point.
 */
#include "store/base/utf8.h"

namespace orvane {

namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

// i must be below s.size(); at the end s[i] reads as NUL and the result would be 1.
size_t utf8_sequence_length(const std::string& s, size_t i) {
  const size_t n = s.size();
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (in(c, 0xC2, 0xDF)) {
    len = 2;
  } else if (in(c, 0xE0, 0xEF)) {
    len = 3;
    // E0 with a lower second byte would be overlong, ED with a higher one a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (in(c, 0xF0, 0xF4)) {
    len = 4;
    // F0 below 90 would be overlong, F4 above 8F beyond U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  if (!in(static_cast<unsigned char>(s[i + 1]), lo, hi)) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!in(static_cast<unsigned char>(s[i + k]), 0x80, 0xBF)) return 0;
  }
  return len;
}

bool utf8_valid_strict(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t append_utf8_or_replacement(std::string& out, const std::string& s, size_t i) {
  size_t len = utf8_sequence_length(s, i);
  if (len == 0) {
    out += "\xEF\xBF\xBD";
    // Only one byte is taken, so E2 82 "x" gives two U+FFFD and keeps the "x".
    return 1;
  }
  out.append(s, i, len);
  return len;
}

std::string utf8_sanitized(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) i += append_utf8_or_replacement(out, s, i);
  return out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace orvane
