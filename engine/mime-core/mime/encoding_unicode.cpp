/*
 * Decodes and checks UTF-8 and decodes UTF-16. utf8_step judges one character and skip_ascii jumps
 * over plain stretches; utf8 and utf8_valid are both loops over these two, so they agree on what
 * is well-formed. utf8_lossy wraps utf8 with a Sink of its own.
 */
#include "mime/encoding_decoders.h"

#include <cstdint>
#include <cstring>

namespace orvane_mime {
namespace decoders {

// Reads the first byte unchecked, so bytes must not be empty.
Utf8Step utf8_step(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  unsigned char b = p[0];
  if (b < 0x80) return {1, true};
  std::size_t need;
  // These bounds are narrowed for the second byte alone and reset after it. 0xED 0xA0 0x80, a
  // surrogate, fails at its second byte and ends up as three errors.
  unsigned char lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lower = 0xA0;  // overlong
    if (b == 0xED) upper = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lower = 0x90;  // overlong
    if (b == 0xF4) upper = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The length leaves out the offending byte, which may start a character: 0xE2 0x82 0x41 gives
    // length 2, and the 0x41 survives.
    if (k >= bytes.size() || p[k] < lower || p[k] > upper) return {k, false};
    lower = 0x80;
    upper = 0xBF;
  }
  return {need + 1, true};
}

std::size_t skip_ascii(std::string_view in, std::size_t i) {
  // Eight bytes at a time: mail text is mostly ASCII.
  while (i + 8 <= in.size()) {
    std::uint64_t word;
    std::memcpy(&word, in.data() + i, 8);
    // A set high bit means a non-ASCII byte somewhere in the word, whatever the byte order; the
    // loop below finds which.
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) ++i;
  return i;
}

// Well-formed stretches are copied whole; only the ill-formed bytes between
// them are replaced.
void utf8(std::string_view in, Sink& out) {
  std::size_t copied = 0, i = 0;
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      i = skip_ascii(in, i);
      continue;
    }
    Utf8Step step = utf8_step(in.substr(i));
    if (!step.ok) {
      out.bytes(in.substr(copied, i - copied));
      out.error();
      // Input before copied has been written or replaced; from there to i it is well-formed and
      // still waiting to be copied.
      copied = i + step.length;
    }
    i += step.length;
  }
  out.bytes(in.substr(copied));
}

void utf16(std::string_view in, bool big_endian, Sink& out) {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  auto unit_at = [&](std::size_t i) -> char32_t {
    return big_endian ? (p[i] << 8) | p[i + 1] : (p[i + 1] << 8) | p[i];
  };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    char32_t unit = unit_at(i);
    i += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= in.size()) {
        // A lead surrogate at the end, with or without a stray byte after
        // it, is one error.
        out.error();
        return;
      }
      char32_t next = unit_at(i);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        out.code_point(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
      } else {
        out.error();  // the unit after the lone lead is read again
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.error();
    } else {
      out.code_point(unit);
    }
  }
  // An odd byte is left over.
  if (i < in.size()) out.error();
}

}  // namespace decoders

std::string utf8_lossy(std::string_view bytes) {
  decoders::Sink out(bytes.size());
  decoders::utf8(bytes, out);
  // finish can be called only on an rvalue, as it moves the text out of the Sink.
  return std::move(out).finish().text;
}

bool utf8_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      i = decoders::skip_ascii(bytes, i);
      continue;
    }
    decoders::Utf8Step step = decoders::utf8_step(bytes.substr(i));
    if (!step.ok) return false;
    i += step.length;
  }
  return true;
}

}  // namespace orvane_mime
