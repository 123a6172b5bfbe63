#include "store/base/text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvane {

std::string trim(const std::string& s) {
  static const char kBlanks[] = " \t\n\r";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool is_ascii_ws(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::string trim_ascii_ws(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && is_ascii_ws(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_ascii_ws(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string base64_encode(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

bool base64_well_formed(const std::string& s) {
  size_t digits = 0, padding = 0;
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!digit || padding > 0) return false;  // nothing follows the padding
    ++digits;
  }
  return padding <= 2 && (digits + padding) % 4 == 0;
}

std::string encode_word(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return "=?UTF-8?B?" + base64_encode(text) + "?=";
  }
  return text;
}

std::string collapse_ws(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (unsigned char c : s) {
    if (is_ascii_ws(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += static_cast<char>(c);
  }
  return out;
}

bool has_control_byte(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool breaks_a_line(const std::string& s) {
  if (has_control_byte(s)) return true;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    if (lead != 0xE2 || next != 0x80 || i + 2 >= s.size()) continue;
    const auto last = static_cast<unsigned char>(s[i + 2]);
    if (last == 0xA8 || last == 0xA9) return true;
  }
  return false;
}

namespace {

// The length of the UTF-8 character at s[i] when it is a mark that
// reorders the text around it (the bidirectional marks, embeddings,
// overrides and isolates: U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069), else 0.
size_t reordering_mark_at(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char lead = at(i), next = at(i + 1), last = at(i + 2);
  if (lead == 0xD8 && next == 0x9C) return 2;  // U+061C
  if (lead != 0xE2) return 0;
  if (next == 0x80 && (last == 0x8E || last == 0x8F)) return 3;  // U+200E, U+200F
  if (next == 0x80 && last >= 0xAA && last <= 0xAE) return 3;    // U+202A..U+202E
  if (next == 0x81 && last >= 0xA6 && last <= 0xA9) return 3;    // U+2066..U+2069
  return 0;
}

// The length of the UTF-8 character at s[i] when a one-line text must not
// show it: a C1 control (NEL among them), a line or paragraph separator, or
// a reordering mark, by which a server's words could pass for more than
// they are. 0 for any other byte.
size_t unshown_at(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char lead = at(i), next = at(i + 1), last = at(i + 2);
  if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return 2;         // U+0080..U+009F
  if (lead == 0xE2 && next == 0x80 && (last == 0xA8 || last == 0xA9)) return 3;  // U+2028, U+2029
  return reordering_mark_at(s, i);
}

// The length of the UTF-8 character at s[i] when has_hidden_mark counts
// it (a reordering mark, or a zero-width character: U+200B to U+200D,
// U+2060, U+FEFF), else 0.
size_t hidden_mark_at(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char lead = at(i), next = at(i + 1), last = at(i + 2);
  if (lead == 0xEF && next == 0xBB && last == 0xBF) return 3;                 // U+FEFF
  if (lead == 0xE2 && next == 0x80 && last >= 0x8B && last <= 0x8D) return 3;  // U+200B..U+200D
  if (lead == 0xE2 && next == 0x81 && last == 0xA0) return 3;                  // U+2060
  return reordering_mark_at(s, i);
}

}  // namespace

bool has_hidden_mark(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (hidden_mark_at(s, i) != 0) return true;
  }
  return false;
}

std::string hidden_marks_shown(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = hidden_mark_at(s, i)) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      i += n;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::string masked(std::string text, std::vector<std::string> hidden) {
  std::sort(hidden.begin(), hidden.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& h : hidden) {
    if (h.empty()) continue;
    for (size_t at = text.find(h); at != std::string::npos; at = text.find(h, at + 3))
      text.replace(at, h.size(), "***");
  }
  return text;
}

std::string printable_line(const std::string& s) {
  const std::string line = collapse_ws(s);
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (size_t n = unshown_at(line, i)) {
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(line[i++]);
    if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
  }
  return out;
}

std::string printable_line(const std::string& s, const std::vector<std::string>& hidden) {
  // Masked before and after it is put on one line: a secret the line's
  // repairs would change still goes.
  std::vector<std::string> forms = hidden;
  for (const std::string& h : hidden) forms.push_back(printable_line(h));
  return masked(printable_line(masked(s, forms)), forms);
}

std::string with_server_reply(const std::string& what, const std::string& host,
                              const std::string& reply, const std::vector<std::string>& hidden) {
  constexpr size_t kMaxReply = 300;
  // Masked before it is cut, which could leave part of a secret.
  std::string shown = printable_line(reply, hidden);
  if (shown.size() > kMaxReply) {
    size_t cut = kMaxReply;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "...";
  }
  if (shown.empty()) return what + " (" + host + ")";
  return what + " (" + host + " answered: " + shown + ")";
}

}  // namespace orvane
