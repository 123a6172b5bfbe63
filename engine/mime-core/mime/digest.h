#pragma once
// The digest of one raw message: the header fields the engine stores, the
// bodies, the preview line, the date and the attachment list, and its JSON
// form, which is what the library hands across its C interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/body_walk.h"

namespace orvane_mime {

// Longest Authentication-Results value kept; longer ones are cut on a
// character boundary.
inline constexpr std::size_t kMaxAuthResults = 4096;

struct ParsedMessage {
  std::string subject;      // encoded words decoded
  std::string from;         // encoded words decoded
  std::string to;           // as written, converted to UTF-8
  std::string cc;           // as written, converted to UTF-8
  std::string reply_to;     // encoded words decoded
  std::string date;         // as written, converted to UTF-8
  std::string references;   // as written, converted to UTF-8
  std::string in_reply_to;  // as written, converted to UTF-8
  std::string message_id;   // as written, angle brackets kept
  std::string authentication_results;  // as written, at most kMaxAuthResults bytes
  std::string snippet;
  std::string body_text;    // the text part, or the HTML part as text
  std::string body_html;
  std::vector<AttachmentMeta> attachments;  // in walk order
  std::int64_t date_epoch = 0;  // the Date field's time, else the caller's now
  std::uint64_t size = 0;       // raw length
};

// Never fails: bytes that make no message give empty texts, no attachments
// and now as the date. contents, when given, receives the decoded bytes of
// every attachment of the list, in its order, from the same parse.
ParsedMessage parse_message(std::string_view raw, std::int64_t now_epoch,
                            std::vector<std::string>* contents = nullptr);

// The decoded bytes of the attachment at index in parse_message's list, or
// nothing when there is none.
std::optional<std::string> attachment_content(std::string_view raw, std::size_t index);

// The compact JSON object of the digest, keys in byte order. Every text of
// the digest must be well-formed UTF-8 (parse_message guarantees it).
std::string to_wire_json(const ParsedMessage& m);

}  // namespace orvane_mime
