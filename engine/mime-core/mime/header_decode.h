#pragma once
// Turning header and body bytes of a received message into UTF-8 text:
// encoded words, declared charsets and the guesses for bytes that declare
// none. Every function here returns text for any input; only
// base64_decode can fail.

#include <optional>
#include <string>
#include <string_view>

namespace orvane_mime::headers {

// A charset label as written in mail: surrounding Unicode white space
// trimmed, then every leading and trailing double quote removed.
std::string prepare_label(std::string_view label);

// Lenient base64: blanks and line breaks are skipped, decoding stops at the
// first "=", missing padding and leftover bits are accepted. Any other byte
// outside the alphabet fails.
std::optional<std::string> base64_decode(std::string_view bytes);

// An unfolded header value or parameter with RFC 2047 encoded words decoded.
std::string decode_rfc2047(std::string_view bytes);

// Bytes in the charset a label names, for encoded words and RFC 2231
// parameter values. Unknown labels read the bytes as UTF-8.
std::string decode_charset(std::string_view bytes, std::string_view label);

// Body bytes in the charset their part declares.
std::string decode_charset_body(std::string_view bytes, std::string_view label);

// ISO-2022-JP with doubled escape sequences removed and the half-width
// katakana forms that mailers put in it (ESC ( I runs, 0x8E pairs) accepted.
std::string decode_iso2022jp(std::string_view bytes);

// Header bytes in no declared charset: UTF-8, else gb18030 when that reads
// cleanly as more than one non-ASCII character, else windows-1252.
std::string raw_header_bytes_to_utf8(std::string_view bytes);

// Body bytes in no usable charset: UTF-8, else gb18030 when the bytes are
// shaped like two or more GBK characters and decode cleanly, else
// windows-1252.
std::string raw_body_bytes_to_utf8(std::string_view bytes);

}  // namespace orvane_mime::headers
