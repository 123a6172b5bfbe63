#include "agent/agent_token.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(AgentToken, MarkerAndSixtyFourHexDigitsFreshEachTime) {
  std::string a, b;
  mint_token(a);
  mint_token(b);
  EXPECT_NE(a, b);
  for (const std::string& t : {a, b}) {
    ASSERT_EQ(t.size(), 69u) << t;
    EXPECT_EQ(t.substr(0, 5), "orva.");
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef", 5), std::string::npos) << t;
  }
}

TEST(AgentToken, Sha256HexIsTheStandardDigestInLowerCase) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Two blocks: the padding crosses into a second 64-byte block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace orvane
