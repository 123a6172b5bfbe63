#pragma once
// SHA-256 and the hex form the engine writes digests in: agent tokens are
// kept as their SHA-256, and a calendar change made on a server that gives
// no entity tags keeps the digest of what it was made on (as does a
// contact edit).

#include <cstddef>
#include <string>

namespace orvane {

// Two lower-case hex digits per byte.
std::string hex_lower(const unsigned char* bytes, size_t n);

// 64 lower-case hex digits of the SHA-256 digest of the text's bytes.
std::string sha256_hex(const std::string& text);

}  // namespace orvane
