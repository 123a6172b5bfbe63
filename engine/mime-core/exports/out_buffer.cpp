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

void release(std::uint8_t* ptr, std::size_t len) {
  if (ptr && len > 0) std::free(ptr);
}

}  // namespace orvane_mime::ffi
