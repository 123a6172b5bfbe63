#pragma once
// The walk over a parsed message's part tree: which part is the plain-text
// body, which the HTML body, and which parts are attachments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/parser.h"

namespace orvane_mime {

struct AttachmentMeta {
  std::string filename;    // the part's file name, "attachment" when it names none
  std::string mime_type;   // lowercase "type/subtype"; "text/plain" without a valid Content-Type
  std::string content_id;  // without white space and angle brackets; may be empty
  std::uint64_t size = 0;  // decoded bytes
};

struct BodyOut {
  std::string text;  // first non-empty text/plain body, else text recovered from an empty part
  std::string html;  // first non-empty text/html body
  std::vector<AttachmentMeta> attachments;  // in walk order
};

// Bodies and attachment list of a message. The leaf parts of a multipart are
// seen before the parts nested in its sub-multiparts, so they win the
// bodies and come first among the attachments. Without a text body, the
// header lines of the first empty part become the text: a mailer that left
// out the blank line after a part's fields put the text there. contents,
// when given, receives each attachment's decoded bytes in list order.
BodyOut walk_root(const MimeMessage& msg, std::vector<std::string>* contents = nullptr);

// The decoded bytes of the attachment at index in walk_root's list, or
// nothing when there is none. Decodes no other part.
std::optional<std::string> walk_attachment(const MimeMessage& msg, std::size_t index);

// The text without leading and trailing space, TAB, LF, FF and CR.
std::string_view trim_ascii(std::string_view text);

}  // namespace orvane_mime
