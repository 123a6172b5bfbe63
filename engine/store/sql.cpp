#include "store/sql.h"

namespace orvane {

std::string sql_error(sqlite3* db) {
  if (!db) return "no database connection";
  return sqlite3_errmsg(db);
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  if (!db_) return;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::Statement(StatementCache& cache, const char* sql) : db_(cache.db_) {
  if (!db_) return;
  auto [it, added] = cache.entries_.try_emplace(sql);
  StatementCache::Entry& entry = it->second;
  if (entry.in_use) {  // a nested user of the same text gets one of its own
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
    return;
  }
  if (!entry.stmt &&
      sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &entry.stmt, nullptr) !=
          SQLITE_OK) {
    sqlite3_finalize(entry.stmt);
    entry.stmt = nullptr;
    cache.entries_.erase(it);
    return;
  }
  entry.in_use = true;
  cached_ = &entry;
  stmt_ = entry.stmt;
}

Statement::~Statement() {
  if (!cached_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset ends the statement's read of the database; the bindings go so
  // that a kept statement does not hold the last message body it saw.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  cached_->in_use = false;
}

void StatementCache::clear() {
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
  entries_.clear();
}

Statement& Statement::bind(int pos, const std::string& v) {
  if (stmt_) sqlite3_bind_text64(stmt_, pos, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int pos, const char* v) { return bind(pos, std::string(v ? v : "")); }

Statement& Statement::bind(int pos, int64_t v) {
  if (stmt_) sqlite3_bind_int64(stmt_, pos, static_cast<sqlite3_int64>(v));
  return *this;
}

Statement& Statement::bind_null(int pos) {
  if (stmt_) sqlite3_bind_null(stmt_, pos);
  return *this;
}

Statement& Statement::bind_pointer(int pos, void* p, const char* type) {
  if (stmt_) sqlite3_bind_pointer(stmt_, pos, p, type, nullptr);
  return *this;
}

int Statement::step() {
  rc_ = stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE;
  return rc_;
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Statement::text(int col) const { return text_or(col, std::string()); }

std::string Statement::text_or(int col, const std::string& def) const {
  if (is_null(col)) return def;
  // The text pointer first, then its length: the length describes the text
  // in the form just asked for.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

int64_t Statement::int64(int col) const {
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

int Statement::int32(int col) const { return sqlite3_column_int(stmt_, col); }

int64_t Statement::changes() const {
  return db_ ? static_cast<int64_t>(sqlite3_changes64(db_)) : 0;
}

void exec_bound(sqlite3* db, const char* sql, std::initializer_list<std::string> params) {
  Statement st(db, sql);
  if (!st.ok()) return;
  int pos = 1;
  for (const std::string& p : params) st.bind(pos++, p);
  st.step();
}

bool run_for_each(sqlite3* db, const char* sql, const std::vector<std::string>& values) {
  Statement st(db, sql);
  bool ok = st.ok();
  for (const std::string& v : values) {
    st.bind_all(v);
    ok = st.run() && ok;
    st.reset();
  }
  return ok;
}

namespace {

bool exec_plain(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

Savepoint::Savepoint(sqlite3* db) : Savepoint(db, nullptr) {}

Savepoint::Savepoint(sqlite3* db, bool* transaction_failed) : db_(db) {
  if (!db_) return;
  outermost_ = sqlite3_get_autocommit(db_) != 0;
  if (transaction_failed && !outermost_) {
    joined_failed_ = transaction_failed;
    changes_before_ = sqlite3_total_changes64(db_);
    return;
  }
  // Outside a transaction the savepoint is a transaction of its own, whose
  // undo SQLite keeps in the log; a savepoint would also copy every page
  // its statements change.
  open_ = exec_plain(db_, outermost_ ? "BEGIN" : "SAVEPOINT store_step");
}

Savepoint::~Savepoint() {
  if (open_) roll_back();
  // A failed statement changed nothing; one that changed rows before it
  // leaves the transaction part-written.
  if (joined_failed_ && sqlite3_total_changes64(db_) != changes_before_) *joined_failed_ = true;
}

bool Savepoint::release() {
  if (joined_failed_) {
    joined_failed_ = nullptr;
    return true;
  }
  if (!open_) return false;
  if (exec_plain(db_, outermost_ ? "COMMIT" : "RELEASE store_step")) {
    open_ = false;
    return true;
  }
  roll_back();
  return false;
}

void Savepoint::roll_back() {
  open_ = false;
  if (outermost_) {
    // Must not leave a transaction open that later writes would join.
    if (!sqlite3_get_autocommit(db_)) exec_plain(db_, "ROLLBACK");
    return;
  }
  exec_plain(db_, "ROLLBACK TO store_step");
  exec_plain(db_, "RELEASE store_step");
}

}  // namespace orvane
