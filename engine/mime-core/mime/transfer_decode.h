#pragma once
// Transfer decoding of part bodies. Lenient throughout: damaged input gives
// fewer or literal bytes, never a failure.

#include <cstddef>
#include <string>
#include <string_view>

#include "mime/parser.h"

namespace orvane_mime {

// Quoted-printable: "=XX" (either case) gives the byte, "=" before a line
// break (blanks allowed between) or at the very end is a soft break, and
// any other "=" stays as written.
std::string qp_decode(std::string_view in);
std::size_t qp_decoded_size(std::string_view in);

// Base64 of a body: bytes outside the alphabet are skipped, the first "="
// ends the data, a short final group gives what its bits hold.
std::string body_base64_decode(std::string_view in);
std::size_t body_base64_decoded_size(std::string_view in);

// The part's body as it stands in the message.
std::string_view part_raw_body(const MimeMessage& msg, const MimePart& part);

// The part's body with its transfer encoding undone (7bit, 8bit, binary and
// unknown encodings as they stand), and the length of that without building it.
std::string part_bytes(const MimeMessage& msg, const MimePart& part);
std::size_t part_size(const MimeMessage& msg, const MimePart& part);

// Whether the part's decoded body is empty; stops at the first byte.
bool part_is_empty(const MimeMessage& msg, const MimePart& part);

}  // namespace orvane_mime
