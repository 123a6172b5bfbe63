#pragma once
// The database's integrity check on a read-only connection of its own. In
// WAL mode that connection reads a snapshot while the engine's connection
// goes on reading and writing, so checking a large file holds nobody up.

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

class IntegrityCheck {
 public:
  // True when PRAGMA integrity_check on the database at path answers
  // exactly "ok"; false for any other answer or a database that cannot be
  // opened, with finding (when given) saying what was found: the check's
  // first line, or why it could not run; nothing when cancel() stopped the
  // check. Never creates a file.
  std::optional<bool> run(const std::string& path, std::string* finding = nullptr);
  // From any thread: stops a running check at once (a check of a large
  // database runs for seconds in one step of its statement) and every later
  // one before it reads anything.
  void cancel();

 private:
  static int ask_cancel(void* self);

  std::atomic<bool> cancelled_{false};
  std::mutex mu_;  // guards db_, so cancel() never interrupts a closed connection
  sqlite3* db_ = nullptr;  // of the running check
};

}  // namespace orvane
