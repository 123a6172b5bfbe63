#pragma once
// Text scanners for DAV multistatus bodies. No XML tree is built: elements
// are found by their local name (the part behind the last ':'), whatever
// prefix or namespace the server chose. Nesting is not tracked, and
// comments, declarations and CDATA sections are read as ordinary tags.
// Every function is total: any input, however malformed, gives a result.

#include <cstddef>
#include <string>
#include <vector>

namespace orvane {

// The text of each "response" element, opening and closing tags included,
// in document order. An unterminated last element is dropped.
std::vector<std::string> response_blocks(const std::string& body);

// The entity-decoded content of the first element called local_name at or
// after start; empty when there is none or it is self-closing. Content
// ended by its closing tag is returned as is; content running to the end
// of the text (no closing tag) is trimmed.
std::string elem_text(const std::string& text, const std::string& local_name, size_t start = 0);

// Whether any tag, opening, closing or self-closing, is called local_name.
bool elem_present(const std::string& text, const std::string& local_name, size_t start = 0);

// Whether a multistatus answer arrived whole: it holds the closing tag of
// its multistatus element, or that element is empty and closed in its
// opening tag. An answer cut short on its way lacks it, and with it
// members, their data or the sync token it would have named.
bool multistatus_complete(const std::string& body);

// Whether an answer opens a multistatus element but lacks its closing tag:
// it was cut short on its way. (An answer that is no multistatus at all is
// no such thing; it names nothing.)
bool multistatus_cut_short(const std::string& body);

// The text of the status element that is a direct child of a response
// block, not one of its propstat elements: the status of the member
// itself (a deleted member's 404). Empty when the block has none.
std::string response_status(const std::string& block);

// The first member of a multistatus answer whose status is no success: its
// status line, and its reason in the server's words (the names of the
// conditions its error element holds, then its responsedescription), as
// "HTTP/1.1 412 Precondition Failed" and "no-uid-conflict: UID already in
// use.". Both empty when every member succeeded.
struct MultistatusFailure {
  std::string status;
  std::string reason;
};
MultistatusFailure multistatus_failure(const std::string& body);

// Whether a listed collection's block shows the user may not write to it:
// it has a current-user-privilege-set that grants neither "all" nor any
// privilege whose name holds "write" (write, write-content,
// write-properties). The test is deliberately loose over the whole block,
// since servers spell the set differently; without the property the
// collection counts as writable.
bool privileges_read_only(const std::string& block);

// A property that servers give either as an href element or as bare text:
// the trimmed text when v holds no markup, else the href's content, else v.
std::string href_or_text(const std::string& v);

// Decodes the five predefined entities, decimal character references of up
// to five digits and hexadecimal ones of up to six; a reference to NUL is
// dropped.
std::string xml_unescape(const std::string& s);

// s with "&", "<" and ">" written as entities, for element text of a
// request body.
std::string xml_escape(const std::string& s);

}  // namespace orvane
