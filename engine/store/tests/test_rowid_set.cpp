/*
 * Tests a set of 64-bit rowids, first through its own methods and then from SQL. There a statement
 * receives the set as a bound pointer, and one function adds rowids to it while another asks for
 * them. The set belongs to the test and outlives the statements that use it.
 */
#include "store/rowid_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "store/sql.h"

namespace orvane {
namespace {

TEST(RowidSet, HoldsEachRowidOnceWhereverItLies) {
  // Small and large rowids, in no order, some twice: the bitmap grows to
  // the largest small one and the rest stand in their list.
  const std::vector<int64_t> added = {5,  1,           64,          63,       (int64_t{1} << 27) - 1,
                                      -3, int64_t{1} << 27, INT64_MAX, 5,        int64_t{1} << 40,
                                      64, -3};
  RowidSet set;
  for (int64_t rowid : added) set.add(rowid);
  // Twelve values go in, and 5, 64 and -3 each come twice, which leaves nine.
  EXPECT_EQ(set.size(), 9);
  for (int64_t rowid : added) EXPECT_TRUE(set.has(rowid)) << rowid;
  // Chiefly neighbours of added values, such as 62 and 65 around 63 and 64, so a bit set one place
  // off would show.
  for (int64_t rowid : {int64_t{0}, int64_t{2}, int64_t{62}, int64_t{65}, int64_t{1} << 26,
                        (int64_t{1} << 27) + 1, int64_t{-1}, INT64_MIN}) {
    EXPECT_FALSE(set.has(rowid)) << rowid;
  }
  set.clear();
  EXPECT_EQ(set.size(), 0);
  EXPECT_FALSE(set.has(5));
  EXPECT_FALSE(set.has(INT64_MAX));
}

TEST(RowidSet, StatementsFillAndTestTheBoundSet) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_TRUE(register_rowid_set_functions(db));
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE t(v INTEGER);"
                         "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<100) "
                         "INSERT INTO t(rowid,v) SELECT i, i%3 FROM k",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  RowidSet set;
  {
    Statement fill(db, "SELECT COUNT(*) FROM t WHERE v=0 AND rowid_set_add(rowid, ?)");
    fill.bind_pointer(1, &set, kRowidSetPointer);
    ASSERT_TRUE(fill.next_row());
    // v is i%3, so v=0 picks the multiples of 3 up to 100, which are 33. The size check below
    // shows that no other row was added on the way.
    EXPECT_EQ(fill.int64(0), 33);
  }
  EXPECT_EQ(set.size(), 33);
  {
    Statement count(db, "SELECT COUNT(*) FROM t WHERE rowid<=50 AND rowid_set_has(rowid, ?)");
    count.bind_pointer(1, &set, kRowidSetPointer);
    ASSERT_TRUE(count.next_row());
    // The multiples of 3 up to 50: 3 to 48, sixteen of them.
    EXPECT_EQ(count.int64(0), 16);
  }
  {
    // Anything but a bound set is refused, not read as one.
    Statement wrong(db, "SELECT rowid_set_has(1, ?)");
    wrong.bind(1, int64_t{7});
    EXPECT_FALSE(wrong.next_row());
    EXPECT_TRUE(wrong.failed());
    Statement other_type(db, "SELECT rowid_set_has(1, ?)");
    other_type.bind_pointer(1, &set, "another_type");
    EXPECT_FALSE(other_type.next_row());
  }
  // The statements end with their blocks before this, as sqlite3_close refuses a connection that
  // still has statements.
  sqlite3_close(db);
}

}  // namespace
}  // namespace orvane
