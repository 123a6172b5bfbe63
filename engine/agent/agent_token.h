#pragma once
// Agent tokens: the secret an agent presents on every call. The engine keeps
// only the token's SHA-256 (sha256_hex); the token itself is shown once, in the reply
// that mints it.

#include <string>

#include "transport/sha256.h"

namespace orvane {

// "orva." followed by 64 lower-case hex digits of 32 random bytes. The
// marker only makes tokens recognisable to people and scanners; the engine
// hashes the whole text and checks nothing else.
void mint_token(std::string& out);

}  // namespace orvane
