#include "mime/header_decode.h"

#include <array>
#include <vector>

#include "mime/encoding.h"
#include "mime/iso2022x.h"
#include "mime/unicode_space.h"

namespace orvane_mime::headers {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

// Code points above U+007F in well-formed UTF-8: one lead byte each.
std::size_t non_ascii_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += c >= 0xC0;
  return n;
}

// The ISO-2022 family and HZ, which the converter does not decode (or not
// as mail needs), keyed by the lowercase label.
std::optional<std::string> decode_own(std::string_view bytes, std::string_view key) {
  if (key == "iso-2022-jp" || key == "csiso2022jp" || key == "iso-2022-jp-2") return decode_iso2022jp(bytes);
  return iso2022x::decode_dedicated(bytes, key);
}

// Double-byte codes shaped like GBK: per range of lead bytes, the trail
// byte ranges accepted.
struct TrailRange {
  unsigned char lo, hi;
};
struct GbkRow {
  unsigned char lead_lo, lead_hi;
  std::array<TrailRange, 7> trails;  // unused slots are {0, 0}, which no trail reaches
};
constexpr GbkRow kGbkShape[] = {
    {0x81, 0xA0, {{{0x40, 0x7E}, {0x80, 0xFE}}}},
    {0xA1, 0xA1, {{{0xA1, 0xFE}}}},
    {0xA2, 0xA2, {{{0xA1, 0xAA}, {0xB1, 0xE2}, {0xE5, 0xEE}, {0xF1, 0xFC}}}},
    {0xA3, 0xA3, {{{0xA1, 0xFE}}}},
    {0xA4, 0xA4, {{{0xA1, 0xF3}}}},
    {0xA5, 0xA5, {{{0xA1, 0xF6}}}},
    {0xA6, 0xA6, {{{0xA1, 0xB8}, {0xC1, 0xD8}, {0xE0, 0xEB}, {0xEE, 0xF2}, {0xF4, 0xF5}}}},
    {0xA7, 0xA7, {{{0xA1, 0xC1}, {0xD1, 0xF1}}}},
    {0xA8, 0xA8, {{{0x40, 0x7E}, {0x80, 0x95}, {0xA1, 0xBB}, {0xBD, 0xBE}, {0xC0, 0xC0}, {0xC5, 0xE9}}}},
    {0xA9, 0xA9,
     {{{0x40, 0x57}, {0x59, 0x5A}, {0x5C, 0x5C}, {0x60, 0x7E}, {0x80, 0x88}, {0x96, 0x96}, {0xA4, 0xEF}}}},
    {0xAA, 0xAF, {{{0x40, 0x7E}, {0x80, 0xA0}}}},
    {0xB0, 0xD6, {{{0x40, 0x7E}, {0x80, 0xFE}}}},
    {0xD7, 0xD7, {{{0x40, 0x7E}, {0x80, 0xF9}}}},
    {0xD8, 0xF7, {{{0x40, 0x7E}, {0x80, 0xFE}}}},
    {0xF8, 0xFD, {{{0x40, 0x7E}, {0x80, 0xA0}}}},
    {0xFE, 0xFE, {{{0x40, 0x4F}}}},
};

bool gbk_shaped(unsigned char lead, unsigned char trail) {
  for (const GbkRow& row : kGbkShape) {
    if (!in_range(lead, row.lead_lo, row.lead_hi)) continue;
    for (TrailRange r : row.trails) {
      if (in_range(trail, r.lo, r.hi)) return true;
    }
    return false;
  }
  return false;
}

// Whether the bytes are wholly GB-shaped (ASCII, GBK pairs, gb18030
// four-byte codes) with at least two multi-byte characters.
bool looks_like_gbk(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < n) {
    unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead == 0x80 || lead == 0xFF) return false;
    if (n - i >= 4 && in_range(p[i + 1], 0x30, 0x39) && in_range(p[i + 2], 0x81, 0xFE) &&
        in_range(p[i + 3], 0x30, 0x39)) {
      ++characters;
      i += 4;
      continue;
    }
    if (i + 1 == n) return false;
    unsigned char trail = p[i + 1];
    if (!in_range(trail, 0x40, 0xFE) || trail == 0x7F || !gbk_shaped(lead, trail)) return false;
    ++characters;
    i += 2;
  }
  return characters >= 2;
}

