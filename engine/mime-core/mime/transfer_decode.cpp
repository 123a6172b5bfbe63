/*
 * Gives a part's body as decoded bytes, or only their number, by the part's transfer encoding. The
 * part functions first check the body's offsets against the message, then choose a decoder.
 * Quoted-printable has one loop for decoding and sizing, while base64 is sized by counting
 * alphabet characters, so body_base64_decode and the counters must keep the same rules. Malformed
 * input is not refused: broken escapes stay as written and characters outside the base64 alphabet
 * are skipped.
 */
#include "mime/transfer_decode.h"

#include <array>
#include <cstdint>

namespace orvane_mime {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The decoders write through a sink so that sizing shares the decoding rules
// without building the bytes; a counter may stop the decoding early.
struct Appender {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void put(std::string_view run) { out.append(run); }
  bool full() const { return false; }
};
struct Counter {
  std::size_t n = 0;
  std::size_t enough = SIZE_MAX;
  void put(char) { ++n; }
  void put(std::string_view run) { n += run.size(); }
  bool full() const { return n >= enough; }
};

// Copies the run up to each "=", then reads the escape there. On every continue i rests on the
// last byte used, as the loop itself adds one: "=41" gives the byte 0x41 and moves i by 2.
template <class Sink>
void qp_run(std::string_view in, Sink& sink) {
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n && !sink.full(); ++i) {
    std::size_t eq = in.find('=', i);
    if (eq == std::string_view::npos) {
      sink.put(in.substr(i));
      return;
    }
    sink.put(in.substr(i, eq - i));
    i = eq;
    int hi = i + 1 < n ? hex_value(in[i + 1]) : -1;
    int lo = i + 2 < n ? hex_value(in[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      sink.put(char(hi << 4 | lo));
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && (in[j] == ' ' || in[j] == '\t')) ++j;
    if (j == n) return;  // soft break whose line break went to the delimiter
    if (in[j] == '\n' || in[j] == '\r') {
      i = (in[j] == '\r' && j + 1 < n && in[j + 1] == '\n') ? j + 1 : j;
      continue;
    }
    // Neither an escape nor a soft break: only the "=" is written, and the next round copies what
    // follows, so "=4G" stays "=4G".
    sink.put('=');
  }
}

constexpr std::array<std::int8_t, 256> kBase64 = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
  return t;
}();

// Alphabet characters in the bytes. Written without a table lookup or an
// early exit, counting blocks of 255 bytes in one byte, so that the compiler
// vectorises it: sizing a large attachment is one quick pass.
std::size_t alphabet_count(std::string_view in) {
  std::size_t count = 0;
  while (!in.empty()) {
    std::size_t n = in.size() < 255 ? in.size() : 255;
    std::uint8_t block = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(in[i]);
      // Setting bit 0x20 folds upper case onto lower; anything below "a" wraps to a large unsigned
      // value and fails the one comparison.
      bool letter = static_cast<unsigned char>((c | 0x20) - 'a') < 26;
      bool digit = static_cast<unsigned char>(c - '0') < 10;
      block = std::uint8_t(block + (letter | digit | (c == '+') | (c == '/')));
    }
    count += block;
    in.remove_prefix(n);
  }
  return count;
}

// Alphabet characters before the first "=", counted up to enough.
std::size_t base64_values(std::string_view in, std::size_t enough) {
  // SIZE_MAX asks for the full count and takes the fast way; both ways must accept the same
  // characters.
  if (enough == SIZE_MAX) return alphabet_count(in.substr(0, in.find('=')));
  std::size_t values = 0;
  for (char c : in) {
    if (c == '=' || values >= enough) break;
    values += kBase64[static_cast<unsigned char>(c)] >= 0;
  }
  return values;
}

}  // namespace

std::string qp_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  Appender sink{out};
  qp_run(in, sink);
  return out;
}

std::size_t qp_decoded_size(std::string_view in) {
  Counter sink;
  qp_run(in, sink);
  return sink.n;
}

