#include "store/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// A commit that takes the log past its threshold is copied into the file
// by the checkpoint thread, while the writer goes on: the file holds it
// before the store closes.
TEST(WalCheckpoints, TheThreadCopiesTheLogIntoTheFile) {
  TempDir dir;
  const std::string path = dir.file("engine.db");
  Store store(path);
  std::string err;
  ASSERT_TRUE(store.exec("CREATE TABLE filler(b BLOB)", err)) << err;
  ASSERT_TRUE(store.exec("INSERT INTO filler VALUES(randomblob(6 << 20))", err)) << err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::file_size(path) < (std::uintmax_t{6} << 20) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(std::filesystem::file_size(path), std::uintmax_t{6} << 20);
}

// A writer that never pauses keeps ahead of the checkpoints on their own
// thread; the log must still start again from its beginning now and then
// instead of growing with everything ever written.
TEST(WalCheckpoints, TheLogStaysBoundedUnderWritesThatNeverPause) {
  TempDir dir;
  const std::string path = dir.file("engine.db");
  constexpr int kWrites = 96;  // 1 MiB each
  {
    Store store(path);
    std::string err;
    ASSERT_TRUE(store.exec("CREATE TABLE filler(b BLOB)", err)) << err;
    std::uintmax_t largest = 0;
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(store.exec("INSERT INTO filler VALUES(randomblob(1048576))", err)) << err;
      largest = std::max(largest, std::filesystem::file_size(path + "-wal"));
    }
    EXPECT_LT(largest, std::uintmax_t{64} << 20);
  }
  // Everything written reached the file, and the log went with the store.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  Store reopened(path);
  Statement st(reopened.db, "SELECT COUNT(*), SUM(length(b)) FROM filler");
  ASSERT_TRUE(st.next_row());
  EXPECT_EQ(st.int64(0), kWrites);
  EXPECT_EQ(st.int64(1), int64_t{kWrites} << 20);
}

}  // namespace
}  // namespace orvane
