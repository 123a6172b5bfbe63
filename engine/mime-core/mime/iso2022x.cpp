#include "mime/iso2022x.h"

#include "mime/encoding.h"
#include "mime/text.h"

namespace orvane_mime::iso2022x {
namespace {

constexpr unsigned char kEsc = 0x1B, kShiftOut = 0x0E, kShiftIn = 0x0F;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

bool is_graphic(unsigned char b) { return in_range(b, 0x21, 0x7E); }

// Double-byte text collected in GB or Big5 form and decoded in one go by the
// converter, so that a run of pairs costs one decoder call.
struct PendingPairs {
  std::string bytes;
  Encoding kind = Encoding::gb18030;

  void flush_into(std::string& out) {
    if (bytes.empty()) return;
    out += encoding_decode_without_bom(bytes, kind).text;
    bytes.clear();
  }
};

// Appends a KS X 1001 cell; an unassigned cell (0 in the table) is U+FFFD.
void append_ksx1001(std::string& out, char32_t cell) {
  if (cell == 0) {
    out += kReplacement;
  } else {
    text::append_utf8(out, cell);
  }
}

}  // namespace

bool is_dedicated_label(std::string_view label) {
  for (std::string_view key : {"hz", "hz-gb-2312", "iso-2022-kr", "csiso2022kr", "iso-2022-kr-8", "iso-2022-cn",
                               "iso-2022-cn-ext", "iso-2022-jp", "csiso2022jp", "iso-2022-jp-2"}) {
    if (label == key) return true;
  }
  return false;
}

std::optional<std::string> decode_dedicated(std::string_view bytes, std::string_view label) {
  if (label == "hz" || label == "hz-gb-2312") return decode_hz(bytes);
  if (label == "iso-2022-kr" || label == "csiso2022kr" || label == "iso-2022-kr-8") return decode_iso2022kr(bytes);
  if (label == "iso-2022-cn" || label == "iso-2022-cn-ext") return decode_iso2022cn(bytes);
  return std::nullopt;
}

// HZ (RFC 1843): "~{" and "~}" switch between ASCII and GB2312 written as
// pairs of 7-bit bytes; "~~" is a tilde and "~" before a line feed joins lines.
std::string decode_hz(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  PendingPairs pending;
  bool gb = false;
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    unsigned char next = i + 1 < n ? p[i + 1] : 0;
    if (gb) {
      if (c == '~' && next == '}') {
        gb = false;
        i += 2;
      } else if (is_graphic(c) && is_graphic(next)) {
        pending.bytes += char(c | 0x80);
        pending.bytes += char(next | 0x80);
        i += 2;
      } else {
        gb = false;  // the byte is read again as ASCII
      }
      continue;
    }
    if (c == '~' && next == '{') {
      gb = true;
      i += 2;
    } else if (c == '~' && next == '\n') {
      i += 2;
    } else if (c == '~') {
      pending.flush_into(out);
      out += '~';
      i += next == '~' ? 2 : 1;
    } else if (c >= 0x80) {
      pending.bytes += char(c);
      ++i;
    } else {
      pending.flush_into(out);
      out += char(c);
      ++i;
    }
  }
  pending.flush_into(out);
  return out;
}

// ISO-2022-KR (RFC 1557): SO and SI switch between ASCII and KS X 1001 as
// 7-bit pairs; EUC-KR pairs with the high bit set are accepted in either state.
std::string decode_iso2022kr(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  bool shifted = false;
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    unsigned char next = i + 1 < n ? p[i + 1] : 0;
    if (b == kShiftOut || b == kShiftIn) {
      shifted = b == kShiftOut;
      ++i;
    } else if (b == kEsc) {
      // Designations carry no text: ESC $ ( x and ESC $ ) x, or ESC $ x.
      if (n - i >= 4 && next == '$' && (p[i + 2] == '(' || p[i + 2] == ')')) {
        i += 4;
      } else if (n - i >= 3 && next == '$') {
        i += 3;
      } else {
        ++i;
      }
    } else if (shifted && is_graphic(b)) {
      if (is_graphic(next)) {
        append_ksx1001(out, ksx1001::KSX1001[(b - 0x21) * 94 + (next - 0x21)]);
        i += 2;
      } else {
        out += kReplacement;
        ++i;
      }
    } else if (b < 0x80) {
      out += char(b);
      ++i;
    } else if (in_range(b, 0xA1, 0xFE) && in_range(next, 0xA1, 0xFE)) {
      append_ksx1001(out, ksx1001::KSX1001[(b - 0xA1) * 94 + (next - 0xA1)]);
      i += 2;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// ISO-2022-CN (RFC 1922): SO and SI switch to the set designated to G1, whose
// 7-bit pairs go, high bits set, to the gb18030 decoder (GB2312) or the Big5
// decoder (CNS 11643 plane 1).
std::string decode_iso2022cn(std::string_view bytes) {
  enum class G1 { gb2312, cns_plane1, iso_ir_165 };
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  PendingPairs pending;
  G1 g1 = G1::gb2312;
  bool shifted = false;
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    unsigned char next = i + 1 < n ? p[i + 1] : 0;
    Encoding wanted = g1 == G1::cns_plane1 ? Encoding::big5 : Encoding::gb18030;
    if (b == kEsc && n - i >= 4 && next == '$') {
      unsigned char set = p[i + 2], name = p[i + 3];
      bool known = true;
      if (set == ')' && name == 'A') {
        g1 = G1::gb2312;
      } else if (set == ')' && name == 'G') {
        g1 = G1::cns_plane1;
      } else if (set == ')' && name == 'E') {
        g1 = G1::iso_ir_165;
      } else if (set == '*' && name == 'H') {
        // CNS 11643 plane 2 into G2, reached only by single shifts: G1,
        // and so the text that follows, stays as it is.
      } else {
        known = false;
      }
      if (known) {
        pending.flush_into(out);
        i += 4;
        continue;
      }
    }
    if (b == kShiftOut || b == kShiftIn) {
      shifted = b == kShiftOut;
      ++i;
      continue;
    }
    bool seven_bit_pairs = shifted && g1 != G1::iso_ir_165;
    if (seven_bit_pairs && is_graphic(b)) {
      if (pending.kind != wanted) pending.flush_into(out);
      pending.kind = wanted;
      pending.bytes += char(b | 0x80);
      ++i;
      if (is_graphic(next)) {
        pending.bytes += char(next | 0x80);
        ++i;
      }
      continue;
    }
    if (!seven_bit_pairs && in_range(b, 0xA1, 0xFE) && in_range(next, 0xA1, 0xFE)) {
      if (pending.kind != wanted) pending.flush_into(out);
      pending.kind = wanted;
      pending.bytes += char(b);
      pending.bytes += char(next);
      i += 2;
      continue;
    }
    pending.flush_into(out);
    if (b >= 0x80) {
      out += kReplacement;
    } else {
      out += char(b);
    }
    ++i;
  }
  pending.flush_into(out);
  return out;
}

}  // namespace orvane_mime::iso2022x
