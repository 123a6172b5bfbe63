/*
 * Runs the SQLite wrappers from store/sql.h against a real in-memory database that is new for each
 * test and holds one table, t. Statements are prepared, bound, stepped and read back, either
 * directly on the connection or through a StatementCache, and savepoints are judged by which rows
 * remain and by whether SQLite is back in autocommit. The tests share nothing with each other, but
 * within a test the order matters: sql_error is read right after the failing call, and scopes end
 * where a destructor has to act.
 */
#include <gtest/gtest.h>

#include "store/sql.h"

namespace orvane {
namespace {

class SqlTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body but still run TearDown, where closing a
    // null handle does nothing.
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(k TEXT PRIMARY KEY, n INTEGER, s TEXT)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  // The test body's locals are destroyed before this runs. That order matters because
  // sqlite3_close refuses with SQLITE_BUSY while a prepared statement is not finalized.
  void TearDown() override { sqlite3_close(db); }

  // Gives -1 when the query yields no row, so a failed read can't pass for an empty table, which
  // counts 0.
  int64_t count() {
    Statement st(db, "SELECT COUNT(*) FROM t");
    return st.next_row() ? st.int64(0) : -1;
  }

  sqlite3* db = nullptr;
};

TEST_F(SqlTest, TextsRoundTripByFullByteLengthAndNullsReadAsDefaults) {
  // The explicit length keeps what follows the NUL: a, NUL, b and one three-byte UTF-8 character
  // make 6 bytes.
  const std::string with_nul("a\0b\xE4\xB8\xAD", 6);
  Statement ins(db, "INSERT INTO t(k,n,s) VALUES(?,?,?)");
  // 1 << 40 needs more than 32 bits, so a bind or read that narrowed it would show.
  ins.bind_all("one", int64_t{1} << 40, with_nul);
  ASSERT_TRUE(ins.run());
  EXPECT_EQ(ins.changes(), 1);

  Statement ins2(db, "INSERT INTO t(k,n,s) VALUES(?,?,?)");
  // Parameters are numbered from 1, while the columns read below are numbered from 0.
  ins2.bind(1, std::string("two")).bind_null(2).bind_null(3);
  ASSERT_TRUE(ins2.run());

  Statement sel(db, "SELECT k,n,s FROM t ORDER BY k");
  ASSERT_TRUE(sel.next_row());
  EXPECT_EQ(sel.text(0), "one");
  EXPECT_EQ(sel.int64(1), int64_t{1} << 40);
  EXPECT_EQ(sel.text(2), with_nul);
  EXPECT_EQ(sel.text(2).size(), 6u);
  ASSERT_TRUE(sel.next_row());
  EXPECT_TRUE(sel.is_null(1));
  EXPECT_EQ(sel.int64(1), 0);
  EXPECT_EQ(sel.text(2), "");
  EXPECT_EQ(sel.text_or(2, "fallback"), "fallback");
  EXPECT_FALSE(sel.next_row());
  EXPECT_FALSE(sel.failed());
}

TEST_F(SqlTest, BooleansBindAsZeroOrOne) {
  Statement ins(db, "INSERT INTO t(k,n) VALUES('a',?),('b',?)");
  ins.bind_all(true, false);
  ASSERT_TRUE(ins.run());
  Statement sel(db, "SELECT n FROM t ORDER BY k");
  ASSERT_TRUE(sel.next_row());
  EXPECT_EQ(sel.int64(0), 1);
  ASSERT_TRUE(sel.next_row());
  EXPECT_EQ(sel.int64(0), 0);
}

TEST_F(SqlTest, ResetRunsAgainWithFreshBindings) {
  Statement ins(db, "INSERT INTO t(k,n) VALUES(?,?)");
  ins.bind_all("a", 1);
  ASSERT_TRUE(ins.run());
  // sqlite3_reset alone keeps the old bindings, so reset() must clear them as well or the second
  // row would get n = 1.
  ins.reset();
  ins.bind(1, "b");  // the second parameter is left unbound: NULL, not 1
  ASSERT_TRUE(ins.run());
  // Column 1 is the result of the IS NULL test: 0 for row a, whose n is 1, and 1 for row b.
  Statement sel(db, "SELECT k,n IS NULL FROM t ORDER BY k");
  ASSERT_TRUE(sel.next_row());
  EXPECT_EQ(sel.int64(1), 0);
  ASSERT_TRUE(sel.next_row());
  EXPECT_EQ(sel.text(0), "b");
  EXPECT_EQ(sel.int64(1), 1);
}

TEST_F(SqlTest, UnpreparedStatementFailsEveryStepAndIgnoresBinds) {
  Statement st(db, "SELECT nope FROM missing");
  EXPECT_FALSE(st.ok());
  st.bind_all("x", 1);
  EXPECT_FALSE(st.next_row());
  EXPECT_TRUE(st.failed());
  EXPECT_NE(sql_error(db).find("no such table"), std::string::npos);

  Statement none(nullptr, "SELECT 1");
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(none.run());
  EXPECT_EQ(sql_error(nullptr), "no database connection");
}

TEST_F(SqlTest, ConstraintErrorIsAFailedStep) {
  exec_bound(db, "INSERT INTO t(k) VALUES(?)", {"dup"});
  Statement st(db, "INSERT INTO t(k) VALUES(?)");
  st.bind_all("dup");
  EXPECT_FALSE(st.run());
  EXPECT_TRUE(st.failed());
  EXPECT_NE(sql_error(db).find("UNIQUE"), std::string::npos);
}

TEST_F(SqlTest, CachedStatementIsReusedResetAndNeverSharedByNestedUsers) {
  StatementCache cache;
  cache.set_db(db);
  const char* insert = "INSERT INTO t(k,n) VALUES(?,?)";
  sqlite3_stmt* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    Statement st(cache, insert);
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st.bind_all(std::string("k") + std::to_string(i), i).run());
    // With a null second argument this returns the connection's first prepared statement. The
    // insert is the only one at this point, since count() runs after the loop.
    sqlite3_stmt* now = sqlite3_next_stmt(db, nullptr);
    if (i == 0) first = now;
    EXPECT_EQ(now, first) << "prepared again";
  }
  EXPECT_EQ(count(), 3);

  // A reader left in the middle of its rows is reset when it goes, so it
  // holds no read open; a second reader of the same text while the first
  // still lives gets its own statement and its own rows.
  const char* select = "SELECT k FROM t ORDER BY k";
  {
    Statement outer(cache, select);
    ASSERT_TRUE(outer.next_row());
    EXPECT_EQ(outer.text(0), "k0");
    {
      // If the two shared one statement, inner would disturb outer's position, and outer could not
      // go on to k1 below.
      Statement inner(cache, select);
      ASSERT_TRUE(inner.next_row());
      EXPECT_EQ(inner.text(0), "k0");
    }
    ASSERT_TRUE(outer.next_row());
    EXPECT_EQ(outer.text(0), "k1");
  }
  // Starts at k0 again although outer stopped at k1, so no position carries over between users.
  Statement again(cache, select);
  ASSERT_TRUE(again.next_row());
  EXPECT_EQ(again.text(0), "k0");
  EXPECT_FALSE(Statement(cache, "SELECT nothing FROM nowhere").ok());
}

