/*
 * Turns gb18030 (and with it GBK) and Big5 bytes into code points written to a Sink. Both loops
 * pass ASCII through and otherwise combine a lead at i with its trail bytes into a pointer, which
 * the generated tables map to a code point, 0 meaning none. A bad pair gives one U+FFFD, and i
 * then moves so that an ASCII second byte is read again as text.
 */
#include <algorithm>
#include <iterator>

#include "mime/encoding_decoders.h"
#include "mime/encoding_tables.h"

namespace orvane_mime::decoders {
namespace {

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

constexpr TrailTable kGbTrail = trail_table(0x40, 0x7E, 0x80, 0xFE);
constexpr TrailTable kBig5Trail = trail_table(0x40, 0x7E, 0xA1, 0xFE);

// The code point of a four-byte gb18030 pointer, 0 when it has none.
char32_t gb18030_ranges_code_point(std::uint32_t pointer) {
  // Pointers in these gaps have no code point. Without the test, the sum below would run on from
  // the nearest range and give a wrong character; 1237575 itself is U+10FFFF.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const auto* ranges = tables::index_gb18030_ranges;
  const auto* end = ranges + std::size(tables::index_gb18030_ranges);
  // Finds the first range that starts after pointer; the one before it holds pointer, and the code
  // point lies equally far into that range.
  auto next = std::upper_bound(ranges, end, pointer,
                               [](std::uint32_t p, const tables::Gb18030Range& r) { return p < r.pointer; });
  const tables::Gb18030Range& range = *(next - 1);  // the first range starts at pointer 0
  return range.code_point + pointer - range.pointer;
}

}  // namespace

void gb18030(std::string_view in, Sink& out) {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char first = p[i];
    if (is_ascii(first)) {
      out.ascii(first);
      ++i;
      continue;
    }
    if (first == 0x80) {
      out.code_point(0x20AC);
      ++i;
      continue;
    }
    if (first == 0xFF) {
      out.error();
      ++i;
      continue;
    }
    if (i + 1 == n) {
      out.error();
      return;
    }
    unsigned char second = p[i + 1];
    if (!in_range(second, 0x30, 0x39)) {
      std::uint8_t trail = kGbTrail[second];
      // A row has 190 trails: 0x82 0x80 gives 1 * 190 + 63 = 253.
      if (char32_t cp = trail != kNoTrail ? tables::index_gb18030[(first - 0x81) * 190 + trail] : 0) {
        out.code_point(cp);
        i += 2;
      } else {
        out.error();
        i += is_ascii(second) ? 1 : 2;
      }
      continue;
    }
    // Four-byte form: lead, digit, 0x81-0xFE, digit. On a bad third or
    // fourth byte the bytes after the lead are read again.
    if (i + 2 == n) {
      out.error();
      return;
    }
    unsigned char third = p[i + 2];
    if (!in_range(third, 0x81, 0xFE)) {
      out.error();
      ++i;
      continue;
    }
    if (i + 3 == n) {
      out.error();
      return;
    }
    unsigned char fourth = p[i + 3];
    if (!in_range(fourth, 0x30, 0x39)) {
      // 0x81 0x30 0x81 0x41 gives U+FFFD, then the digit 0, then 0x81 0x41 as a pair of its own.
      out.error();
      ++i;
      continue;
    }
    std::uint32_t pointer = (first - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) +
                            (third - 0x81) * 10 + (fourth - 0x30);
    if (char32_t cp = gb18030_ranges_code_point(pointer)) {
      out.code_point(cp);
    } else {
      out.error();
    }
    i += 4;
  }
}

void big5(std::string_view in, Sink& out) {
  auto p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char lead = p[i];
    if (is_ascii(lead)) {
      out.ascii(lead);
      ++i;
      continue;
    }
    if (!in_range(lead, 0x81, 0xFE)) {
      out.error();
      ++i;
      continue;
    }
    if (i + 1 == n) {
      out.error();
      return;
    }
    unsigned char trail = p[i + 1];
    if (kBig5Trail[trail] == kNoTrail) {
      out.error();
      i += is_ascii(trail) ? 1 : 2;
      continue;
    }
    // A row has 157 trails: 0x88 0x62 gives 7 * 157 + 34 = 1133. The type must stay unsigned: in
    // the range test below, pointers under 1133 wrap to huge values and so fail its single
    // comparison.
    std::uint32_t pointer = (lead - 0x81) * 157 + kBig5Trail[trail];
    i += 2;
    // Four pointers stand for a letter with a combining mark: two code points.
    if (pointer - 1133 <= 1166 - 1133) [[unlikely]] {
      // The other pointers in this window, such as 1134, match no case and go on to the table.
      switch (pointer) {
        case 1133: out.code_point(0x00CA); out.code_point(0x0304); continue;
        case 1135: out.code_point(0x00CA); out.code_point(0x030C); continue;
        case 1164: out.code_point(0x00EA); out.code_point(0x0304); continue;
        case 1166: out.code_point(0x00EA); out.code_point(0x030C); continue;
      }
    }
    if (char32_t cp = tables::index_big5[pointer]) {
      out.code_point(cp);
    } else {
      out.error();
      if (is_ascii(trail)) --i;
    }
  }
}

}  // namespace orvane_mime::decoders
