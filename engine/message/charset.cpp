#include "message/charset.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "message/gb18030_ranges.h"
#include "store/base/text.h"
#include "store/base/utf8.h"

namespace orvane {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr size_t kIconvBuffer = 4096;

// What a normalised label converts with: nullptr for a plain UTF-8 repair,
// kGbFamily for the GB18030 path, else the name handed to iconv.
constexpr char kGbFamily[] = "gb18030";

struct Alias {
  const char* label;
  const char* convert;
};

const Alias kAliases[] = {
    {"", nullptr},
    {"utf-8", nullptr},
    {"utf8", nullptr},
    {"us-ascii", nullptr},
    {"ascii", nullptr},
    {"gbk", kGbFamily},
    {"gb2312", kGbFamily},
    {"gb-2312", kGbFamily},
    {"gb_2312-80", kGbFamily},
    {"gb18030", kGbFamily},
    {"big5", "BIG5"},
    {"big5-hkscs", "BIG5"},
    {"big5-eten", "BIG5"},
    {"csbig5", "BIG5"},
    {"iso-8859-1", "ISO-8859-1"},
    {"iso8859-1", "ISO-8859-1"},
    {"iso88591", "ISO-8859-1"},
    {"latin1", "ISO-8859-1"},
    {"l1", "ISO-8859-1"},
    {"windows-1252", "WINDOWS-1252"},
    {"cp1252", "WINDOWS-1252"},
    {"iso-8859-2", "iso-8859-2"},
    {"iso-8859-15", "iso-8859-15"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"koi8-r", "koi8-r"},
    {"shift_jis", "shift_jis"},
    {"sjis", "sjis"},
    {"euc-jp", "euc-jp"},
    {"iso-2022-jp", "iso-2022-jp"},
    {"euc-kr", "euc-kr"},
    {"utf-16", "utf-16"},
    {"utf-16le", "utf-16le"},
    {"utf-16be", "utf-16be"},
};

std::string normalised_label(const std::string& charset) {
  std::string label = ascii_lower(trim(charset));
  if (label.size() >= 2 && label.front() == '"' && label.back() == '"') {
    label = label.substr(1, label.size() - 2);
  }
  return label;
}

enum class OnError { replace, fail };

// Appends data converted by iconv from `from` to UTF-8. False, with nothing
// appended, when the conversion cannot be opened, or when on_error is fail
// and some bytes do not convert; otherwise each byte that does not convert
// gives U+FFFD and is skipped.
bool iconv_append(std::string& out, const std::string& data, const char* from, OnError on_error) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string converted;
  converted.reserve(2 * data.size() + 8);
  char* in = const_cast<char*>(data.data());
  size_t in_left = data.size();
  char buf[kIconvBuffer];
  bool ok = true;
  while (in_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    converted.append(buf, dst - buf);
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    if (on_error == OnError::fail) {
      ok = false;
      break;
    }
    converted += kReplacement;
    ++in;
    --in_left;
  }
  iconv_close(cd);
  if (ok) out += converted;
  return ok;
}

// The code point of a four-byte code's linear index, or false when it falls
// between the table's rows.
bool four_byte_code_point(uint32_t linear, uint32_t& cp) {
  auto row = std::upper_bound(kGb18030Segs.begin(), kGb18030Segs.end(), linear,
                              [](uint32_t v, const Gb18030Seg& s) { return v < s.index; });
  if (row == kGb18030Segs.begin()) return false;
  --row;
  if (linear - row->index >= row->count) return false;
  cp = row->first + (linear - row->index);
  return true;
}

bool in_range(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Converts the pending bytes [from, to) of a GB18030 text.
bool append_gb_segment(std::string& out, const std::string& bytes, size_t from, size_t to, bool strict) {
  if (from == to) return true;
  std::string segment = bytes.substr(from, to - from);
  if (iconv_append(out, segment, "GB18030", strict ? OnError::fail : OnError::replace)) return true;
  if (strict) return false;
  out += utf8_sanitized(segment);  // no GB18030 converter on this system
  return true;
}

}  // namespace

std::string charset_to_utf8(const std::string& data, const std::string& charset) {
  std::string label = normalised_label(charset);
  const Alias* alias = std::find_if(std::begin(kAliases), std::end(kAliases),
                                    [&](const Alias& a) { return label == a.label; });
  if (alias == std::end(kAliases) || alias->convert == nullptr) return utf8_sanitized(data);
  if (alias->convert == kGbFamily) {
    bool ok = true;
    return utf8_sanitized(gb18030_to_utf8(data, false, ok));
  }
  std::string out;
  if (!iconv_append(out, data, alias->convert, OnError::replace)) return utf8_sanitized(data);
  return utf8_sanitized(out);
}

std::string gb18030_to_utf8(const std::string& bytes, bool strict, bool& ok) {
  ok = true;
  std::string out;
  out.reserve(2 * bytes.size() + 8);
  const size_t n = bytes.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t mark = 0;  // bytes before it are converted
  size_t i = 0;
  while (i < n) {
    unsigned char c = at(i);
    bool lead = in_range(c, 0x81, 0xFE);
    if (lead && i + 4 <= n && in_range(at(i + 1), 0x30, 0x39) && in_range(at(i + 2), 0x81, 0xFE) &&
        in_range(at(i + 3), 0x30, 0x39)) {
      if (!append_gb_segment(out, bytes, mark, i, strict)) {
        ok = false;
        return out;
      }
      uint32_t linear = (c - 0x81) * 12600u + (at(i + 1) - 0x30) * 1260u + (at(i + 2) - 0x81) * 10u +
                        (at(i + 3) - 0x30);
      uint32_t cp = 0;
      if (four_byte_code_point(linear, cp)) {
        append_utf8(out, cp);
      } else if (strict) {
        ok = false;
        return out;
      } else {
        out += kReplacement;
      }
      i += 4;
      mark = i;
    } else if (lead && i + 1 < n && in_range(at(i + 1), 0x40, 0xFE) && at(i + 1) != 0x7F) {
      i += 2;
    } else {
      ++i;
    }
  }
  if (!append_gb_segment(out, bytes, mark, n, strict)) ok = false;
  return out;
}

}  // namespace orvane
