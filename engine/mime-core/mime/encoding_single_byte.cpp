#include "mime/encoding_decoders.h"

namespace orvane_mime::decoders {

void single_byte(std::string_view in, const std::uint16_t* index, Sink& out) {
  for (unsigned char b : in) {
    if (is_ascii(b)) {
      out.ascii(b);
    } else if (std::uint16_t cp = index[b - 0x80]) {
      out.code_point(cp);
    } else {
      out.error();
    }
  }
}

void x_user_defined(std::string_view in, Sink& out) {
  for (unsigned char b : in) {
    if (is_ascii(b)) {
      out.ascii(b);
    } else {
      out.code_point(0xF780 + b - 0x80);
    }
  }
}

// The replacement encoding stands for charsets that are unsafe to decode
// (their escapes can hide markup); any input at all is one error.
void replacement(std::string_view in, Sink& out) {
  if (!in.empty()) out.error();
}

}  // namespace orvane_mime::decoders
