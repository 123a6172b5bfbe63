/*
 * Checks both id makers for prefix, dash and lowercase hex digits, for uniqueness across threads,
 * and make_row_id for a leading time part that never sorts backwards.
 */
#include "store/base/ids.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvane {
namespace {

TEST(MakeId, FormAndLengths) {
  int full = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string id = make_id("op");
    ASSERT_EQ(id.rfind("op-", 0), 0u) << id;
    std::string hex = id.substr(3);
    ASSERT_GE(hex.size(), 2u) << id;
    ASSERT_LE(hex.size(), 32u) << id;
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    if (id.size() == 3 + 32) ++full;
  }
  // Seven in eight of 2000 is about 1750, so the bounds leave wide room for chance yet still
  // require some shorter ids.
  EXPECT_GT(full, 1500);  // about one id in eight is shorter
  EXPECT_LT(full, 2000);
  EXPECT_EQ(make_id("").front(), '-');
}

TEST(MakeRowId, FormAndCreationOrder) {
  std::string before = make_row_id("msg");
  for (int i = 0; i < 2000; ++i) {
    std::string id = make_row_id("msg");
    ASSERT_EQ(id.rfind("msg-", 0), 0u) << id;
    std::string hex = id.substr(4);
    ASSERT_EQ(hex.size(), 32u) << id;
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Made later, the time digits never sort first.
    ASSERT_LE(before.substr(4, 16), hex.substr(0, 16)) << before << " then " << id;
    before = id;
  }
}

TEST(MakeId, DistinctAcrossThreads) {
  std::set<std::string> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Ids are collected without the lock and merged under it at the end, so the threads really
      // make them concurrently.
      std::vector<std::string> mine;
      for (int i = 0; i < 2500; ++i) {
        mine.push_back(make_id("msg"));
        mine.push_back(make_row_id("msg"));
      }
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // 2500 rounds of two ids make 5000 per thread; a single repeat would leave the set short of
  // 40000.
  EXPECT_EQ(seen.size(), 8u * 5000u);
}

}  // namespace
}  // namespace orvane
