#pragma once
// Handing bytes across the C interface: a buffer of exactly their length,
// owned by the caller until orvane_free_buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_mime::ffi {

// Stores a new buffer holding bytes in *out and *out_len; empty bytes give
// a null pointer and 0, which need no release. Throws std::bad_alloc.
void hand_out(std::string_view bytes, std::uint8_t** out, std::size_t* out_len);

// Stores a new buffer holding every section in order, each behind its
// length as 8 bytes little-endian. Throws std::bad_alloc.
void hand_out_sections(const std::vector<std::string_view>& sections, std::uint8_t** out,
                       std::size_t* out_len);

// Releases a buffer from hand_out or hand_out_sections.
void release(std::uint8_t* ptr, std::size_t len);

}  // namespace orvane_mime::ffi