// Q encoding: "_" is a blank, "=" and two hexadecimal digits a byte. A
// mistyped escape stays as written rather than losing text.
std::string q_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && (hex(text[i + 1]) >= 0 || text[i + 1] == '+') &&
               hex(text[i + 2]) >= 0) {
      int high = text[i + 1] == '+' ? 0 : hex(text[i + 1]);
      out += char(high * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// One "=?charset?letter?text?=" at the start of s.
struct EncodedWord {
  std::string_view charset;  // the charset field as written
  char letter = 0;
  std::string_view text;
  std::size_t length = 0;
};

std::optional<EncodedWord> parse_word(std::string_view s) {
  std::size_t q1 = s.find('?', 2);
  if (q1 == npos || s.size() - (q1 + 1) < 2 || s[q1 + 2] != '?') return std::nullopt;
  std::size_t end = s.find("?=", q1 + 3);
  if (end == npos) return std::nullopt;
  return EncodedWord{s.substr(2, q1 - 2), s[q1 + 1], s.substr(q1 + 3, end - (q1 + 3)), end + 2};
}

// A decoded word's bytes, waiting to be turned into text together with the
// words of the same charset right after it.
struct PendingWord {
  std::string charset;
  std::string bytes;
};

// Decodes a run of adjacent words of one charset. Mailers split long text
// into words without regard for character boundaries; when a word alone
// does not decode cleanly, the run's bytes are decoded as one.
std::string decode_words(const std::vector<PendingWord>& run) {
  std::string text;
  bool clean = true;
  for (const PendingWord& w : run) {
    std::string t = decode_charset(w.bytes, w.charset);
    clean = clean && t.find(kReplacement) == npos;
    text += t;
  }
  if (clean || run.size() == 1) return text;
  std::string joined;
  for (const PendingWord& w : run) joined += w.bytes;
  return decode_charset(joined, run.front().charset);
}

}  // namespace

std::string prepare_label(std::string_view label) {
  std::string_view t = trim_unicode_space(label);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

std::optional<std::string> base64_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending = 0;
  for (char c : bytes) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else if (is_blank(c)) continue;
    else return std::nullopt;
    bits = (bits << 6) | std::uint32_t(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out += char((bits >> pending) & 0xFF);
    }
  }
  return out;
}

std::string decode_rfc2047(std::string_view in) {
  if (in.size() < 2 || in.find("=?") == npos) return raw_header_bytes_to_utf8(in);
  std::string out;
  std::string literal;  // bytes not inside a decoded word, waiting for the fallback chain
  std::vector<PendingWord> run;
  auto end_run = [&] {
    if (!run.empty()) out += decode_words(run);
    run.clear();
  };
  auto add_literal = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    end_run();
    literal += bytes;
  };
  bool after_word = false;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = in.size() - pos < 2 ? npos : in.find("=?", pos);
    if (start == npos) {
      add_literal(in.substr(pos));
      break;
    }
    std::string_view gap = in.substr(pos, start - pos);
    bool blank_gap = !gap.empty() && gap.find_first_not_of(" \t\r\n") == npos;
    if (!(blank_gap && after_word)) add_literal(gap);

    std::optional<EncodedWord> word = parse_word(in.substr(start));
    std::optional<std::string> bytes;
    if (word && (word->letter == 'B' || word->letter == 'b')) {
      bytes = base64_decode(word->text);
    } else if (word && (word->letter == 'Q' || word->letter == 'q')) {
      bytes = q_decode(word->text);
    } else if (word) {
      // An encoding we do not know: the word stays as written.
      add_literal(in.substr(start, word->length));
      after_word = false;
      pos = start + word->length;
      continue;
    }
    if (!bytes) {
      // A broken word ends decoding; the rest is kept as it stands.
      add_literal(in.substr(start));
      break;
    }
    if (!literal.empty()) out += raw_header_bytes_to_utf8(literal);
    literal.clear();
    std::string charset = utf8_lossy(word->charset.substr(0, word->charset.find('*')));
    if (!run.empty() && ascii_lower(prepare_label(run.back().charset)) != ascii_lower(prepare_label(charset)))
      end_run();
    run.push_back({std::move(charset), std::move(*bytes)});
    after_word = true;
    pos = start + word->length;
  }
  end_run();
  out += raw_header_bytes_to_utf8(literal);
  return out;
}

