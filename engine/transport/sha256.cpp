#include "transport/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace orvane {

std::string hex_lower(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only an allocation failure inside OpenSSL gets here; an empty digest
  // would match nothing, but a token must never be stored unhashed or
  // half-hashed.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return hex_lower(digest, len);
}

}  // namespace orvane
