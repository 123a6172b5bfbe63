#pragma once
// Connection-level helpers every Store method uses: one prepared statement
// held by scope, typed binding, column reads, and savepoints that make a
// group of statements land together or not at all.
//
// These helpers take no lock. They are meant for Store methods, which hold
// the store lock while they run them.

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane {

// How long a connection of the store that serves the engine's work (its
// writer, the read connections of searches) waits out a lock another
// connection holds (a write of another process, a checkpoint, a recovery)
// before its statement fails: two seconds outlast any brief hold, and a
// file held for good is reported instead of waited on. The writer waits
// holding the store's one lock, so every other statement of the engine, a
// user's read included, waits behind it: once one such wait has run out,
// the writer's statements of the next two seconds try without waiting
// (Store::wait_out_lock), and nothing waits behind a held file longer.
constexpr int kBusyTimeoutMs = 2000;

// The integrity check runs apart from the engine's work and waits longer.
constexpr int kCheckBusyTimeoutMs = 5000;

// The connection's current error message; a fixed text when there is no
// connection at all.
std::string sql_error(sqlite3* db);

// Prepared statements kept for the life of one connection, one per SQL
// text, for the statements a store runs thousands of times a second
// (preparing one costs about as much as running it). Finalises them all
// when it goes, so it must go before its connection closes.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  void set_db(sqlite3* db) { clear(); db_ = db; }
  // Finalises every kept statement; none may be in use.
  void clear();

 private:
  friend class Statement;
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, Entry> entries_;
};

// One prepared statement, finalised when it goes out of scope; or, when
// taken from a StatementCache, reset, unbound and handed back to it. A
// cached text already in use by another live Statement (a nested call) is
// prepared afresh for the second one.
//
//   Statement st(db, "SELECT id,path FROM folders WHERE account_id=?");
//   st.bind_all(account_id);
//   while (st.next_row()) { ... st.text(0) ... }
//   if (st.failed()) ...
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  Statement(sqlite3* db, const std::string& sql) : Statement(db, sql.c_str()) {}
  Statement(StatementCache& cache, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Whether the statement was prepared; a statement that was not ignores
  // binds and fails every step.
  bool ok() const { return stmt_ != nullptr; }

  // Binding by 1-based position. Texts are bound with their full byte length
  // (embedded NULs included) and copied at once; booleans as 0 or 1.
  Statement& bind(int pos, const std::string& v);
  Statement& bind(int pos, const char* v);
  Statement& bind(int pos, int64_t v);
  Statement& bind(int pos, int v) { return bind(pos, static_cast<int64_t>(v)); }
  Statement& bind(int pos, bool v) { return bind(pos, static_cast<int64_t>(v ? 1 : 0)); }
  Statement& bind_null(int pos);
  // An object handed to an SQL function of this connection, which asks for
  // it by the same type name; it must outlive the statement's steps.
  Statement& bind_pointer(int pos, void* p, const char* type);

  // Binds the arguments to positions 1, 2, 3 ... in order.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int pos = 1;
    (bind(pos++, args), ...);
    return *this;
  }

  // One step; the library's result code (SQLITE_ROW, SQLITE_DONE or an error).
  int step();
  // Steps a statement that returns no rows; true when it completed.
  bool run() { return step() == SQLITE_DONE; }
  // Steps to the next row; false at the end of the rows or on an error.
  bool next_row() { return step() == SQLITE_ROW; }
  // Makes the statement ready to run again with new bindings: resets it and
  // clears every binding.
  void reset();
  // Whether the last step ended in an error rather than a row or the end.
  bool failed() const { return rc_ != SQLITE_ROW && rc_ != SQLITE_DONE; }

  // Column reads of the current row, 0-based. A NULL text reads as the empty
  // text (or `def`), a NULL number as 0. Texts are read by their full byte
  // length, never up to a NUL.
  bool is_null(int col) const;
  std::string text(int col) const;
  std::string text_or(int col, const std::string& def) const;
  int64_t int64(int col) const;
  int int32(int col) const;
  bool flag(int col) const { return int64(col) != 0; }

  // Rows changed by the last completed INSERT, UPDATE or DELETE.
  int64_t changes() const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache::Entry* cached_ = nullptr;  // set when borrowed from a cache
  int rc_ = SQLITE_MISUSE;
};

// Prepares one statement, binds the parameters as texts to positions 1, 2,
// 3 ..., steps it once and finalises it. Every failure is silent.
void exec_bound(sqlite3* db, const char* sql, std::initializer_list<std::string> params);

// Runs a statement with one parameter once for each value, on one prepared
// statement. True when every run completed.
bool run_for_each(sqlite3* db, const char* sql, const std::vector<std::string>& values);

// A savepoint around the statements of one store method: released (kept)
// by release(), rolled back when it goes out of scope without that. Nests
// inside an open transaction; outside one it is a transaction of its own.
// The caller holds the store lock for the savepoint's whole life.
//
// Given the failed flag of an open transaction whose owner rolls it back
// when the flag is set, it opens no savepoint of SQLite's and joins that
// transaction: going out of scope without release() after rows changed
// sets the flag, so the transaction is undone whole instead of this part
// alone. A savepoint inside a transaction keeps a copy of every page its
// statements change, which costs more than the writes of a message.
class Savepoint {
 public:
  explicit Savepoint(sqlite3* db);
  Savepoint(sqlite3* db, bool* transaction_failed);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  // Whether the savepoint was opened (or joined its transaction).
  bool ok() const { return open_ || joined_failed_ != nullptr; }
  // Keeps the changes; true when they were kept. When keeping fails (the
  // commit of an outermost savepoint) everything is rolled back, so the
  // connection never stays inside a transaction that later writes would
  // silently join.
  bool release();

 private:
  void roll_back();

  sqlite3* db_;
  bool open_ = false;
  bool outermost_ = false;
  // Set when joined: the transaction's flag, and the connection's count of
  // changed rows when the savepoint began.
  bool* joined_failed_ = nullptr;
  int64_t changes_before_ = 0;
};

}  // namespace orvane
