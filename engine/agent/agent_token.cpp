/*
 * Writes the marker and the hex of 32 random bytes into out, 5 + 64 = 69 characters.
 */
#include "agent/agent_token.h"

#include <stdlib.h>

namespace orvane {

namespace {

constexpr const char* kTokenMarker = "orva.";

}  // namespace

void mint_token(std::string& out) {
  unsigned char bytes[32];
  arc4random_buf(bytes, sizeof bytes);
  out = kTokenMarker + hex_lower(bytes, sizeof bytes);
}

}  // namespace orvane
