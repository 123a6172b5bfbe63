#include "store/integrity_check.h"

#include <sqlite3.h>

#include "store/sql.h"

namespace orvane {

namespace {

constexpr int kStepsBetweenCancelChecks = 10000;
constexpr int kBusyTimeoutMs = 5000;

int ask_cancel(void* arg) { return (*static_cast<const std::function<bool()>*>(arg))() ? 1 : 0; }

}  // namespace

std::optional<bool> integrity_check_readonly(const std::string& path, const std::function<bool()>& cancel) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (cancel) sqlite3_progress_handler(db, kStepsBetweenCancelChecks, ask_cancel, const_cast<std::function<bool()>*>(&cancel));
  std::optional<bool> verdict;
  {
    Statement st(db, "PRAGMA integrity_check");
    bool row = st.next_row();
    if (sqlite3_errcode(db) != SQLITE_INTERRUPT) verdict = row && st.text(0) == "ok";
  }
  sqlite3_close(db);
  return verdict;
}

}  // namespace orvane