std::string body_base64_decode(std::string_view in) {
  in = in.substr(0, in.find('='));  // the first pad ends the data
  // Upper bound on the output: whole groups give three bytes each and the rest at most two. Seven
  // characters give 1 * 3 + 2 = 5, which is exact when all are in the alphabet.
  std::string out(in.size() / 4 * 3 + 2, '\0');
  char* const start = out.data();
  char* at = start;
  auto value = [&in](std::size_t i) { return kBase64[static_cast<unsigned char>(in[i])]; };
  auto put_three = [&at](std::uint32_t group) {
    at[0] = char(group >> 16);
    at[1] = char(group >> 8);
    at[2] = char(group);
    at += 3;
  };
  std::uint32_t acc = 0;
  int pending = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    // Whole groups of four alphabet characters, which are nearly all of an
    // encoded line, three bytes at a time; the rest one character at a time.
    while (pending == 0 && i + 4 <= in.size()) {
      const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
      // One -1 makes the whole OR negative. Nothing is consumed then, and the code below takes the
      // characters singly until a group is complete again.
      if ((a | b | c | d) < 0) break;
      // "TWFu" has the values 19, 22, 5 and 46, which join to 0x4D616E, the bytes of "Man".
      put_three(std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 |
                std::uint32_t(d));
      i += 4;
    }
    if (i >= in.size()) break;
    const int v = value(i++);
    if (v < 0) continue;
    acc = acc << 6 | std::uint32_t(v);
    if (++pending == 4) {
      put_three(acc);
      acc = 0;
      pending = 0;
    }
  }
  // Two values left over hold 12 bits, one byte and 4 spare; three hold 18, two bytes and 2 spare.
  // A single one has too few bits for a byte and is dropped.
  if (pending == 2) *at++ = char(acc >> 4);
  if (pending == 3) {
    at[0] = char(acc >> 10);
    at[1] = char(acc >> 2);
    at += 2;
  }
  out.resize(static_cast<std::size_t>(at - start));
  return out;
}

std::size_t body_base64_decoded_size(std::string_view in) {
  std::size_t values = base64_values(in, SIZE_MAX);
  // Same remainder rule as the decoder: 7 values give 3 + 2 = 5 bytes, 5 values give 3.
  std::size_t tail = values % 4;
  return values / 4 * 3 + (tail > 1 ? tail - 1 : 0);
}

namespace {

std::string_view body_of(const MimeMessage& msg, const MimePart& part) {
  // Offsets that don't fit the message give an empty body; without this check substr could throw.
  if (part.body_end < part.body_start || part.body_end > msg.raw.size()) return {};
  return msg.raw.substr(part.body_start, part.body_end - part.body_start);
}

}  // namespace

std::string_view part_raw_body(const MimeMessage& msg, const MimePart& part) {
  return body_of(msg, part);
}

std::string part_bytes(const MimeMessage& msg, const MimePart& part) {
  std::string_view body = body_of(msg, part);
  switch (part.encoding) {
    case TransferEncoding::base64: return body_base64_decode(body);
    case TransferEncoding::quoted_printable: return qp_decode(body);
    case TransferEncoding::identity: break;
  }
  return std::string(body);
}

bool part_is_empty(const MimeMessage& msg, const MimePart& part) {
  std::string_view body = body_of(msg, part);
  switch (part.encoding) {
    // Two values make the first byte, so counting stops there.
    case TransferEncoding::base64: return base64_values(body, 2) < 2;
    case TransferEncoding::quoted_printable: {
      // Stops once a byte is decoded; a body of soft breaks alone still counts as empty.
      Counter sink{0, 1};
      qp_run(body, sink);
      return sink.n == 0;
    }
    case TransferEncoding::identity: break;
  }
  return body.empty();
}

// Equals the size of what part_bytes returns, without building the bytes.
std::size_t part_size(const MimeMessage& msg, const MimePart& part) {
  std::string_view body = body_of(msg, part);
  switch (part.encoding) {
    case TransferEncoding::base64: return body_base64_decoded_size(body);
    case TransferEncoding::quoted_printable: return qp_decoded_size(body);
    case TransferEncoding::identity: break;
  }
  return body.size();
}

}  // namespace orvane_mime
