/*
 * Checks how send limits and on/off flags are read back from text in the store's agent metadata:
 * the text is written under a key, then read through the policy functions. A cap belongs to one
 * agent, the window to all.
 */
#include "agent/agent_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

class PolicyTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(store.store_error, ""); }

  // Declared before the store, so the directory outlives the database file opened in it.
  TempDir dir;
  Store store{dir.file("engine.db")};
};

// Out-of-range numbers are clamped, to 0..10000 for the cap and 0..600 for the window: "601" gives
// 601 and 600. Text without leading digits, or beyond 32 bits, gives the defaults 10 and 30.
TEST_F(PolicyTest, CapAndWindowReadStoredTextsWithinTheirRanges) {
  // nullopt: the key is not stored.
  const struct {
    std::optional<std::string> stored;
    int cap;
    int window;
  } cases[] = {
      {std::nullopt, 10, 30},
      {"0", 0, 0},
      {"-7", 0, 0},
      {"20000", 10000, 600},
      {"601", 601, 600},
      {" 45x", 45, 45},
      {"+12", 12, 12},
      {"abc", 10, 30},
      {"", 10, 30},
      {"2147483647", 10000, 600},
      {"2147483648", 10, 30},
      {"-2147483649", 10, 30},
      {"99999999999999999999999", 10, 30},
      {"1e300", 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh agent per case keeps an earlier cap from being read.
    std::string agent = "agt-" + std::to_string(++n);
    if (c.stored) {
      ASSERT_TRUE(store.agent_meta_set(send_meta_key(agent, kSendCapName), *c.stored));
      ASSERT_TRUE(store.agent_meta_set(kSendWindowKey, *c.stored));
    }
    // The window key is global: the absent case comes first, before any is stored.
    EXPECT_EQ(send_cap_of(store, agent), c.cap) << (c.stored ? *c.stored : "absent");
    EXPECT_EQ(send_window_sec(store), c.window) << (c.stored ? *c.stored : "absent");
  }
}

TEST_F(PolicyTest, PerAgentKeysAndFlags) {
  EXPECT_EQ(send_meta_key("agt-1f", "send_strict"), "send_strict:agt-1f");
  const struct {
    const char* stored;
    // Only the exact text "1" turns a flag on; even a space beside it reads as off.
    bool strict;
  } cases[] = {{"1", true}, {"0", false}, {"true", false}, {"yes", false}, {" 1", false},
               {"1 ", false}};
  for (const auto& c : cases) {
    store.agent_meta_set(send_meta_key("agt-1", kSendStrictName), c.stored);
    EXPECT_EQ(meta_flag(store, send_meta_key("agt-1", kSendStrictName)), c.strict) << c.stored;
  }
  // A flag never stored is off.
  EXPECT_FALSE(meta_flag(store, send_meta_key("agt-2", kSendStrictName)));
}

}  // namespace
}  // namespace orvane
