#pragma once
// HTML to plain text as the engine derives a message's body text from its
// HTML part. Works on bytes and never fails.

#include <string>
#include <string_view>

namespace orvane_html {

// Text of an HTML document or fragment: tags removed, block tags giving one
// line break, script/style/head/noscript/template/title elements and
// comments dropped, character references resolved with decode_entities at
// the end. Text between tags is copied unchanged (no whitespace folding).
std::string to_text(std::string_view html);

// Whitespace of text derived from HTML folded: runs of blanks (space, TAB,
// VT, FF) become one space, line breaks at most one empty line, blanks next
// to a line break vanish, CR is dropped, and nothing is left at either end.
std::string fold_whitespace(std::string_view s);

// Position just past the ">" that closes the tag whose name starts at j;
// quoted attribute values may hold ">". npos when the tag never closes.
std::size_t tag_end(std::string_view s, std::size_t j);

}  // namespace orvane_html
