#pragma once
// The stored form of a user's message tag.

#include <string>

namespace orvane {

// The tag without leading and trailing ASCII whitespace, cut to at most 64
// bytes at a character boundary (and trimmed again should the cut leave a
// blank at its end). Case and inner whitespace stay. Empty for a tag of
// nothing but whitespace.
std::string tag_normalize(const std::string& tag);

}  // namespace orvane
