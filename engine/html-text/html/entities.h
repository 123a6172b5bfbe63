#pragma once
// Character references as the engine resolves them: the 54 names of its
// basic table, the HTML 4 Latin-1 names and numeric references, each within
// 12 bytes of its "&". Works on bytes and never fails.

#include <string>
#include <string_view>

namespace orvane_html {

// Code point of a named reference (without "&" and ";"), looked up
// case-sensitively in the basic table and then in the Latin-1 names.
bool named_entity_cp(std::string_view name, char32_t& cp);

// s with its references ("&name;", "&#NNN;", "&#xHH;") resolved. A
// reference is taken only when its ";" lies at most 12 bytes after the "&";
// unknown or malformed references stay as they are, NUL and surrogates give
// U+FFFD and U+00A0 gives a plain space. The output is not rescanned.
std::string decode_entities(std::string_view s);

// Value of c as a digit of a numeric reference (0-9, and a-f or A-F when
// hex), or -1 when it is none.
int digit_value(char c, bool hex);

// Appends the UTF-8 form of code point cp (at most U+10FFFF) to out.
void append_utf8(std::string& out, char32_t cp);

}  // namespace orvane_html
