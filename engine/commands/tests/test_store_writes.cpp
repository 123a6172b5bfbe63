// Store writes a command makes as one.

#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/store_writes.h"
#include "store/sql.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// A write that throws halfway leaves nothing of itself and the store free
// for the next one: a transaction left open would hold every other thread.
TEST(WriteTogether, AWriteThatThrowsIsRolledBackAndFreesTheStore) {
  TempDir dir;
  Store store(dir.file("engine.db"));
  std::string err;
  ASSERT_TRUE(store.exec("CREATE TABLE t(v TEXT)", err)) << err;

  EXPECT_THROW(write_together(store,
                              [&] {
                                store.exec("INSERT INTO t VALUES ('half')", err);
                                throw std::runtime_error("cut");
                                return true;
                              }),
               std::runtime_error);
  EXPECT_TRUE(write_together(store, [&] { return store.exec("INSERT INTO t VALUES ('next')", err); }))
      << err;
  Statement st(store.db, "SELECT group_concat(v) FROM t");
  ASSERT_TRUE(st.next_row());
  EXPECT_EQ(st.text(0), "next");
}

}  // namespace
}  // namespace orvane
