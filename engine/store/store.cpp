#include "store/store.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "store/base/text.h"
#include "store/rowid_set.h"
#include "store/schema.h"
#include "store/sql.h"
#include "store/store_meta.h"

namespace orvane {

namespace {

// SQLite creates a missing database readable by everyone (0644 less the
// umask), and its journal, WAL and shared-memory files take the
// database's mode. Made here first, the database and its companions are
// the owner's alone. A file that exists is left as it is.
void create_owner_only(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

// Each message of a fetched batch is written inside a savepoint of the
// batch's transaction, and SQLite keeps the pages a savepoint would restore
// in a statement journal that goes to a temporary file past 64 KiB: a write
// to the disk for most messages, which touch a little more than that. They
// stay in memory up to twice that instead. No more: with a larger limit,
// the SQLite of this system fails the move to the file with "database or
// disk is full", and a large write inside a savepoint (a big folder
// deleted) could never be made.
constexpr int kStatementJournalInMemoryBytes = 128 << 10;

// Search connections idle this long are closed with their caches.
constexpr auto kSearchConnectionIdle = std::chrono::seconds(30);

// SQLite's process-wide settings are only possible before its first use,
// so the first store sets them; after another library's use of SQLite its
// defaults stay.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemoryBytes);
    // Every page SQLite caches is an allocation of its own. Otherwise a
    // cache takes its first twenty pages in one piece of 85 KB, and a
    // statement that sorts in a temporary table makes such a cache each
    // time it runs: at the top of the heap, the C library gave that piece
    // back and faulted it in again at every call.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  });
}

}  // namespace

// Runs before any other thread exists; takes the lock all the same so the
// helpers it calls keep their one rule.
Store::Store(const std::string& path) {
  configure_sqlite_once();
  std::lock_guard lock(mu);
  create_owner_only(path);
  // One connection serves every thread of the engine: serialised mode.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    store_error = db ? sqlite3_errmsg(db) : "open failed";
    return;
  }
  statements_.set_db(db);
  register_rowid_set_functions(db);  // for the search plans over matches
  const char* file = sqlite3_db_filename(db, "main");  // null or "" when in memory
  readers_.set_file(file ? file : "");
  // Another process that holds the file's write lock a moment (a backup, a
  // tool reading it) delays a write instead of failing it.
  sqlite3_busy_handler(db, wait_out_lock, this);
  sqlite3_exec(db, "PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
  // A search or a thread listing jumps between the full-text, index and
  // message pages of a file of hundreds of megabytes; SQLite's default
  // cache of 2 MB keeps too few of them to serve the next query.
  sqlite3_exec(db, "PRAGMA cache_size=-65536;", nullptr, nullptr, nullptr);
  upgrade(/*retry_marking=*/true);
  if (!upgrade_pending_.empty())
    std::fprintf(stderr, "[store] upgrade of the file not finished: %s; no sync runs until it is\n",
                 upgrade_pending_.c_str());
  normalise_stored_hrefs();
  checkpointer_.start(db, file ? file : "");
}

Store::~Store() {
  // The store's connection closes last, so it is the one that checkpoints
  // the log into the file and removes it.
  checkpointer_.stop();
  readers_.close();
  statements_.clear();  // a connection with statements left would not close
  if (db) sqlite3_close(db);
}

int Store::wait_out_lock(void* store, int count) {
  using std::chrono::milliseconds;
  static constexpr milliseconds kSteps[] = {milliseconds(1),  milliseconds(2),  milliseconds(5),
                                            milliseconds(10), milliseconds(15), milliseconds(20),
                                            milliseconds(25), milliseconds(25), milliseconds(25),
                                            milliseconds(50), milliseconds(50), milliseconds(100)};
  constexpr milliseconds kWait(kBusyTimeoutMs);
  Store& self = *static_cast<Store*>(store);
  const int64_t now = std::chrono::duration_cast<milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (count == 0) {
    if (now < self.lock_waits_resume_at_.load()) return 0;
    self.lock_wait_began_at_.store(now);
  }
  const milliseconds waited(now - self.lock_wait_began_at_.load());
  if (waited >= kWait) {
    self.lock_waits_resume_at_.store(now + kWait.count());
    return 0;
  }
  const size_t step = std::min<size_t>(static_cast<size_t>(count), std::size(kSteps) - 1);
  std::this_thread::sleep_for(std::min(kSteps[step], kWait - waited));
  return 1;
}

namespace {

// Whether the connection's last failure was another connection's lock.
bool locked_out(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Why an upgrade could not be made, as status says it: the failure, and
// what the user can do about it.
std::string upgrade_waits(const std::string& what, const std::string& err, bool locked) {
  if (locked)
    return "another process holds the file's write lock: " + err +
           "; close the other program that has the file open: the upgrade is made once it lets "
           "go";
  return what + err + "; free disk space: the next sync tries again";
}

}  // namespace

void Store::upgrade(bool retry_marking) {
  std::string err;
  const bool schema_made = schema_pending_;
  if (schema_pending_) {
    if (!exec(schema_script(), err)) {
      const bool locked = locked_out(db);
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      // Another process's lock is no fault of the file: the schema is made
      // once it lets go.
      if (locked) {
        upgrade_pending_ = upgrade_waits("", err, true);
        return;
      }
      if (store_error.empty()) store_error = err.empty() ? "schema failed" : err;
    }
    if (!schema_add_missing_columns(db, err)) {
      upgrade_pending_ = upgrade_waits("columns not added: ", err, locked_out(db));
      return;
    }
    if (!schema_key_message_fts(db, err)) {
      if (locked_out(db)) {
        upgrade_pending_ = upgrade_waits("", err, true);
        return;
      }
      if (store_error.empty()) store_error = "cannot upgrade the full-text index: " + err;
    }
    schema_pending_ = false;
  }
  // A marking that failed waits for the next sync, which may need room in
  // the log for every row; one that could not be tried yet (the schema
  // waited) follows the schema at once.
  if (!origins_pending_) {
    upgrade_pending_.clear();
  } else if (!retry_marking && !schema_made) {
    return;
  } else if (mark_message_origins(err)) {
    origins_pending_ = false;
    upgrade_pending_.clear();
  } else if (locked_out(db)) {
    upgrade_pending_ = "what each stored message is could not be marked: " + err +
                       "; close the other program that has the file open: the next sync tries "
                       "again";
  } else {
    upgrade_pending_ =
        upgrade_waits("what each stored message is could not be marked: ", err, false);
  }
}

std::string Store::upgrade_pending() {
  std::lock_guard lock(mu);
  return upgrade_pending_;
}

bool Store::may_hold_local_only_mail() {
  std::lock_guard lock(mu);
  if (origins_pending_) return true;  // an import may still read as a server copy
  Statement st(db,
               "SELECT EXISTS (SELECT 1 FROM messages WHERE origin<>'server') OR EXISTS (SELECT 1 "
               "FROM import_items WHERE kind='message') OR EXISTS (SELECT 1 FROM drafts) OR "
               "EXISTS (SELECT 1 FROM op_queue)");
  return !st.next_row() || st.int64(0) != 0;
}

bool Store::finish_upgrade(bool retry_marking) {
  std::lock_guard lock(mu);
  if (upgrade_pending_.empty()) return true;
  // Inside another caller's transaction its writes would commit with the
  // upgrade's, or roll it back.
  if (transaction_open_) return false;
  upgrade(retry_marking);
  return upgrade_pending_.empty();
}

bool Store::exec(const std::string& sql, std::string& err) {
  std::lock_guard lock(mu);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return true;
  err = msg ? msg : sql_error(db);
  sqlite3_free(msg);
  return false;
}

ReadConnections::Lease Store::long_read_lease() {
  if (transaction_owner_.load() == std::this_thread::get_id()) return readers_.none();
  return readers_.take();
}

sqlite3* Store::long_read_connection(const ReadConnections::Lease& lease,
                                     std::unique_lock<std::recursive_mutex>& lock) {
  if (lease.db()) return lease.db();
  lock = std::unique_lock(mu);
  flush_pending_fts();
  return db;
}

void Store::release_idle_memory() {
  readers_.close_idle_for(kSearchConnectionIdle);
  // Pages in use by a statement or a transaction stay; a writer at work on
  // another thread is not waited for.
  if (mu.try_lock()) {
    sqlite3_db_release_memory(db);
    mu.unlock();
  }
  // The C library gives back only the free memory at the top of its heaps
  // by itself; the pages a closed cache or a finished sync freed in their
  // middle stay the process's until a trim.
  malloc_trim(0);
}

bool Store::integrity_ok() {
  std::lock_guard lock(mu);
  Statement st(db, "PRAGMA integrity_check");
  return st.next_row() && st.text(0) == "ok";
}

bool Store::begin_transaction(Durability durability, std::string* why) {
  mu.lock();
  if (transaction_open_) {
    mu.unlock();
    if (why != nullptr) *why = "a transaction is open already";
    return false;
  }
  std::string err;
  // The connection's setting is restored when the transaction ends; while
  // it is NORMAL the commit appends to the log without waiting for the
  // disk. A later synced commit flushes the log and these frames with it,
  // since they come before; a power cut before that rolls back whole
  // transactions at the end, never part of one.
  const bool relaxed =
      durability == Durability::refetchable && exec("PRAGMA synchronous=NORMAL", err);
  if (exec("BEGIN IMMEDIATE", err)) {
    transaction_open_ = true;  // the hold on mu now lasts until commit or rollback
    transaction_owner_ = std::this_thread::get_id();
    transaction_failed_ = false;
    transaction_relaxed_ = relaxed;
    pending_fts_.clear();
    return true;
  }
  if (why != nullptr) *why = err;
  if (relaxed) exec("PRAGMA synchronous=FULL", err);
  mu.unlock();
  return false;
}

bool Store::commit_transaction() {
  std::lock_guard lock(mu);
  if (!transaction_open_) return false;
  flush_pending_fts();
  write_due_repairs_mark();
  std::string err;
  bool ok = !transaction_failed_ && exec("COMMIT", err);
  if (ok) repairs_mark_due_ = false;
  // A transaction left open after a failed commit would swallow every later
  // write and lose it on the next kill.
  if (!ok) exec("ROLLBACK", err);
  end_transaction();
  return ok;
}

bool Store::rollback_transaction() {
  std::lock_guard lock(mu);
  if (!transaction_open_) return false;
  pending_fts_.clear();
  std::string err;
  bool ok = exec("ROLLBACK", err);
  end_transaction();
  return ok;
}

bool Store::transaction_is_mine() const {
  return transaction_owner_.load() == std::this_thread::get_id();
}

bool Store::write_within_transaction(const std::function<bool()>& writes) {
  std::lock_guard lock(mu);
  if (!transaction_open_ || !transaction_is_mine()) return false;
  // Full-text rows the writes hold back for the commit go if they are undone.
  const size_t fts_kept = pending_fts_.size();
  auto forget_fts = [&] {
    pending_fts_.erase(pending_fts_.begin() + static_cast<std::ptrdiff_t>(fts_kept),
                       pending_fts_.end());
  };
  Savepoint sp(db);
  if (!sp.ok()) return false;
  bool kept = false;
  try {
    kept = writes() && sp.release();
  } catch (...) {
    forget_fts();
    throw;  // the savepoint rolls back as it goes
  }
  if (!kept) forget_fts();
  return kept;
}

void Store::end_transaction() {
  std::string err;
  if (transaction_relaxed_) exec("PRAGMA synchronous=FULL", err);
  // Rolled back, the mark the transaction was to write is not the file's.
  if (repairs_mark_due_) {
    repairs_mark_due_ = false;
    repairs_mark_ = store_meta_cursor(db, kRepairsCheckedRowid);
  }
  transaction_open_ = false;
  transaction_failed_ = false;
  transaction_relaxed_ = false;
  transaction_owner_ = std::thread::id();
  mu.unlock();  // begin_transaction's hold
}

bool Store::is_sent_folder(const std::string& account_id, const std::string& path) {
  std::lock_guard lock(mu);
  Statement st(statements_, "SELECT special_use FROM folders WHERE account_id=? AND path=?");
  st.bind_all(account_id, path);
  if (!st.next_row() || st.is_null(0)) return false;
  std::string use = st.text(0);
  size_t start = use.find_first_not_of('\\');
  if (start == std::string::npos) return false;
  use.erase(0, start);
  return ascii_lower(use) == "sent";
}

void Store::refresh_folder_counts(const std::string& account_id, const std::string& path) {
  std::lock_guard lock(mu);
  Statement st(
      db,
      "UPDATE folders SET total=(SELECT COUNT(*) FROM messages WHERE account_id=? AND "
      "folder_path=?), "
      "unread=(SELECT COUNT(*) FROM messages WHERE account_id=? AND folder_path=? AND seen=0) "
      "WHERE account_id=? AND path=?");
  st.bind_all(account_id, path, account_id, path, account_id, path);
  st.run();
}

void Store::flush_pending_fts() {
  std::lock_guard lock(mu);
  if (pending_fts_.empty()) return;
  std::vector<MsgFtsRow> rows;
  rows.swap(pending_fts_);
  // In the order of their rowids: FTS5 starts a new segment whenever a rowid
  // comes below the one before it.
  std::sort(rows.begin(), rows.end(),
            [](const MsgFtsRow& a, const MsgFtsRow& b) { return a.rowid < b.rowid; });
  if (!msg_fts_insert(statements_, rows)) transaction_failed_ = true;
}

Savepoint Store::message_savepoint() {
  if (transaction_open_) return Savepoint(db, &transaction_failed_);
  return Savepoint(db);
}

}  // namespace orvane
