/*
 * Checks that each minted token is 69 characters long, the five-character marker and then 64
 * lowercase hex digits, and that two differ.
 */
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

}  // namespace
}  // namespace orvane
