#include "mime/body_charset.h"

#include <algorithm>
#include <array>

#include "mime/encoding.h"
#include "mime/header_decode.h"
#include "mime/iso2022x.h"

namespace orvane_mime {
namespace {

// Labels of US-ASCII. Mailers stamp them on text they never checked, so
// well-formed UTF-8 under such a label is taken as UTF-8.
constexpr std::array<std::string_view, 12> kAsciiLabels = {
    "us",       "ascii",    "cp367",          "ibm367",         "csascii", "us-ascii",
    "us_ascii", "iso-ir-6", "iso646-us",      "ansi_x3.4-1968", "ansi_x3.4-1986",
    "iso_646.irv:1991"};

bool has_high_byte(std::string_view bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A converted body keeps the byte-order mark its bytes began with.
std::string with_bom(std::string_view bytes, std::string text) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF" && text.compare(0, 3, "\xEF\xBB\xBF") != 0) {
    text.insert(0, "\xEF\xBB\xBF");
  }
  return text;
}

}  // namespace

std::string decode_body_bytes(std::string_view bytes, std::string_view charset) {
  std::string label = headers::prepare_label(charset);
  if (label.empty()) return with_bom(bytes, headers::raw_body_bytes_to_utf8(bytes));
  std::string lower = label;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  if (std::find(kAsciiLabels.begin(), kAsciiLabels.end(), lower) != kAsciiLabels.end() &&
      has_high_byte(bytes) && utf8_valid(bytes)) {
    return std::string(bytes);
  }
  std::optional<Encoding> encoding = encoding_for_label(label);
  bool usable = iso2022x::is_dedicated_label(lower) || (encoding && *encoding != Encoding::replacement);
  return with_bom(bytes, usable ? headers::decode_charset_body(bytes, label) : headers::raw_body_bytes_to_utf8(bytes));
}

}  // namespace orvane_mime
