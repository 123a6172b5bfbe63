/*
 * Checks that run_spread calls its function once for each index, and on the calling thread when
 * given one thread.
 */
#include "store/base/run_spread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace orvane {
namespace {

TEST(RunSpread, CallsEveryIndexOnceWhateverTheThreadCount) {
  for (size_t n : {0u, 1u, 7u, 1000u}) {
    for (size_t threads : {0u, 1u, 3u, 16u}) {
      // One slot more than n keeps the array non-empty for n = 0; the final () zeroes the
      // counters.
      std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[n + 1]());
      run_spread(n, threads, [&](size_t i) { ++calls[i]; });
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(calls[i], 1) << "n=" << n << " threads=" << threads << " i=" << i;
      }
    }
  }
}

TEST(RunSpread, OneThreadIsTheCallersOwn) {
  const std::thread::id caller = std::this_thread::get_id();
  int elsewhere = 0;
  run_spread(50, 1, [&](size_t) { elsewhere += std::this_thread::get_id() != caller; });
  EXPECT_EQ(elsewhere, 0);
}

}  // namespace
}  // namespace orvane
