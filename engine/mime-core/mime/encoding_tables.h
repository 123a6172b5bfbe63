#pragma once
// The Encoding Standard's indexes, generated at build time by
// tools/gen_encoding_tables.py. Each table is indexed by the standard's
// pointer; 0 marks a pointer without a code point.

#include <cstdint>

namespace orvane_mime::tables {

extern const std::uint16_t index_gb18030[23940];

// The four-byte gb18030 codes map linearly between these starting points.
struct Gb18030Range {
  std::uint32_t pointer;
  std::uint32_t code_point;
};
extern const Gb18030Range index_gb18030_ranges[207];

extern const std::uint32_t index_big5[19782];  // some entries lie above the BMP
extern const std::uint16_t index_jis0208[11280];
extern const std::uint16_t index_jis0212[8836];
extern const std::uint16_t index_euc_kr[23940];

// Single-byte encodings: the code points of the bytes 0x80 to 0xFF.
extern const std::uint16_t index_ibm866[128];
extern const std::uint16_t index_iso_8859_2[128];
extern const std::uint16_t index_iso_8859_3[128];
extern const std::uint16_t index_iso_8859_4[128];
extern const std::uint16_t index_iso_8859_5[128];
extern const std::uint16_t index_iso_8859_6[128];
extern const std::uint16_t index_iso_8859_7[128];
extern const std::uint16_t index_iso_8859_8[128];
extern const std::uint16_t index_iso_8859_10[128];
extern const std::uint16_t index_iso_8859_13[128];
extern const std::uint16_t index_iso_8859_14[128];
extern const std::uint16_t index_iso_8859_15[128];
extern const std::uint16_t index_iso_8859_16[128];
extern const std::uint16_t index_koi8_r[128];
extern const std::uint16_t index_koi8_u[128];
extern const std::uint16_t index_macintosh[128];
extern const std::uint16_t index_windows_874[128];
extern const std::uint16_t index_windows_1250[128];
extern const std::uint16_t index_windows_1251[128];
extern const std::uint16_t index_windows_1252[128];
extern const std::uint16_t index_windows_1253[128];
extern const std::uint16_t index_windows_1254[128];
extern const std::uint16_t index_windows_1255[128];
extern const std::uint16_t index_windows_1256[128];
extern const std::uint16_t index_windows_1257[128];
extern const std::uint16_t index_windows_1258[128];
extern const std::uint16_t index_x_mac_cyrillic[128];

}  // namespace orvane_mime::tables
