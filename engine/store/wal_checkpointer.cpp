#include "store/wal_checkpointer.h"

#include <system_error>

#include "store/base/text.h"
#include "store/sql.h"

namespace orvane {

namespace {

// SQLite's own threshold, 1000 pages of 4 KiB: a log of this size is
// copied into the file.
constexpr int64_t kLogBytesBeforeCheckpoint = int64_t{4} << 20;
// A log is only started again from its beginning once a checkpoint has
// copied all of it before the next write; a writer that never pauses keeps
// ahead of a checkpoint on another thread, and the log would grow without
// end. Past this size the writer copies what is left itself, little after
// the thread's copying, and the log restarts.
constexpr int64_t kLogBytesBeforeWriterCatchesUp = 8 * kLogBytesBeforeCheckpoint;

bool in_wal_mode(sqlite3* db) {
  Statement st(db, "PRAGMA journal_mode");
  return st.next_row() && ascii_lower(st.text(0)) == "wal";
}

// The file's page size, which is the size of a frame of its log less the
// frame's header.
int64_t page_bytes(sqlite3* db) {
  Statement st(db, "PRAGMA page_size");
  return st.next_row() && st.int64(0) > 0 ? st.int64(0) : 4096;
}

}  // namespace

bool WalCheckpointer::start(sqlite3* writer, const std::string& path) {
  if (own_ || path.empty() || !in_wal_mode(writer)) return false;
  // A connection learns that its file is in WAL mode, and opens the log,
  // only when it first reads: until then a checkpoint on it does nothing.
  if (sqlite3_open_v2(path.c_str(), &own_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(own_, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    sqlite3_close(own_);
    own_ = nullptr;
    return false;
  }
  writer_ = writer;
  stopping_ = false;
  const int64_t page = page_bytes(writer);
  pages_before_checkpoint_ = static_cast<int>(kLogBytesBeforeCheckpoint / page);
  pages_before_catch_up_ = static_cast<int>(kLogBytesBeforeWriterCatchesUp / page);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    sqlite3_close(own_);
    own_ = nullptr;
    return false;
  }
  // Replaces the writer's own checkpoints after its commits.
  sqlite3_wal_hook(writer_, on_commit, this);
  return true;
}

void WalCheckpointer::stop() {
  if (!own_) return;
  sqlite3_wal_autocheckpoint(writer_, pages_before_checkpoint_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  sqlite3_close(own_);
  own_ = nullptr;
  writer_ = nullptr;
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int log_pages) {
  auto* me = static_cast<WalCheckpointer*>(self);
  // The log starts again only when the writer begins a transaction after a
  // checkpoint copied all of it; a writer that began while the thread was
  // copying appends on. Counting the whole log then would wake the thread
  // after every commit, to copy and flush a few pages each time.
  int copied = me->copied_.load();
  if (log_pages < copied) copied = 0;
  if (log_pages >= me->pages_before_catch_up_) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (log_pages - copied >= me->pages_before_checkpoint_) {
    {
      std::lock_guard lock(me->mu_);
      me->due_ = true;
    }
    me->wake_.notify_one();
  }
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return due_ || stopping_; });
    if (stopping_) return;
    due_ = false;
    lock.unlock();
    // Passive: copies what no reader still needs and never waits for the
    // writer, which goes on appending to the log meanwhile.
    int log_pages = 0;
    int copied = 0;
    if (sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages,
                                  &copied) == SQLITE_OK)
      copied_ = copied;
    lock.lock();
  }
}

}  // namespace orvane
