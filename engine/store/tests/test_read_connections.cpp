#include "store/read_connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Idle connections are closed, with their caches, once idle for longer than
// asked, the longest idle first; the connections given back later stay.
TEST(ReadConnections, OnlyConnectionsIdleLongerThanAskedAreClosed) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  Store store(path);  // makes the file and its tables
  ReadConnections readers;
  readers.set_file(path);
  {
    std::optional<ReadConnections::Lease> first(readers.take());
    ReadConnections::Lease second = readers.take();
    ASSERT_NE(first->db(), nullptr);
    ASSERT_NE(second.db(), nullptr);
    first.reset();  // given back 50 ms before the second
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(readers.close_idle_for(1h));
  EXPECT_TRUE(readers.close_idle_for(25ms));  // the first only
  EXPECT_TRUE(readers.close_idle_for(0s));    // the second
  EXPECT_FALSE(readers.close_idle_for(0s));

  // A read after them opens a connection again.
  ReadConnections::Lease again = readers.take();
  EXPECT_NE(again.db(), nullptr);
}

}  // namespace
}  // namespace orvane
