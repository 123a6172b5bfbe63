/*
 * Rewrites the path of an href so that different percent-encodings of one path compare equal,
 * leaving scheme and host as they stand. For example, /a%7eb%2f@x becomes /a~b%2F%40x.
 */
#include "store/href.h"

namespace orvane {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Where the path of href starts: behind the authority of an absolute URL,
// else at the start.
size_t path_start(const std::string& href) {
  size_t scheme_end = href.find("://");
  if (scheme_end == std::string::npos) return 0;
  // The search starts behind "://" so that its own slashes are not taken for the path.
  size_t slash = href.find('/', scheme_end + 3);
  return slash == std::string::npos ? href.size() : slash;
}

}  // namespace

std::string href_normal_form(const std::string& href) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t start = path_start(href);
  std::string out = href.substr(0, start);
  out.reserve(href.size() + 8);
  for (size_t i = start; i < href.size(); ++i) {
    char c = href[i];
    int hi = c == '%' && i + 2 < href.size() ? hex_value(href[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(href[i + 2]) : -1;
    if (lo >= 0) {
      unsigned char decoded = static_cast<unsigned char>(hi * 16 + lo);
      // An encoded percent sign stays encoded; otherwise %2541 would become %41, which is a
      // different path.
      if (unreserved(decoded)) {
        out += static_cast<char>(decoded);
      } else {
        out += '%';
        out += kHex[hi];
        out += kHex[lo];
      }
      i += 2;
    } else if (c == '@') {
      out += "%40";
    } else {
      // A % without two hex digits behind it also ends up here and is kept.
      out += c;
    }
  }
  return out;
}

}  // namespace orvane
