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

// A property that servers give either as an href element or as bare text:
// the trimmed text when v holds no markup, else the href's content, else v.
std::string href_or_text(const std::string& v);

// Decodes the five predefined entities and decimal character references of
// up to five characters; hexadecimal references are dropped.
std::string xml_unescape(const std::string& s);

// s with "&", "<" and ">" written as entities, for element text of a
// request body.
std::string xml_escape(const std::string& s);

}  // namespace orvane
