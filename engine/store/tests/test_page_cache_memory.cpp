// SQLite's page-sized blocks come from the store's chunks once a store has
// been opened: each test opens one first, so SQLite is set up that way
// before anything else in the process uses it.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// The size SQLite's page cache asks for a 4 KiB page.
constexpr int kCacheBlockRequest = 4360;

void fill(void* p, int n, unsigned char seed) {
  auto* c = static_cast<unsigned char*>(p);
  for (int i = 0; i < n; ++i) c[i] = static_cast<unsigned char>(seed + i);
}

bool holds(const void* p, int n, unsigned char seed) {
  const auto* c = static_cast<const unsigned char*>(p);
  for (int i = 0; i < n; ++i)
    if (c[i] != static_cast<unsigned char>(seed + i)) return false;
  return true;
}

TEST(PageCacheMemory, BlocksAreReusedAndKeepTheirBytesWhenTheyGrowOrShrink) {
  Store store(":memory:");
  ASSERT_TRUE(store.store_error.empty()) << store.store_error;

  void* block = sqlite3_malloc(kCacheBlockRequest);
  ASSERT_NE(block, nullptr);
  const int block_size = sqlite3_msize(block);
  // A whole block, not the C library's rounding of the request.
  EXPECT_GT(block_size, kCacheBlockRequest + 64);
  fill(block, block_size, 7);

  // Within the block: the same memory.
  EXPECT_EQ(sqlite3_realloc(block, block_size), block);
  // Past it: moved to the C library with every byte.
  void* grown = sqlite3_realloc(block, 3 * block_size);
  ASSERT_NE(grown, nullptr);
  EXPECT_GE(sqlite3_msize(grown), 3 * block_size);
  EXPECT_TRUE(holds(grown, block_size, 7));
  // Freed by the move, the block is the next one handed out.
  void* again = sqlite3_malloc(kCacheBlockRequest);
  EXPECT_EQ(again, block);
  // Back down to a block's size from the C library's memory.
  void* shrunk = sqlite3_realloc(grown, kCacheBlockRequest);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_TRUE(holds(shrunk, kCacheBlockRequest, 7));
  sqlite3_free(shrunk);
  sqlite3_free(again);

  // Other sizes are the C library's as before.
  for (int n : {1, 100, 4096, 8192, 1 << 20}) {
    void* p = sqlite3_malloc(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_GE(sqlite3_msize(p), n);
    fill(p, n, 3);
    EXPECT_TRUE(holds(p, n, 3)) << n;
    sqlite3_free(p);
  }
}

// Threads taking and giving back blocks at once never get one another's:
// each block keeps the bytes its thread wrote until that thread frees it.
TEST(PageCacheMemory, ThreadsNeverShareABlock) {
  Store store(":memory:");
  ASSERT_TRUE(store.store_error.empty()) << store.store_error;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  constexpr int kHeld = 50;
  std::vector<int> damaged(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &damaged] {
      const auto seed = static_cast<unsigned char>(t * 37);
      for (int round = 0; round < kRounds; ++round) {
        std::vector<void*> held;
        for (int i = 0; i < kHeld; ++i) {
          void* p = sqlite3_malloc(kCacheBlockRequest);
          if (!p) continue;
          fill(p, kCacheBlockRequest, seed);
          held.push_back(p);
        }
        for (void* p : held) {
          if (!holds(p, kCacheBlockRequest, seed)) ++damaged[t];
          sqlite3_free(p);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(damaged[t], 0) << "thread " << t;
}

// A store file written through the blocks reads back whole: far more pages
// than one chunk holds, through the writer's cache and a second connection.
TEST(PageCacheMemory, AStoreWrittenThroughTheBlocksReadsBackWhole) {
  TempDir dir;
  Store store(dir.file("store.db"));
  ASSERT_TRUE(store.store_error.empty()) << store.store_error;
  std::string err;
  ASSERT_TRUE(store.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)", err)) << err;
  ASSERT_TRUE(store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                         "WHERE i<4000) INSERT INTO t SELECT i, hex(zeroblob(1500))||i FROM n",
                         err))
      << err;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("store.db").c_str(), &other), SQLITE_OK);
  {
    Statement count(other, "SELECT COUNT(*) FROM t WHERE v=hex(zeroblob(1500))||k");
    ASSERT_TRUE(count.next_row());
    EXPECT_EQ(count.int64(0), 4000);
    Statement check(other, "PRAGMA integrity_check");
    ASSERT_TRUE(check.next_row());
    EXPECT_EQ(check.text(0), "ok");
  }
  sqlite3_close(other);
}

}  // namespace
}  // namespace orvane
