#include "agent/agent_token.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <stdexcept>

namespace orvane {

namespace {

constexpr const char* kTokenMarker = "orva.";

std::string hex_of(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

void mint_token(std::string& out) {
  unsigned char bytes[32];
  arc4random_buf(bytes, sizeof bytes);
  out = kTokenMarker + hex_of(bytes, sizeof bytes);
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only an allocation failure inside OpenSSL gets here; an empty hash would
  // match nothing, but a token must never be stored unhashed or half-hashed.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex_of(digest, len);
}

}  // namespace orvane
