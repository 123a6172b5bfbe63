#include "mime/encoding_decoders.h"

namespace orvane_mime::decoders {

void single_byte(std::string_view in, const std::uint16_t* index, Decoded& out) {
  for (unsigned char b : in) {
    if (is_ascii(b)) {
      put_ascii(out, b);
    } else if (std::uint16_t cp = index[b - 0x80]) {
      put_code_point(out, cp);
    } else {
      put_error(out);
    }
  }
}

void x_user_defined(std::string_view in, Decoded& out) {
  for (unsigned char b : in) {
    if (is_ascii(b)) {
      put_ascii(out, b);
    } else {
      put_code_point(out, 0xF780 + b - 0x80);
    }
  }
}

// The replacement encoding stands for charsets that are unsafe to decode
// (their escapes can hide markup); any input at all is one error.
void replacement(std::string_view in, Decoded& out) {
  if (!in.empty()) put_error(out);
}

}  // namespace orvane_mime::decoders
