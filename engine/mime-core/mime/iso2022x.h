#pragma once
// Decoders of our own for HZ, ISO-2022-KR and ISO-2022-CN: the converter
// maps their labels to the replacement encoding, yet such mail still
// circulates and must be readable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane_mime {

namespace ksx1001 {
// KS X 1001 rows and cells 1 to 94, at (row - 1) * 94 + (cell - 1); 0 marks an
// unassigned cell. Derived from the two-byte part of EUC-KR.
extern const std::uint32_t KSX1001[94 * 94];
}  // namespace ksx1001

namespace iso2022x {

// Whether a lowercase charset label is one that these decoders or the
// ISO-2022-JP pre-pass handle instead of the converter.
bool is_dedicated_label(std::string_view label);

// The text of the bytes when the lowercase label is HZ, ISO-2022-KR or
// ISO-2022-CN; none for any other label.
std::optional<std::string> decode_dedicated(std::string_view bytes, std::string_view label);

std::string decode_hz(std::string_view bytes);
std::string decode_iso2022kr(std::string_view bytes);
std::string decode_iso2022cn(std::string_view bytes);

}  // namespace iso2022x
}  // namespace orvane_mime
