#pragma once
// UTF-8 repair: every byte that starts no well-formed sequence becomes
// U+FFFD; well-formed sequences (no overlongs, no surrogates, nothing above
// U+10FFFF) stay byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// byte there starts none.
size_t utf8_sequence_length(const std::string& s, size_t i);

// True for well-formed UTF-8 (RFC 3629): no overlong forms, surrogates, code
// points above U+10FFFF, stray or missing continuation bytes. "" is valid.
bool utf8_valid_strict(const std::string& s);

// Appends the sequence starting at s[i] to out, or U+FFFD when the byte there
// starts none; returns how many bytes of s it took.
size_t append_utf8_or_replacement(std::string& out, const std::string& s, size_t i);

std::string utf8_sanitized(const std::string& s);

// Appends the UTF-8 form of code point cp (at most U+10FFFF) to out.
void append_utf8(std::string& out, uint32_t cp);

}  // namespace orvane
