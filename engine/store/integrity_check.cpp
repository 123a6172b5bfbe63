/*
 * Runs SQLite's integrity check on a connection that another thread can stop. run() publishes its
 * connection in db_ and withdraws it before closing, while cancel() sets cancelled_ first and only
 * then looks at db_. A cancel that finds no connection yet is therefore seen by the flag test
 * ahead of the statement.
 */
#include "store/integrity_check.h"

#include "store/sql.h"

namespace orvane {

namespace {

// The progress handler catches a cancel that came between opening the
// connection and the check's own long step, which only an interrupt stops.
constexpr int kStepsBetweenCancelChecks = 1000;

}  // namespace

int IntegrityCheck::ask_cancel(void* self) {
  return static_cast<IntegrityCheck*>(self)->cancelled_.load(std::memory_order_acquire) ? 1 : 0;
}

std::optional<bool> IntegrityCheck::run(const std::string& path, std::string* finding) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails; it carries the error text and
    // still has to be closed.
    if (finding) *finding = "cannot be opened: " + sql_error(db);
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, kCheckBusyTimeoutMs);
  sqlite3_progress_handler(db, kStepsBetweenCancelChecks, ask_cancel, this);
  {
    std::lock_guard lock(mu_);
    db_ = db;
  }
  std::optional<bool> verdict;
  if (!cancelled_.load(std::memory_order_acquire)) {
    Statement st(db, "PRAGMA integrity_check");
    bool row = st.next_row();
    // An interrupted step leaves verdict empty, which tells a stopped check from a failed one.
    if (sqlite3_errcode(db) != SQLITE_INTERRUPT) verdict = row && st.text(0) == "ok";
    if (verdict == false && finding)
      *finding = row ? "integrity check: " + st.text(0) : "integrity check failed: " + sql_error(db);
  }
  {
    std::lock_guard lock(mu_);
    db_ = nullptr;
  }
  sqlite3_close(db);
  return verdict;
}

void IntegrityCheck::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  if (db_) sqlite3_interrupt(db_);
}

}  // namespace orvane
