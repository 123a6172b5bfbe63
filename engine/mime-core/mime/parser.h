#pragma once
// The MIME message parser: RFC 5322 header fields and the RFC 2045/2046 part
// tree of one raw message, as offsets into the caller's bytes. It copies no
// body and keeps no state between calls; transfer decoding lives in
// transfer_decode.h.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_mime {

// Bounds that keep a hostile message from costing more than a linear pass.
inline constexpr std::size_t kMaxNesting = 64;        // multiparts open at once
inline constexpr std::size_t kMaxParts = 10000;       // parts kept per message
inline constexpr std::size_t kMaxInput = std::size_t{4} << 30;  // 4 GiB is refused

struct HeaderField {
  std::string_view name;        // as written, blanks before the colon removed
  std::size_t start = 0;        // first byte of the name
  std::size_t value_start = 0;  // first byte after the colon
  std::size_t value_end = 0;    // end of the value: folding included, final line break not
  std::size_t end = 0;          // just past the field's final line break
};

enum class TransferEncoding { identity, quoted_printable, base64 };

struct MimePart {
  std::size_t fields_begin = 0;  // this part's fields are MimeMessage::fields[begin, end)
  std::size_t fields_end = 0;
  std::size_t body_start = 0;    // body bytes are raw[body_start, body_end)
  std::size_t body_end = 0;
  std::string_view type;         // Content-Type as written (valid or not); empty when there is none
  std::string_view subtype;      // empty when the Content-Type names none
  std::string boundary;          // "boundary" parameter, unquoted (plain or RFC 2231); empty when absent
  std::string charset;           // "charset" parameter, unquoted; empty when absent
  std::string_view disposition;  // Content-Disposition type as written; empty when none
  std::string_view content_id;   // raw Content-ID value; empty when none
  TransferEncoding encoding = TransferEncoding::identity;
  std::vector<std::size_t> children;  // indices into MimeMessage::parts, in order
  bool children_dropped = false;      // children not kept: past kMaxNesting or kMaxParts
};

struct MimeMessage {
  std::string_view raw;
  std::vector<HeaderField> fields;
  std::vector<MimePart> parts;  // parts[0] is the root, the rest in message order
};

// Parses raw (which must outlive the result). Nothing for input of kMaxInput
// bytes or more; anything smaller gives a message with at least a root part.
std::optional<MimeMessage> mime_parse(std::string_view raw);

// Case-insensitive ASCII comparison.
bool ascii_iequals(std::string_view a, std::string_view b);

bool mime_is_multipart(const MimePart& part);

// Raw value of the part's first field called name (any letter case), or
// nothing when the part has no such field.
std::optional<std::string_view> mime_field_value(const MimeMessage& msg, const MimePart& part,
                                                 std::string_view name);

}  // namespace orvane_mime
