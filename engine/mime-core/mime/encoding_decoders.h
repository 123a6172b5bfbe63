#pragma once
// The decoders behind encoding_decode, one per family of the Encoding
// Standard. Each decodes a whole input in one pass into a Sink, writing
// U+FFFD wherever the standard's decoder reports an error. "Restoring"
// bytes to the stream, as the standard puts it, is done by not advancing
// past them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "mime/encoding.h"

namespace orvane_mime::decoders {

// Decoder output: UTF-8 written straight into a buffer that starts at the
// input's size and doubles when it runs short, so that writing a character
// costs a bounds check and a few stores.
class Sink {
 public:
  explicit Sink(std::size_t size_hint) {
    text_.resize(size_hint + kSlack);
    cur_ = text_.data();
    end_ = cur_ + text_.size();
  }

  void ascii(unsigned char b) {
    if (cur_ == end_) grow();
    *cur_++ = char(b);
  }

  void code_point(char32_t cp) {
    if (end_ - cur_ < 4) grow();
    if (cp < 0x80) {
      *cur_++ = char(cp);
    } else if (cp < 0x800) {
      cur_[0] = char(0xC0 | (cp >> 6));
      cur_[1] = char(0x80 | (cp & 0x3F));
      cur_ += 2;
    } else if (cp < 0x10000) {
      cur_[0] = char(0xE0 | (cp >> 12));
      cur_[1] = char(0x80 | ((cp >> 6) & 0x3F));
      cur_[2] = char(0x80 | (cp & 0x3F));
      cur_ += 3;
    } else {
      cur_[0] = char(0xF0 | (cp >> 18));
      cur_[1] = char(0x80 | ((cp >> 12) & 0x3F));
      cur_[2] = char(0x80 | ((cp >> 6) & 0x3F));
      cur_[3] = char(0x80 | (cp & 0x3F));
      cur_ += 4;
    }
  }

  // Bytes that are already UTF-8.
  void bytes(std::string_view b) {
    while (std::size_t(end_ - cur_) < b.size()) grow();
    std::memcpy(cur_, b.data(), b.size());
    cur_ += b.size();
  }

  void error() {
    replaced_ = true;
    code_point(0xFFFD);
  }

  Decoded finish() && {
    text_.resize(cur_ - text_.data());
    return {std::move(text_), replaced_};
  }

 private:
  static constexpr std::size_t kSlack = 16;

  void grow() {
    std::size_t used = cur_ - text_.data();
    text_.resize(text_.size() * 2);
    cur_ = text_.data() + used;
    end_ = text_.data() + text_.size();
  }

  std::string text_;
  char* cur_;
  char* end_;
  bool replaced_ = false;
};

inline bool is_ascii(unsigned char b) { return b < 0x80; }

// Where a trail byte falls in its row of a double-byte code: trail bytes
// come in two ranges, numbered on from the first into the second.
// kNoTrail marks bytes that cannot trail. A lookup keeps the hot loops free
// of hard-to-predict range tests.
inline constexpr std::uint8_t kNoTrail = 0xFF;
using TrailTable = std::array<std::uint8_t, 256>;
constexpr TrailTable trail_table(unsigned char lo1, unsigned char hi1, unsigned char lo2, unsigned char hi2) {
  TrailTable t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = b >= lo1 && b <= hi1   ? std::uint8_t(b - lo1)
           : b >= lo2 && b <= hi2 ? std::uint8_t(hi1 - lo1 + 1 + b - lo2)
                                  : kNoTrail;
  }
  return t;
}

// One step of UTF-8 decoding at the start of bytes: a whole character
// (ok) or the maximal ill-formed subsequence that becomes one U+FFFD.
struct Utf8Step {
  std::size_t length;
  bool ok;
};
Utf8Step utf8_step(std::string_view bytes);

// The index of the first byte from i on that is not ASCII (in.size() when
// there is none).
std::size_t skip_ascii(std::string_view in, std::size_t i);
void utf8(std::string_view in, Sink& out);
void utf16(std::string_view in, bool big_endian, Sink& out);
void single_byte(std::string_view in, const std::uint16_t* index, Sink& out);
void x_user_defined(std::string_view in, Sink& out);
void replacement(std::string_view in, Sink& out);
void gb18030(std::string_view in, Sink& out);  // also GBK's decoder
void big5(std::string_view in, Sink& out);
void euc_jp(std::string_view in, Sink& out);
void iso_2022_jp(std::string_view in, Sink& out);
void shift_jis(std::string_view in, Sink& out);
void euc_kr(std::string_view in, Sink& out);

}  // namespace orvane_mime::decoders
