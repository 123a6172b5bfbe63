#pragma once
// The engine's own decoding of stored header values: RFC 2047 encoded words
// and undeclared 8-bit bytes, to UTF-8. It serves the start-up re-decoding of
// stored subjects and senders; newly parsed messages are decoded by the MIME
// core library, whose rules differ in detail.

#include <string>

namespace orvane {

// value with its encoded words decoded. A word with an encoding other than B
// or Q stays as written; a broken word and everything after it stay as
// written; blanks between two decoded words are dropped, and adjacent words of
// one charset are converted together, so a character split across two words
// survives.
std::string decode_rfc2047(const std::string& value);

// Header bytes of no declared charset as UTF-8: UTF-8 as it is, else GB18030
// when it converts cleanly into two or more non-ASCII characters, else
// windows-1252.
std::string raw_header_bytes_to_utf8(const std::string& bytes);

}  // namespace orvane
