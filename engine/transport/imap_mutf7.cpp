#include "transport/imap_mutf7.h"

#include <cstdint>
#include <vector>

#include "store/base/utf8.h"

namespace orvane {

namespace {

// Value of a character of the modified base64 alphabet, or -1.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16 code units of a base64 run; bits short of a whole unit are dropped.
std::vector<uint32_t> decode_units(const std::string& run) {
  std::vector<uint32_t> units;
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : run) {
    bits = (bits << 6) | static_cast<uint32_t>(b64_value(c));
    nbits += 6;
    if (nbits >= 16) {
      nbits -= 16;
      units.push_back((bits >> nbits) & 0xFFFF);
    }
  }
  return units;
}

void append_units(std::string& out, const std::vector<uint32_t>& units) {
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);
    }
  }
}

}  // namespace

std::string imap_mutf7_decode(const std::string& name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    if (name[i] != '&') {
      out += name[i++];
      continue;
    }
    if (i + 1 < name.size() && name[i + 1] == '-') {
      out += '&';
      i += 2;
      continue;
    }
    size_t end = i + 1;
    while (end < name.size() && b64_value(name[end]) >= 0) ++end;
    if (end == i + 1 || end == name.size() || name[end] != '-') {
      out += '&';  // not a well-formed run: keep the '&' and read on after it
      ++i;
      continue;
    }
    append_units(out, decode_units(name.substr(i + 1, end - i - 1)));
    i = end + 1;
  }
  return out;
}

}  // namespace orvane
