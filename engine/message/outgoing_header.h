#pragma once
// Header text of outgoing messages: values taken from clients made safe to
// write into a header line, and lines kept within the 998-octet limit of
// RFC 5322.

#include <cstddef>
#include <string>

namespace orvane {

// The longest header line allowed, CR LF not counted.
inline constexpr size_t kMaxHeaderLine = 998;

// s without any CR or LF, so that a client's value can never start a new
// header line.
std::string without_crlf(const std::string& s);

// s between double quotes, with every '"' and '\' inside escaped by '\'.
std::string quoted_string(const std::string& s);

// Text (a Subject, a display name) as a header carries it: itself when it
// is printable ASCII that no reader takes for an encoded word (it holds no
// "=?"), else encoded_words of it, which every reader decodes back into
// the text as written.
std::string unstructured_text(const std::string& text);

// A display name as a phrase: unstructured_text of it, put between double
// quotes when it is written as it stands and holds one of the RFC 5322
// specials (so that "Doe, John" stays one mailbox).
std::string display_phrase(const std::string& name);

// text as a run of RFC 2047 B words of at most 75 characters each, joined
// by single spaces and cut on character boundaries, for a value too long for
// one header line.
std::string encoded_words(const std::string& text);

// line (a whole "Name: value" header line without its CR LF) folded so that
// no physical line exceeds kMaxHeaderLine; a line within the limit comes
// back unchanged. Folds go before a single blank, where unfolding restores
// the text exactly; a run longer than a line with no such blank is broken on
// a character boundary as a last resort.
std::string fold_header_line(const std::string& line);

}  // namespace orvane
