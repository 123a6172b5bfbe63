#pragma once
// Handing bytes across the C interface: a buffer of exactly their length,
// owned by the caller until orvane_free_buffer.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvane_mime::ffi {

// Stores a new buffer holding bytes in *out and *out_len; empty bytes give
// a null pointer and 0, which need no release. Throws std::bad_alloc.
void hand_out(std::string_view bytes, std::uint8_t** out, std::size_t* out_len);

// Releases a buffer from hand_out.
void release(std::uint8_t* ptr, std::size_t len);

}  // namespace orvane_mime::ffi
