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

// The text of the status element that is a direct child of a response
// block, not one of its propstat elements: the status of the member
// itself (a deleted member's 404). Empty when the block has none.
std::string response_status(const std::string& block);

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

// Limits of one multiget REPORT: servers refuse longer bodies, and some
// need tens of milliseconds per member, so that a request of a thousand
// members runs into the client's time-out.
constexpr size_t kMaxMultigetBody = 65535;
constexpr size_t kMaxMultigetHrefs = 100;

// The multiget bodies (head, one "<d:href>" element per escaped href in
// order, tail) for hrefs, each within both limits, as few as they allow.
// False when one href alone is too long for any body.
bool multiget_bodies(const std::string& head, const std::string& tail,
                     const std::vector<std::string>& hrefs, std::vector<std::string>& bodies);

}  // namespace orvane
