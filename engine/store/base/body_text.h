#pragma once
// The plain body and the preview line the store keeps for a message, derived
// from its text part and its HTML part.

#include <string>

namespace orvane {

// The text part when it has any byte; otherwise the HTML part as text with
// blanks folded, at most one empty line between paragraphs and no
// whitespace at either end.
std::string derive_body_text(const std::string& text, const std::string& html);

// Preview line: the entity-decoded text part (or the HTML part as text),
// whitespace collapsed, cut after 200 code points. Deterministic, since a
// start-up pass recomputes stored snippets and rewrites those that differ.
std::string make_snippet(const std::string& text, const std::string& html);

}  // namespace orvane
