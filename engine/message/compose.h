#pragma once
// Outgoing message composition: a draft (JSON) and the sending account give
// the complete RFC 5322 / MIME text that goes out over SMTP and into the Sent
// folder, and the envelope recipient list.
//
// The draft's members: "to", "cc", "bcc" (a string of comma-separated
// addresses, or an array of such strings), "subject", "body_text",
// "body_html", "message_id" (strings) and "attachments" (objects with
// "filename", "mime_type" and "content_base64"). Missing or mistyped members
// take their defaults; nothing is validated.

#include <sstream>
#include <string>
#include <vector>

#include "store/base/json_util.h"
#include "store/records/account.h"

namespace orvane {

// The whole message, every line ended by CR LF and every part in base64.
// When message_id_out is not null it receives the Message-ID exactly as
// written into the header, angle brackets included. A draft without a usable
// "message_id" gets a new one at every call.
std::string build_mime(const Account& account, const json& draft, std::string* message_id_out);

// Whether id (without angle brackets) can be a message's Message-ID as it
// is: it holds an at sign, no angle bracket, space, tab, CR or LF, and fits
// one header line.
bool usable_message_id(const std::string& id);

// A new Message-ID without angle brackets: "msg-", random hex, "@" and the
// domain of email (a pseudo-domain ending in ".local" when it has none).
std::string new_message_id(const std::string& email);

// The addresses of "to", "cc" and "bcc", in that order: strings cut at every
// ",", trimmed, empty pieces dropped. Throws the JSON library's type error
// when draft is not an object.
std::vector<std::string> collect_recipients(const json& draft);

// Whether a recipient string of "to", "cc" or "bcc" holds a CR, LF or NUL.
// Such an address would end the SMTP command or the header line it goes
// into, and what follows would be read as a command or header of its own:
// a send with one is refused, never repaired. Throws as collect_recipients.
bool has_unsafe_recipient(const json& draft);
// What the refusal of such a send says.
inline constexpr char kUnsafeRecipientError[] = "a recipient address contains CR, LF or NUL";

// Appends one base64 body part: its Content-Type and Content-Transfer-
// Encoding lines, the empty line and the encoded body in lines of 76.
void emit_b64_part(std::ostringstream& out, const std::string& content_type,
                   const std::string& body);

}  // namespace orvane
