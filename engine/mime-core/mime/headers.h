#pragma once
// The top-level header fields of a parsed message, kept raw and decoded only
// when asked for, and the byte-level helpers shared with part headers.

#include <string>
#include <string_view>
#include <vector>

#include "mime/parser.h"

namespace orvane_mime {

struct HeaderEntry {
  std::string name;   // ASCII-lowercased
  std::string value;  // raw bytes, unfolded and trimmed; no charset decoding
};

struct Headers {
  std::vector<HeaderEntry> entries;  // every field in message order, repeats included

  explicit Headers(const MimeMessage& msg);

  // The first field called name (lowercase), converted to UTF-8 as it
  // stands, or with RFC 2047 encoded words decoded; empty when missing.
  std::string raw_or_empty(std::string_view name) const;
  std::string decoded_or_empty(std::string_view name) const;
};

namespace headers {

// Every line break (CR LF, LF or CR) followed by blanks becomes one space
// together with them; a line break followed by anything else is removed.
std::string unfold(std::string_view bytes);

// The bytes without leading and trailing SP, TAB, CR and LF.
std::string_view trim_ascii_bytes(std::string_view bytes);

}  // namespace headers
}  // namespace orvane_mime
