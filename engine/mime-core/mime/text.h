#pragma once
// The digest's body text and preview line. Inputs are well-formed UTF-8
// (the body walk decodes every body to text first); nothing here fails.
//
// Two groups with different rules. The derivation group gives the body text
// exactly as the engine derives it from a message's parts, so that the
// digest and the store agree on it: both take it from the engine's
// HTML-to-text library. The snippet group has rules of its own: a smaller
// table of named references, a larger set of line-break tags, and
// references resolved per run of text between tags. They are the library's
// own preview line; the store need not match them, since it holds the
// snippets it keeps to its own rules when it starts.

#include <string>
#include <string_view>

namespace orvane_mime::text {

// --- Derivation group ---

// The text part when it is not empty; otherwise the HTML part as text with
// its whitespace normalised; otherwise empty.
std::string derive_body_text(std::string_view text, std::string_view html);

// Runs of blanks (space, TAB, VT, FF) become one space, line breaks at most
// one empty line, blanks next to a line break vanish, CR is dropped, and
// nothing is left at either end.
std::string normalize_derive(std::string_view s);

// Tags removed, block tags giving one line break, script, style, head,
// noscript, template and title elements and comments dropped, references
// resolved with decode_entities_engine at the end.
std::string html_to_text_derive(std::string_view html);

// References whose ";" lies at most 12 bytes after the "&", named ones from
// the HTML 4 Latin-1 set and a basic set of 54; NUL and surrogates give
// U+FFFD, U+00A0 gives a plain space.
std::string decode_entities_engine(std::string_view s);

// --- Snippet group ---

// ASCII whitespace trimmed at both ends, inner runs folded to one space;
// the result is cut after max_code_points code points, and the pass stops
// there.
std::string collapse_ws(std::string_view s, std::size_t max_code_points = std::string_view::npos);

// The preview line: the text part (references resolved) or else the HTML
// part as text, whitespace collapsed, at most 200 code points.
std::string make_snippet(std::string_view text, std::string_view html);

// Tags removed, each run of text between them reference-decoded on its own.
std::string html_to_text(std::string_view html);

// References of 48 known names and numeric references of any length; the
// value is written as it is (NUL and U+00A0 included), and anything that is
// no Unicode scalar value stays literal.
std::string decode_entities(std::string_view s);

// Appends the code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace orvane_mime::text
