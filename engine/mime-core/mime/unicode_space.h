#pragma once
// Trimming of Unicode White_Space (the ASCII blanks and controls TAB to CR,
// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) from well-formed UTF-8 text.

#include <string_view>

namespace orvane_mime {

std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orvane_mime
