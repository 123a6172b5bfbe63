#pragma once
// HTML to plain text: tag stripping with line breaks for block tags, and
// character-reference decoding. Both work on bytes and never fail.

#include <cstdint>
#include <string>

namespace orvane {

// Code point of a named character reference (without "&" and ";"), looked up
// case-sensitively in the basic table and then in the HTML 4 Latin-1 names.
bool named_entity_cp(const std::string& name, uint32_t& cp);

// s with its character references ("&name;", "&#NNN;", "&#xHH;") resolved.
// A reference is taken only when its ";" lies at most 12 bytes after the "&";
// unknown or malformed references stay as they are, NUL and surrogates give
// U+FFFD and U+00A0 gives a plain space. The output is not rescanned.
std::string decode_html_entities(const std::string& s);

// Text of an HTML document or fragment: tags removed, block tags giving one
// line break, script/style/head/noscript/template/title elements and
// comments dropped, character references in the text resolved. Text between
// tags is copied unchanged (no whitespace folding).
std::string html_to_text(const std::string& html);

}  // namespace orvane
