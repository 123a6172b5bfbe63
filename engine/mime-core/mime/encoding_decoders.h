#pragma once
// The decoders behind encoding_decode, one per family of the Encoding
// Standard. Each decodes a whole input in one pass and appends UTF-8 to
// out.text, U+FFFD (with out.replaced set) wherever the standard's decoder
// reports an error. "Restoring" bytes to the stream, as the standard puts
// it, is done by not advancing past them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mime/encoding.h"

namespace orvane_mime::decoders {

inline void put_ascii(Decoded& out, unsigned char b) { out.text.push_back(char(b)); }

inline void put_code_point(Decoded& out, char32_t cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = char(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = char(0xC0 | (cp >> 6));
    buf[1] = char(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = char(0xE0 | (cp >> 12));
    buf[1] = char(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = char(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = char(0xF0 | (cp >> 18));
    buf[1] = char(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = char(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = char(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.text.append(buf, n);
}

inline void put_error(Decoded& out) {
  out.replaced = true;
  out.text.append("\xEF\xBF\xBD", 3);
}

inline bool is_ascii(unsigned char b) { return b < 0x80; }

// One step of UTF-8 decoding at the start of bytes: a whole character
// (ok) or the maximal ill-formed subsequence that becomes one U+FFFD.
struct Utf8Step {
  std::size_t length;
  bool ok;
};
Utf8Step utf8_step(std::string_view bytes);

void utf8(std::string_view in, Decoded& out);
void utf16(std::string_view in, bool big_endian, Decoded& out);
void single_byte(std::string_view in, const std::uint16_t* index, Decoded& out);
void x_user_defined(std::string_view in, Decoded& out);
void replacement(std::string_view in, Decoded& out);
void gb18030(std::string_view in, Decoded& out);  // also GBK's decoder
void big5(std::string_view in, Decoded& out);
void euc_jp(std::string_view in, Decoded& out);
void iso_2022_jp(std::string_view in, Decoded& out);
void shift_jis(std::string_view in, Decoded& out);
void euc_kr(std::string_view in, Decoded& out);

}  // namespace orvane_mime::decoders
