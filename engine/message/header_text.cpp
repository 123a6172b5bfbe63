/*
 * Turns header text into UTF-8 by decoding RFC 2047 encoded words and guessing a charset for raw
 * 8-bit bytes. decode_rfc2047 scans left to right; the bytes of each decoded word wait in a
 * WordRun until other text, a change of charset or the end forces their conversion. The run must
 * be flushed before other text is appended, or the output loses its order.
 * raw_header_bytes_to_utf8 takes over when there are no words or the assembled result is not valid
 * UTF-8.
 */
#include "message/header_text.h"

#include <array>
#include <cctype>
#include <cstdint>

#include "message/charset.h"
#include "store/base/text.h"
#include "store/base/utf8.h"

namespace orvane {

namespace {

constexpr size_t npos = std::string::npos;

// Values of the base64 alphabet, -1 for every other byte.
const std::array<int8_t, 256>& base64_values() {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table;
}

// Base64 that never fails: bytes outside the alphabet are skipped, "=" ends
// the text and left-over bits are dropped.
std::string b_decode(const std::string& text) {
  const auto& values = base64_values();
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int pending = 0;
  for (unsigned char c : text) {
    if (c == '=') break;
    int v = values[c];
    if (v < 0) continue;
    // At most 12 bits are pending, so bits already written may shift off the top. For "TWE", 19
    // and 22 give 1238, and 1238 >> 4 is 77, 'M'; four bits stay for the next byte.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>((bits >> pending) & 0xFF);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An "=" without two hex digits after it stays as written; "a_=3D" gives "a =".
std::string q_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool all_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == npos; }

// Decoded words waiting for their conversion: adjacent words of one charset
// are converted as one run.
struct WordRun {
  std::string charset;
  std::string bytes;
  bool open = false;

  void flush(std::string& out) {
    if (open) out += charset_to_utf8(bytes, charset);
    bytes.clear();
    open = false;
  }

  // Bytes are joined before conversion because a character may be split between words: E4 BD in
  // one utf-8 word and A0 in the next convert only together. Labels compare without case.
  void add(std::string& out, const std::string& word_charset, const std::string& word_bytes) {
    if (open && ascii_lower(word_charset) != ascii_lower(charset)) flush(out);
    charset = word_charset;
    bytes += word_bytes;
    open = true;
  }
};

}  // namespace

std::string decode_rfc2047(const std::string& in) {
  if (in.size() < 2 || in.find("=?") == npos) return raw_header_bytes_to_utf8(in);
  std::string out;
  WordRun run;
  bool after_word = false;
  size_t pos = 0;
  while (true) {
    size_t start = in.size() - pos < 2 ? npos : in.find("=?", pos);
    if (start == npos) {
      run.flush(out);
      out.append(in, pos, npos);
      break;
    }
    std::string gap = in.substr(pos, start - pos);
    // Blanks between two decoded words are dropped and leave the run open; any other gap closes
    // it.
    if (!gap.empty() && !(after_word && all_blank(gap))) {
      run.flush(out);
      out += gap;
    }

    size_t charset_end = in.find('?', start + 2);
    size_t encoding_end = charset_end == npos ? npos : in.find('?', charset_end + 1);
    // The search starts past the "?" that ends the encoding; otherwise a Q text opening with "=41"
    // would form "?=" with it and end the word at once.
    size_t text_end = encoding_end == npos || in.size() - encoding_end - 1 < 2
                          ? npos
                          : in.find("?=", encoding_end + 1);
    if (text_end == npos) {
      // A broken word ends decoding; the rest is kept as it stands.
      run.flush(out);
      out.append(in, start, npos);
      break;
    }
    size_t word_end = text_end + 2;
    std::string encoding = in.substr(charset_end + 1, encoding_end - charset_end - 1);
    char letter = encoding.size() == 1 ? encoding[0] : '\0';
    if (letter != 'B' && letter != 'b' && letter != 'Q' && letter != 'q') {
      // An encoding we do not know: the word stays as written.
      run.flush(out);
      out.append(in, start, word_end - start);
      after_word = false;
      pos = word_end;
      continue;
    }
    std::string charset = in.substr(start + 2, charset_end - start - 2);
    charset = charset.substr(0, charset.find('*'));  // drops an RFC 2231 language
    std::string text = in.substr(encoding_end + 1, text_end - encoding_end - 1);
    run.add(out, charset, letter == 'B' || letter == 'b' ? b_decode(text) : q_decode(text));
    after_word = true;
    pos = word_end;
  }
  if (utf8_valid_strict(out)) return out;
  return raw_header_bytes_to_utf8(out);
}

std::string raw_header_bytes_to_utf8(const std::string& bytes) {
  if (utf8_valid_strict(bytes)) return bytes;
  bool ok = false;
  std::string gb = gb18030_to_utf8(bytes, true, ok);
  if (ok && utf8_valid_strict(gb)) {
    // Counts characters, since only UTF-8 lead bytes reach C0. One is too little evidence for
    // GB18030: the windows-1252 bytes of "Müller" hold FC 6C, which also reads as a single
    // two-byte character.
    size_t non_ascii = 0;
    for (unsigned char c : gb) non_ascii += c >= 0xC0;
    if (non_ascii > 1) return gb;
  }
  return charset_to_utf8(bytes, "windows-1252");
}

}  // namespace orvane
