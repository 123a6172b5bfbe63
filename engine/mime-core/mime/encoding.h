#pragma once
// The character-set converter: the labels and decoders of the WHATWG
// Encoding Standard, byte-order-mark sniffing and lossy UTF-8. Browsers and
// mail readers agree on these decoders, so text decodes here as it does
// there; iconv's and ICU's tables differ in ways that matter to the charset
// guesses built on top (latin1 is windows-1252, gb18030 0x80 is the euro
// sign, error recovery re-reads an ASCII byte, ...).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_mime {

enum class Encoding : std::uint8_t {
  utf8,
  ibm866,
  iso_8859_2,
  iso_8859_3,
  iso_8859_4,
  iso_8859_5,
  iso_8859_6,
  iso_8859_7,
  iso_8859_8,
  iso_8859_8_i,
  iso_8859_10,
  iso_8859_13,
  iso_8859_14,
  iso_8859_15,
  iso_8859_16,
  koi8_r,
  koi8_u,
  macintosh,
  windows_874,
  windows_1250,
  windows_1251,
  windows_1252,
  windows_1253,
  windows_1254,
  windows_1255,
  windows_1256,
  windows_1257,
  windows_1258,
  x_mac_cyrillic,
  gbk,
  gb18030,
  big5,
  euc_jp,
  iso_2022_jp,
  shift_jis,
  euc_kr,
  replacement,
  utf16be,
  utf16le,
  x_user_defined,
};

struct Decoded {
  std::string text;       // always well-formed UTF-8
  bool replaced = false;  // some input became U+FFFD
};

// The encoding a label names; ASCII case and surrounding ASCII white space
// are ignored. Unknown labels give none.
std::optional<Encoding> encoding_for_label(std::string_view label);

// Decodes with byte-order-mark sniffing: a leading UTF-8, UTF-16LE or
// UTF-16BE mark is removed and its encoding wins over the one given.
// Undecodable input becomes U+FFFD.
Decoded encoding_decode(std::string_view bytes, Encoding encoding);

// The same decoder without sniffing: a leading mark is decoded like any
// other character.
Decoded encoding_decode_without_bom(std::string_view bytes, Encoding encoding);

// UTF-8 with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool utf8_valid(std::string_view bytes);

}  // namespace orvane_mime
