/*
 * Checks sha256_hex against published digests, and hex_lower, which writes raw bytes as text, on
 * its own.
 */
#include "transport/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(Sha256, Sha256HexIsTheStandardDigestInLowerCase) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Two blocks: the padding crosses into a second 64-byte block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 0x00 and 0x0f show that leading zeros are kept: four bytes give eight digits.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa5ff");
}

}  // namespace
}  // namespace orvane