std::string decode_charset(std::string_view bytes, std::string_view label) {
  std::string trimmed = prepare_label(label);
  if (auto own = decode_own(bytes, ascii_lower(trimmed))) return std::move(*own);
  std::optional<Encoding> encoding = encoding_for_label(trimmed);
  if (encoding && *encoding != Encoding::replacement) return encoding_decode(bytes, *encoding).text;
  return utf8_lossy(bytes);
}

std::string decode_charset_body(std::string_view bytes, std::string_view label) {
  std::string trimmed = prepare_label(label);
  if (auto own = decode_own(bytes, ascii_lower(trimmed))) return std::move(*own);
  std::optional<Encoding> encoding = encoding_for_label(trimmed);
  if (!encoding || *encoding == Encoding::replacement) return utf8_lossy(bytes);
  if (*encoding == Encoding::utf16le || *encoding == Encoding::utf16be) return encoding_decode(bytes, *encoding).text;
  // A UTF-16 byte-order mark on a body labelled with an 8-bit charset: the
  // label is wrong, and the mark is shown as two unreadable characters.
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
    return std::string(kReplacement) + std::string(kReplacement) +
           encoding_decode_without_bom(bytes.substr(2), *encoding).text;
  }
  return encoding_decode_without_bom(bytes, *encoding).text;
}

std::string decode_iso2022jp(std::string_view bytes) {
  constexpr char kEsc = 0x1B;
  auto escape_length = [](std::string_view s, std::size_t i) -> std::size_t {
    std::size_t j = i + 1;
    while (j < s.size() && in_range(s[j], 0x20, 0x2F)) ++j;
    return j < s.size() && in_range(s[j], 0x30, 0x7E) ? j + 1 - i : 0;
  };

  // Pass 1: of escape sequences in a row only the last counts. Mailers emit
  // such redundant pairs, which the decoder would report as errors.
  std::string clean;
  clean.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = bytes[i] == kEsc ? escape_length(bytes, i) : 0;
    if (len == 0) {
      clean += bytes[i++];
      continue;
    }
    std::size_t next = i + len;
    if (!(next < bytes.size() && bytes[next] == kEsc && escape_length(bytes, next) > 0)) clean.append(bytes, i, len);
    i = next;
  }

  // Pass 2: half-width katakana written as ESC ( I runs or as EUC-style
  // 0x8E pairs are taken out; the text between goes to the converter.
  std::string out;
  out.reserve(clean.size());
  std::string_view s = clean;
  std::size_t segment = 0;
  auto convert_until = [&](std::size_t end) {
    out += encoding_decode(s.substr(segment, end - segment), Encoding::iso_2022_jp).text;
  };
  auto put_katakana = [&](unsigned offset) {
    char32_t cp = 0xFF61 + offset;  // U+FF61-U+FF9F: three UTF-8 bytes
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 3) == "\x1B(I" && i + 3 < s.size() && in_range(s[i + 3], 0x21, 0x5F)) {
      convert_until(i);
      for (i += 3; i < s.size() && in_range(s[i], 0x21, 0x5F); ++i) put_katakana(s[i] - 0x21);
      segment = i;
    } else if (s[i] == '\x8E' && i + 1 < s.size() && in_range(s[i + 1], 0xA1, 0xDF)) {
      convert_until(i);
      put_katakana(static_cast<unsigned char>(s[i + 1]) - 0xA1);
      i += 2;
      segment = i;
    } else {
      ++i;
    }
  }
  convert_until(s.size());
  return out;
}

std::string raw_header_bytes_to_utf8(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  Decoded gb = encoding_decode(bytes, Encoding::gb18030);
  if (!gb.replaced && non_ascii_count(gb.text) > 1) return std::move(gb.text);
  return encoding_decode(bytes, Encoding::windows_1252).text;
}

std::string raw_body_bytes_to_utf8(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  if (looks_like_gbk(bytes)) {
    Decoded gb = encoding_decode(bytes, Encoding::gb18030);
    if (!gb.replaced) return std::move(gb.text);
  }
  return encoding_decode(bytes, Encoding::windows_1252).text;
}

}  // namespace orvane_mime::headers
