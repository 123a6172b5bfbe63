#include "store/read_connections.h"

#include "store/rowid_set.h"
#include "store/sql.h"

namespace orvane {

namespace {

// Connections kept idle; more searches at once open more, closed after.
constexpr size_t kKeptIdle = 4;

bool run(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

ReadConnections::Lease::~Lease() {
  if (db_) owner_.give_back(db_);
}

ReadConnections::Lease ReadConnections::take() {
  sqlite3* db = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      db = idle_.back().db;
      idle_.pop_back();
    }
  }
  if (!db) db = open_connection();
  // Every statement of the read sees the state of its first one.
  if (db && !run(db, "BEGIN")) {
    sqlite3_close(db);
    db = nullptr;
  }
  return Lease(*this, db);
}

sqlite3* ReadConnections::open_connection() {
  if (path_.empty()) return nullptr;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  // The search plans over matches call the rowid-set functions.
  if (!register_rowid_set_functions(db)) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The same cache as the store's own connection: a search jumps between
  // full-text, index and message pages of a large file.
  run(db, "PRAGMA cache_size=-65536;");
  return db;
}

void ReadConnections::give_back(sqlite3* db) {
  if (!run(db, "COMMIT")) {
    sqlite3_close(db);
    return;
  }
  std::lock_guard lock(mu_);
  if (idle_.size() < kKeptIdle) {
    idle_.push_back({db, std::chrono::steady_clock::now()});
    return;
  }
  sqlite3_close(db);
}

void ReadConnections::close() {
  std::lock_guard lock(mu_);
  for (const Idle& i : idle_) sqlite3_close(i.db);
  idle_.clear();
}

bool ReadConnections::close_idle_for(std::chrono::steady_clock::duration idle) {
  const auto before = std::chrono::steady_clock::now() - idle;
  std::vector<sqlite3*> closing;
  {
    std::lock_guard lock(mu_);
    // Given back in order, so the longest idle come first.
    auto kept = idle_.begin();
    while (kept != idle_.end() && kept->since < before) closing.push_back((kept++)->db);
    idle_.erase(idle_.begin(), kept);
  }
  for (sqlite3* db : closing) sqlite3_close(db);
  return !closing.empty();
}

}  // namespace orvane
