#pragma once
// The four-byte codes of GB18030 as ranges of linear index to code point:
// the linear index of b0 b1 b2 b3 is (b0 - 0x81) * 12600 + (b1 - 0x30) * 1260
// + (b2 - 0x81) * 10 + (b3 - 0x30). Rows are sorted by index; indices between
// the BMP rows (ending at 39419) and the supplementary row (from 189000) map
// to nothing.

#include <array>
#include <cstdint>

namespace orvane {

struct Gb18030Seg {
  uint32_t index;  // first linear index of the range
  uint32_t first;  // its code point
  uint32_t count;  // code points in the range
};

extern const std::array<Gb18030Seg, 207> kGb18030Segs;

}  // namespace orvane
