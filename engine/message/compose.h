#pragma once
// Outgoing message composition: a draft (JSON) and the sending account give
// the complete RFC 5322 / MIME text that goes out over SMTP and into the Sent
// folder, and the envelope recipient list.
//
// The draft's members: "to", "cc", "bcc" (a string of comma-separated
// addresses, or an array of such strings), "subject", "body_text",
// "body_html", "message_id" (strings) and "attachments" (objects with
// "filename", "mime_type" and "content_base64"). Missing or mistyped members
// take their defaults; composition validates nothing, the checks below are
// for the callers that accept a draft.

#include <sstream>
#include <string>
#include <vector>

#include "store/base/json_util.h"
#include "store/records/account.h"

namespace orvane {

// The whole message, every line ended by CR LF and every part in base64.
// Its header is ASCII: display names beyond it go as RFC 2047 encoded
// words, domains as A-labels (ascii_address.h).
// When message_id_out is not null it receives the Message-ID exactly as
// written into the header, angle brackets included. A draft without a usable
// "message_id" gets a new one at every call.
std::string build_mime(const Account& account, const json& draft, std::string* message_id_out);

// Whether id (without angle brackets) can be a message's Message-ID as it
// is: it holds an at sign, no angle bracket, space, tab, CR or LF, and fits
// one header line.
bool usable_message_id(const std::string& id);
// Why id cannot be (see usable_message_id); empty when it can.
std::string message_id_problem(const std::string& id);

// A Message-ID a client gave, without the one pair of angle brackets that
// encloses it in the form message records show ("<id@host>"); any other id
// as it is.
std::string bare_message_id(const std::string& id);

// A new Message-ID without angle brackets: "msg-", random hex, "@" and the
// domain of email (a pseudo-domain ending in ".local" when it has none).
std::string new_message_id(const std::string& email);

// The envelope recipients of "to", "cc" and "bcc", in that order: every
// text (a string, or each string of an array) read as an RFC 5322 address
// list (address_list.h), and the address of each of its mailboxes. The
// reading stops at an element that holds no address: callers refuse what
// recipient_problem names first.
// Throws the JSON library's type error when draft is not an object.
std::vector<std::string> collect_recipients(const json& draft);

// Whether a recipient string of "to", "cc" or "bcc" holds a CR, LF or NUL.
// Such an address would end the SMTP command or the header line it goes
// into, and what follows would be read as a command or header of its own:
// a send with one is refused, never repaired. Throws as collect_recipients.
bool has_unsafe_recipient(const json& draft);
// What the refusal of such a send says.
inline constexpr char kUnsafeRecipientError[] = "a recipient address contains CR, LF or NUL";

// Why the recipients of the draft cannot be sent to as they stand: one of
// them holds a CR, LF or NUL (kUnsafeRecipientError), an element of an
// address list holds no address (named with its field), or an address has
// no ASCII form to go out in (named, ascii_address.h); empty when every
// element can be. Throws as collect_recipients.
std::string recipient_problem(const json& draft);

// The attachments build_mime writes for the draft, in its order: each one's
// "filename" and "mime_type" as written (with their defaults) and
// "size_bytes", the bytes its content decodes to.
json attachment_summaries(const json& draft);

// Why an attachment of the draft cannot be sent: its "filename" or
// "mime_type" holds a NUL (the attachment named by its place, from 1), or
// its "content_base64" is not base64 (named by its filename, else by its
// place); empty when every attachment can be sent.
std::string attachment_problem(const json& draft);

// Appends one base64 body part: its Content-Type and Content-Transfer-
// Encoding lines, the empty line and the encoded body in lines of 76.
void emit_b64_part(std::ostringstream& out, const std::string& content_type,
                   const std::string& body);

}  // namespace orvane
