/*
 * Trims a string by finding the first and last bytes to keep.
 */
#include "store/text.h"

namespace orvane {

std::string trim(const std::string& s) {
  static const char kBlanks[] = " \t\n\r";
  size_t b = s.find_first_not_of(kBlanks);
  // Empty or all blanks: nothing to keep.
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

}  // namespace orvane
