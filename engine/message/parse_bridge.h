#pragma once
// The engine's one road from a raw RFC 5322 message to a Message: the MIME
// core library parses it into its digest, the digest's header texts, bodies
// and snippet are copied into the record, and every attachment's decoded
// bytes are fetched into its AttachmentMeta for land_attachments.

#include <string>

#include "exports/orvane_ffi.h"
#include "store/records/message.h"

namespace orvane {

// The core calls the bridge makes. Every caller uses the library's own; a
// test puts failing ones in place to reach corners the library can't be
// made to produce.
struct MimeCoreCalls {
  decltype(&orvane_mime_parse) parse = orvane_mime_parse;
  decltype(&orvane_mime_attachment_content) attachment_content = orvane_mime_attachment_content;
  decltype(&orvane_free_buffer) free_buffer = orvane_free_buffer;
  // The digest, both bodies and every attachment's bytes from one parse,
  // taken instead of parse and one attachment_content call per attachment
  // while those two are the library's own.
  decltype(&orvane_mime_parse_with_contents) parse_with_contents =
      orvane_mime_parse_with_contents;
};

// Fills the thirteen parsed text fields and the attachment list of message
// (identity, flags and the rest stay as the caller set them). An attachment
// whose bytes the core could not give keeps its metadata with has_content
// false. False, with message untouched, when the core call fails or its
// digest is not JSON; each failure writes one line on standard error.
bool parse_eml_core(const std::string& raw, Message& message, const MimeCoreCalls& core = {});

// parse_eml_core, but a failed parse empties the parsed fields and the
// attachment list, so a reused record never keeps an earlier message's text.
void parse_eml(const std::string& raw, Message& message, const MimeCoreCalls& core = {});

// Re-parses the stored message old from raw into out, keeping old's id,
// account, folder, UID and five flags. False, with out untouched, when the
// re-parse has no body at all while old had one.
bool build_repaired_message(const Message& old, const std::string& raw, Message& out);

}  // namespace orvane
