/*
 * Shifts letter case in a by-value copy, so callers' strings and the locale play no part.
 */
#include "dav/ascii_case.h"

namespace orvane {

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    // 'Q' is 81: 81 - 65 + 97 = 113, 'q'.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace orvane
