/*
 * Pins how quoted-printable and base64 bodies are decoded, first on bare strings and then through
 * the parts of a parsed message. Each decoder runs beside its size function, so a size must equal
 * the length of the text the decoder really gives. Fixed tables cover broken input, and a last
 * test compares the base64 decoder with a simple reference on random text.
 */
#include "mime/transfer_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>

namespace orvane_mime {
namespace {

struct Case {
  std::string in, out;
};

TEST(QuotedPrintable, LenientDecoding) {
  // An "=" that starts neither an escape nor a soft break stays as text, and reading goes on at
  // the very next byte: in "==41" the first "=" is kept and "=41" still becomes "A". The NUL case
  // gives its length, 8, because a plain C string would end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"plain text\r\n", "plain text\r\n"},
      {"caf=C3=A9 =3d =3D", "caf\xC3\xA9 = ="},
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      {"padded= \t\r\nbreak", "paddedbreak"},
      {"ends with a soft break=", "ends with a soft break"},
      {"bad =ZZ =4 =G1 = x", "bad =ZZ =4 =G1 = x"},
      {"short at the end =4", "short at the end =4"},
      {"==41", "=A"},
      {std::string("nul=00byte"), std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qp_decode(c.in), c.out) << c.in;
    EXPECT_EQ(qp_decoded_size(c.in), c.out.size()) << c.in;
  }
}

TEST(BodyBase64, LenientDecoding) {
  const Case cases[] = {
      {"", ""},
      {"SGVsbG8=", "Hello"},
      {"SGVs\r\nbG8", "Hello"},             // line breaks skipped, padding missing
      {"SGV*sbG8", "Hello"},                // an invalid character is skipped
      {"QQ", "A"},                          // two values give one byte
      {"QUI", "AB"},                        // three give two
      {"QUJDR", "ABC"},                     // a single pending value is dropped
      {"QQ==QkM=", "A"},                    // the first "=" ends the data
      {"=SGVsbG8", ""},
      {"////", "\xFF\xFF\xFF"},
      {"QUJD\r\nQU\r\nJD", "ABCABC"},       // a break inside a group
      {"QUJDQU*JDQUJD", "ABCABCABC"},        // an invalid character inside one
      {"QUJDQUJ", "ABCAB"},                  // whole groups, then a short tail
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_base64_decode(c.in), c.out) << c.in;
    EXPECT_EQ(body_base64_decoded_size(c.in), c.out.size()) << c.in;
  }
}

TEST(PartBytes, FollowsTheTransferEncoding) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Transfer-Encoding: base64\n\nSGVs\nbG8=\n"
      "--b\nContent-Transfer-Encoding: quoted-printable\n\nq=3D1=\n"
      "--b\nContent-Transfer-Encoding: 8bit\n\n\xE9t\xE9\n"
      "--b--\n";
  auto m = mime_parse(raw);
  ASSERT_TRUE(m);
  // The multipart container counts as part 0, so the three leaves are parts 1 to 3, hence the i +
  // 1 below.
  ASSERT_EQ(m->parts.size(), 4u);
  const char* want[] = {"Hello", "q=1", "\xE9t\xE9"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(part_bytes(*m, m->parts[i + 1]), want[i]);
    EXPECT_EQ(part_size(*m, m->parts[i + 1]), std::string(want[i]).size());
    EXPECT_FALSE(part_is_empty(*m, m->parts[i + 1]));
  }
}

TEST(PartBytes, EmptinessMatchesTheDecodedSize) {
  // Raw length does not settle emptiness: "Q" holds too few bits for a byte and "==QUJD" ends at
  // its first pad, while "*!QQ" still yields "A".
  const std::string bodies[][2] = {
      {"base64", ""}, {"base64", "\n"}, {"base64", "Q\n"}, {"base64", "==QUJD"}, {"base64", "*!QQ"},
      {"quoted-printable", "=\n"}, {"quoted-printable", "= \r\n="}, {"quoted-printable", "=\nx"},
      {"quoted-printable", "=41"}, {"7bit", ""}, {"7bit", "\n"},
  };
  for (const auto& [encoding, body] : bodies) {
    std::string raw = "Content-Transfer-Encoding: " + encoding + "\n\n" + body;
    auto m = mime_parse(raw);
    ASSERT_TRUE(m);
    EXPECT_EQ(part_is_empty(*m, m->parts[0]), part_size(*m, m->parts[0]) == 0) << encoding << " " << body;
  }
}

TEST(PartBytes, OffsetsOutsideTheMessageGiveNothing) {
  // The header block is empty, so the body "0123" lies at offsets 1 to 5; an end of 99 must give
  // nothing, not a clamped "0123".
  const std::string raw = "\n0123";
  auto m = mime_parse(raw);
  ASSERT_TRUE(m);
  MimePart part = m->parts[0];
  part.body_end = 99;
  EXPECT_EQ(part_bytes(*m, part), "");
  part.body_start = 4;
  part.body_end = 2;
  EXPECT_EQ(part_size(*m, part), 0u);
}

// Decoding a group of four at a time gives what decoding one character at a
// time gives, wherever breaks, stray bytes and pads fall in the text.
TEST(BodyBase64, GroupsDecodeAsSingleCharactersDo) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto one_at_a_time = [&alphabet](std::string_view in) {
    std::string out;
    std::uint32_t acc = 0;
    int pending = 0;
    for (char c : in) {
      if (c == '=') break;
      const std::size_t v = alphabet.find(c);
      if (v == std::string::npos) continue;
      // Each character adds six bits; acc is cleared after four, so it never holds more than 24.
      acc = acc << 6 | std::uint32_t(v);
      if (++pending == 4) {
        out += {char(acc >> 16), char(acc >> 8), char(acc)};
        acc = 0;
        pending = 0;
      }
    }
    // Two values hold 12 bits, of which the low four are dropped: "QQ" is 16 and 16, acc is 1040,
    // and 1040 >> 4 is 65, "A". A single pending value has only six bits and gives nothing.
    if (pending == 2) out += char(acc >> 4);
    if (pending == 3) out += {char(acc >> 10), char(acc >> 2)};
    return out;
  };
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(67);
  const std::string others = "\r\n \t*-_\x80\xff=";
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    const int length = int(rng() % 200);
    for (int i = 0; i < length; ++i) {
      in += rng() % 16 ? alphabet[rng() % alphabet.size()] : others[rng() % others.size()];
    }
    EXPECT_EQ(body_base64_decode(in), one_at_a_time(in)) << in;
    EXPECT_EQ(body_base64_decoded_size(in), one_at_a_time(in).size()) << in;
  }
}

}  // namespace
}  // namespace orvane_mime
