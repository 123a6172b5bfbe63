#pragma once
// Copies the write-ahead log into the database file on a thread and a
// connection of its own. SQLite would otherwise do it on the committing
// connection, right after each commit that takes the log past its
// threshold: a copy of megabytes and a flush of the database file that the
// writer, and every request waiting for the store, would sit through.

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace orvane {

class WalCheckpointer {
 public:
  WalCheckpointer() = default;
  ~WalCheckpointer() { stop(); }
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Takes the checkpoints of writer's database file at path over; false,
  // leaving them to SQLite, when the file (empty for an in-memory database)
  // cannot be opened a second time or is not in WAL mode.
  bool start(sqlite3* writer, const std::string& path);

  // Ends the thread and closes its connection; the writer checkpoints by
  // itself again.
  void stop();

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int log_pages);
  void run();

  sqlite3* writer_ = nullptr;
  // The log's sizes, in pages of the file, at which the thread copies it
  // and at which the writer catches up by itself; set before the thread
  // starts.
  int pages_before_checkpoint_ = 0;
  int pages_before_catch_up_ = 0;
  sqlite3* own_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false;       // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  // Frames of the log the thread's last checkpoint had copied into the
  // file; the log holds fewer once it has started again.
  std::atomic<int> copied_{0};
};

}  // namespace orvane
