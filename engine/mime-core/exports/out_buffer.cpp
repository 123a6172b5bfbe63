/*
 * Copies results into malloc'd buffers that outlive the core's own strings, writing the out
 * parameters last, so a failed allocation throws with the caller's values untouched.
 */
#include "exports/out_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace orvane_mime::ffi {

void hand_out(std::string_view bytes, std::uint8_t** out, std::size_t* out_len) {
  if (bytes.empty()) {
    *out = nullptr;
    *out_len = 0;
    return;
  }
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (!buffer) throw std::bad_alloc();
  std::memcpy(buffer, bytes.data(), bytes.size());
  *out = buffer;
  *out_len = bytes.size();
}

namespace {

std::uint8_t* put_section(std::uint8_t* at, std::string_view bytes) {
  std::uint64_t n = bytes.size();
  // Shifting gives the same byte order on any host: n = 258 writes 2, 1, then six zeros.
  for (int i = 0; i < 8; ++i) *at++ = static_cast<std::uint8_t>(n >> (8 * i));
  if (n) std::memcpy(at, bytes.data(), n);
  return at + n;
}

}  // namespace

void hand_out_sections(const std::vector<std::string_view>& sections, std::uint8_t** out,
                       std::size_t* out_len) {
  std::size_t total = 0;
  // An empty section still costs its length prefix: sizes 5 and 0 need 13 + 8 = 21 bytes.
  for (std::string_view s : sections) total += 8 + s.size();
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(total));
  if (!buffer) throw std::bad_alloc();
  std::uint8_t* at = buffer;
  for (std::string_view s : sections) at = put_section(at, s);
  *out = buffer;
  *out_len = total;
}

void release(std::uint8_t* ptr, std::size_t len) {
  // Must stay the counterpart of the malloc calls above.
  if (ptr && len > 0) std::free(ptr);
}

}  // namespace orvane_mime::ffi