TEST_F(SqlTest, ExecBoundBindsTextsInOrderAndFailsSilently) {
  exec_bound(db, "INSERT INTO t(k,s) VALUES(?,?)", {"k1", std::string("v\0w", 3)});
  Statement sel(db, "SELECT s FROM t WHERE k='k1'");
  ASSERT_TRUE(sel.next_row());
  EXPECT_EQ(sel.text(0), std::string("v\0w", 3));
  exec_bound(db, "INSERT INTO nowhere VALUES(?)", {"x"});  // no throw, no effect
  exec_bound(nullptr, "SELECT 1", {});
  EXPECT_EQ(count(), 1);
}

TEST_F(SqlTest, SavepointKeepsOnlyWhatWasReleased) {
  {
    Savepoint sp(db);
    ASSERT_TRUE(sp.ok());
    exec_bound(db, "INSERT INTO t(k) VALUES(?)", {"dropped"});
  }  // not released: rolled back
  EXPECT_EQ(count(), 0);
  // Autocommit is on only when no transaction is open, so this shows the savepoint left none
  // behind.
  EXPECT_TRUE(sqlite3_get_autocommit(db));

  {
    Savepoint sp(db);
    exec_bound(db, "INSERT INTO t(k) VALUES(?)", {"kept"});
    EXPECT_TRUE(sp.release());
    EXPECT_FALSE(sp.release());  // once only
  }
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(sqlite3_get_autocommit(db));
}

TEST_F(SqlTest, NestedSavepointRollsBackOnlyItsOwnPart) {
  // With a transaction already open, the savepoint nests in it, and undoing the savepoint leaves
  // that transaction running.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  exec_bound(db, "INSERT INTO t(k) VALUES(?)", {"outer"});
  {
    Savepoint inner(db);
    exec_bound(db, "INSERT INTO t(k) VALUES(?)", {"inner"});
  }
  // The caller's transaction is still open and still holds its own row.
  EXPECT_FALSE(sqlite3_get_autocommit(db));
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  Statement sel(db, "SELECT k FROM t");
  ASSERT_TRUE(sel.next_row());
  EXPECT_EQ(sel.text(0), "outer");
  EXPECT_FALSE(sel.next_row());
}

TEST_F(SqlTest, FailedReleaseOfOutermostSavepointLeavesNoTransactionOpen) {
  // A deferred foreign key violation makes the commit at RELEASE fail.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA foreign_keys=ON;"
                         "CREATE TABLE p(id TEXT PRIMARY KEY);"
                         "CREATE TABLE c(pid TEXT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  {
    // With no BEGIN before it, this savepoint is the outermost, so its RELEASE acts as a commit
    // and checks deferred constraints.
    Savepoint sp(db);
    exec_bound(db, "INSERT INTO c(pid) VALUES(?)", {"missing"});
    exec_bound(db, "INSERT INTO t(k) VALUES(?)", {"with-it"});
    EXPECT_FALSE(sp.release());
  }
  // SQLite keeps the transaction open after such a failed RELEASE, so it has to be rolled back
  // explicitly. That also undoes the valid row in t.
  EXPECT_TRUE(sqlite3_get_autocommit(db));
  EXPECT_EQ(count(), 0);
  exec_bound(db, "INSERT INTO t(k) VALUES(?)", {"later"});
  EXPECT_EQ(count(), 1);  // a later write commits on its own
}

}  // namespace
}  // namespace orvane
