#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

int64_t count_rows(Store& s, const std::string& sql) {
  Statement st(s.db, sql);
  return st.next_row() ? st.int64(0) : -1;
}

// Creates the table "filler" holding rows random blobs of the given size.
bool fill(Store& store, int rows, int bytes) {
  std::string err;
  const bool filled =
      store.exec("CREATE TABLE filler(b BLOB)", err) &&
      store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                     std::to_string(rows) + ") INSERT INTO filler SELECT randomblob(" +
                     std::to_string(bytes) + ") FROM n",
                 err);
  EXPECT_TRUE(filled) << err;
  return filled;
}

Account test_account(const std::string& id) {
  Account a;
  a.id = id;
  a.email = id + "@example.org";
  return a;
}

Folder test_folder(const std::string& account_id, const std::string& path,
                   const std::string& special_use = "") {
  Folder f;
  f.account_id = account_id;
  f.path = path;
  f.special_use = special_use;
  return f;
}

TEST(StoreOpen, UnusablePathsLeaveAnErrorAndEmptyResultsWithoutCrashing) {
  TempDir dir;
  std::ofstream(dir.file("plain-file")) << "x";
  std::ofstream(dir.file("garbage.db")) << std::string(8192, 'g');
  std::vector<std::string> paths = {
      dir.file("missing/dir/engine.db"),  // directory does not exist
      dir.file("plain-file/engine.db"),   // a file stands where the directory should be
      dir.file("garbage.db"),             // not a database at all
  };
  // Permissions bind everyone but root.
  if (geteuid() != 0) {
    std::filesystem::create_directory(dir.file("read-only"));
    std::filesystem::permissions(dir.file("read-only"), std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_exec);
    paths.push_back(dir.file("read-only/engine.db"));
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Store store(path);
    EXPECT_NE(store.store_error, "");
    EXPECT_FALSE(store.integrity_ok());
    std::vector<Account> accounts;
    std::string err;
    EXPECT_FALSE(store.list_accounts(accounts, err));
    EXPECT_NE(err, "");
    EXPECT_TRUE(store.list_accounts().empty());
    EXPECT_FALSE(store.add_account(test_account("acc-1"), err));
    EXPECT_TRUE(store.list_folders("acc-1").empty());
    EXPECT_FALSE(store.upsert_folder(test_folder("acc-1", "INBOX")));
    EXPECT_FALSE(store.begin_transaction());
    EXPECT_FALSE(store.exec("SELECT COUNT(*) FROM accounts", err));
  }
}

TEST(StoreOpen, ExecReportsTheLibraryMessage) {
  TempDir dir;
  Store store(dir.file("e.db"));
  std::string err;
  EXPECT_TRUE(store.exec("CREATE TEMP TABLE x(a); INSERT INTO x VALUES(1);", err));
  EXPECT_EQ(err, "");
  EXPECT_FALSE(store.exec("INSERT INTO nowhere VALUES(1)", err));
  EXPECT_NE(err.find("no such table: nowhere"), std::string::npos) << err;
}

// Which folders are Sent folders; their mail keeps the flags stored, as
// the server holds them, across an open.
TEST(StoreOpen, SentFoldersAreKnownAndTheirMailKeepsItsFlags) {
  struct Case {
    const char* path;
    const char* special_use;
    bool sent;
  };
  const Case cases[] = {
      {"Sent Items", "\\Sent", true},
      {"A", "\\\\\\SENT", true},
      {"B", "sent", true},
      {"C", "\\Sentx", false},
      {"Sent", "", false},
      {"D", "\\Archive", false},
      {"E", "\\", false},
  };
  TempDir dir;
  const std::string path = dir.file("sent.db");
  {
    Store store(path);
    std::string err;
    ASSERT_TRUE(store.add_account(test_account("acc-1"), err)) << err;
    int uid = 1;
    for (const Case& c : cases) {
      ASSERT_TRUE(store.upsert_folder(test_folder("acc-1", c.path, c.special_use)));
      for (int seen : {0, 0, 1}) {
        exec_bound(store.db,
                   "INSERT INTO messages(id,account_id,folder_path,uid,seen) VALUES(?,?,?,?,?)",
                   {"msg-" + std::to_string(uid), "acc-1", c.path, std::to_string(uid),
                    std::to_string(seen)});
        ++uid;
      }
      store.refresh_folder_counts("acc-1", c.path);
      EXPECT_EQ(store.is_sent_folder("acc-1", c.path), c.sent) << c.special_use;
    }
    EXPECT_FALSE(store.is_sent_folder("acc-1", "no such folder"));
  }
  Store store(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.special_use);
    Folder f;
    ASSERT_TRUE(store.get_folder("acc-1", c.path, f));
    EXPECT_EQ(f.total, 3);
    EXPECT_EQ(f.unread, 2);
    Statement st(store.db, "SELECT COUNT(*) FROM messages WHERE folder_path=? AND seen=0");
    st.bind_all(c.path);
    ASSERT_TRUE(st.next_row());
    EXPECT_EQ(st.int64(0), 2);
  }
}

TEST(StoreTransaction, BeginCommitRollbackPairUp) {
  TempDir dir;
  Store store(dir.file("t.db"));
  std::string err;
  EXPECT_FALSE(store.commit_transaction());  // nothing open
  EXPECT_FALSE(store.rollback_transaction());

  ASSERT_TRUE(store.begin_transaction());
  EXPECT_FALSE(store.begin_transaction());  // already open; the first stays usable
  ASSERT_TRUE(store.add_account(test_account("acc-kept"), err));
  EXPECT_TRUE(store.commit_transaction());

  ASSERT_TRUE(store.begin_transaction());
  ASSERT_TRUE(store.add_account(test_account("acc-dropped"), err));
  EXPECT_TRUE(store.rollback_transaction());

  std::vector<Account> accounts = store.list_accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].id, "acc-kept");
  EXPECT_TRUE(sqlite3_get_autocommit(store.db));
}

// A transaction of refetchable writes commits without waiting on the disk;
// whichever way it ends, the writes after it are synced again.
TEST(StoreTransaction, RefetchableTransactionsLeaveLaterWritesSynced) {
  TempDir dir;
  Store store(dir.file("t.db"));
  auto synchronous = [&] { return count_rows(store, "PRAGMA synchronous"); };
  constexpr int64_t kFull = 2;
  constexpr int64_t kNormal = 1;
  ASSERT_EQ(synchronous(), kFull);
  const std::pair<std::string, std::function<bool()>> ends[] = {
      {"acc-committed", [&] { return store.commit_transaction(); }},
      {"acc-rolled-back", [&] { return store.rollback_transaction(); }}};
  for (const auto& [account, end] : ends) {
    ASSERT_TRUE(store.begin_transaction(Store::Durability::refetchable));
    EXPECT_EQ(synchronous(), kNormal);
    EXPECT_FALSE(store.begin_transaction());  // the open one keeps its setting
    EXPECT_EQ(synchronous(), kNormal);
    std::string err;
    ASSERT_TRUE(store.add_account(test_account(account), err)) << err;
    EXPECT_TRUE(end());
    EXPECT_EQ(synchronous(), kFull);
  }
  std::vector<Account> accounts = store.list_accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].id, "acc-committed");

  ASSERT_TRUE(store.begin_transaction());
  EXPECT_EQ(synchronous(), kFull);
  EXPECT_TRUE(store.commit_transaction());
}

TEST(StoreTransaction, FailedCommitRollsBackSoLaterWritesStandAlone) {
  TempDir dir;
  Store store(dir.file("t.db"));
  std::string err;
  ASSERT_TRUE(store.begin_transaction());
  // With foreign keys checked at commit, a dangling folder makes COMMIT fail.
  ASSERT_TRUE(store.exec("PRAGMA defer_foreign_keys=ON", err));
  ASSERT_TRUE(store.exec(
      "INSERT INTO folders(id,account_id,path) VALUES('fld-x','acc-missing','INBOX')", err));
  ASSERT_TRUE(store.add_account(test_account("acc-in-failed-txn"), err));
  EXPECT_FALSE(store.commit_transaction());
  EXPECT_TRUE(sqlite3_get_autocommit(store.db));

  ASSERT_TRUE(store.add_account(test_account("acc-after"), err));
  std::vector<Account> accounts = store.list_accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].id, "acc-after");
  EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM folders"), 0);
}

// Inside a savepoint SQLite keeps the old content of every page a write
// changes, so the write can be undone; past a limit it moves that to a
// temporary file. A large write in a savepoint (a big folder deleted, a
// batch of messages rewritten) must still go through when it does.
TEST(StoreTransaction, ASavepointWhoseUndoOutgrowsMemoryStillWrites) {
  TempDir dir;
  Store store(dir.file("t.db"));
  std::string err;
  ASSERT_TRUE(fill(store, 24, 1048576));
  ASSERT_TRUE(store.begin_transaction());
  {
    Savepoint outer(store.db);
    Savepoint inner(store.db);
    ASSERT_TRUE(store.exec("UPDATE filler SET b=zeroblob(1048576)", err)) << err;
    ASSERT_TRUE(inner.release());
    ASSERT_TRUE(outer.release());
  }
  ASSERT_TRUE(store.commit_transaction());
  EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM filler WHERE b=zeroblob(1048576)"), 24);
}

TEST(StoreTransaction, OtherThreadsWaitInsteadOfJoiningAnOpenTransaction) {
  TempDir dir;
  Store store(dir.file("t.db"));
  std::string err;
  ASSERT_TRUE(store.add_account(test_account("acc-1"), err));

  ASSERT_TRUE(store.begin_transaction());
  ASSERT_TRUE(store.upsert_folder(test_folder("acc-1", "RolledBack")));
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    store.upsert_folder(test_folder("acc-1", "FromOtherThread"));
    other_done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(other_done);  // held back by the open transaction
  ASSERT_TRUE(store.rollback_transaction());
  other.join();

  std::vector<Folder> folders = store.list_folders("acc-1");
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, "FromOtherThread");
}

// Writes run inside the transaction this thread holds are kept or undone
// on their own, the rest of the transaction standing either way; another
// thread, or a thread without a transaction, cannot run them there.
TEST(StoreTransaction, WritesWithinTheTransactionStandOrFallOnTheirOwn) {
  TempDir dir;
  Store store(dir.file("t.db"));
  std::string err;
  EXPECT_FALSE(store.transaction_is_mine());
  EXPECT_FALSE(store.write_within_transaction([] { return true; }));

  ASSERT_TRUE(store.begin_transaction());
  EXPECT_TRUE(store.transaction_is_mine());
  ASSERT_TRUE(store.add_account(test_account("acc-outer"), err));
  EXPECT_TRUE(store.write_within_transaction(
      [&] { return store.add_account(test_account("acc-kept"), err); }));
  EXPECT_FALSE(store.write_within_transaction([&] {
    return store.add_account(test_account("acc-undone"), err) &&
           store.add_account(test_account("acc-outer"), err);  // exists: refused
  }));
  EXPECT_THROW(store.write_within_transaction([&]() -> bool {
    store.add_account(test_account("acc-thrown"), err);
    throw std::runtime_error("step failed");
  }),
               std::runtime_error);
  std::thread([&] {
    EXPECT_FALSE(store.transaction_is_mine());
  }).join();
  EXPECT_TRUE(store.commit_transaction());

  std::set<std::string> ids;
  for (const Account& a : store.list_accounts()) ids.insert(a.id);
  EXPECT_EQ(ids, (std::set<std::string>{"acc-outer", "acc-kept"}));
}

// Idle, the store gives back the writer's page cache (up to 64 MiB) as well
// as the search connections'; the pages are read again when next needed.
TEST(StoreMemory, IdleStoreGivesBackTheWritersCache) {
  TempDir dir;
  Store store(dir.file("t.db"));
  ASSERT_TRUE(fill(store, 4000, 3000));
  auto cache_bytes = [&] {
    int used = 0, highest = 0;
    sqlite3_db_status(store.db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  ASSERT_EQ(count_rows(store, "SELECT COUNT(*) FROM filler WHERE length(b)=3000"), 4000);
  ASSERT_GT(cache_bytes(), 8 << 20);
  store.release_idle_memory();
  EXPECT_LT(cache_bytes(), 1 << 20);
  EXPECT_EQ(count_rows(store, "SELECT COUNT(*) FROM filler WHERE length(b)=3000"), 4000);
}

TEST(StoreConcurrency, ThreadsWritingAndReadingStayConsistent) {
  TempDir dir;
  Store store(dir.file("c.db"));
  std::string err;
  ASSERT_TRUE(store.add_account(test_account("acc-1"), err));

  const auto deadline = std::chrono::steady_clock::now() + 1s;
  constexpr int kWriters = 3;
  std::atomic<int> written[kWriters] = {};
  std::atomic<int> committed{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;

  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        std::string path = "w" + std::to_string(w) + "/" + std::to_string(i);
        if (!store.upsert_folder(test_folder("acc-1", path)) ||
            !store.set_folder_uidvalidity("acc-1", path, i, i) ||
            !store.set_account_status("acc-1", "syncing", path, "")) {
          ++failures;
        }
        ++written[w];
      }
    });
  }
  // A thread grouping its writes in transactions, half of which it drops.
  threads.emplace_back([&] {
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      if (!store.begin_transaction()) {
        ++failures;
        continue;
      }
      store.upsert_folder(test_folder("acc-1", "txn/" + std::to_string(i)));
      store.upsert_folder(test_folder("acc-1", "txn/" + std::to_string(i) + "/child"));
      if (i % 2 == 0) {
        if (store.commit_transaction())
          ++committed;
        else
          ++failures;
      } else {
        store.rollback_transaction();
      }
    }
  });
  // A reader that must never see a child without its parent.
  threads.emplace_back([&] {
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<Folder> folders = store.list_folders("acc-1");
      std::set<std::string> paths;
      for (const Folder& f : folders) paths.insert(f.path);
      for (const std::string& p : paths) {
        const std::string suffix = "/child";
        if (p.size() > suffix.size() &&
            p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            !paths.count(p.substr(0, p.size() - suffix.size()))) {
          ++failures;
        }
      }
    }
  });
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures, 0);
  int64_t expected = 2 * committed;
  for (auto& n : written) expected += n;
  EXPECT_EQ(static_cast<int64_t>(store.list_folders("acc-1").size()), expected);
  EXPECT_EQ(
      count_rows(store,
                 "SELECT COUNT(*) FROM folders WHERE path GLOB 'w*' AND uidvalidity=highest_uid"),
      expected - 2 * committed);
  EXPECT_TRUE(store.integrity_ok());
}

// ---- What a kill -9 leaves, read back with plain SQLite ---------------------

std::string integrity(sqlite3* db) {
  Statement st(db, "PRAGMA integrity_check");
  return st.next_row() ? st.text(0) : sqlite3_errmsg(db);
}

// Runs body in a child process, which body ends with a kill -9 of itself
// (kill_self) while its store is still open; true when the child died so.
bool died_killed(const std::function<void()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(2);  // body gave up before its kill
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

void kill_self() { kill(getpid(), SIGKILL); }

// A transaction larger than its connection's cache writes pages to the log
// before COMMIT, and writes some of them there again; under NORMAL, as for
// fetched batches, nothing syncs after the commit. Once COMMIT returned,
// the commit is the file's, whether or not another connection (as the
// checkpoint thread does) copied it into the database first.
TEST(StoreCrash, ASpillingCommitOutlivesAKillWithAndWithoutACheckpoint) {
  constexpr int kRows = 3000;
  for (bool checkpointed : {false, true}) {
    SCOPED_TRACE(checkpointed ? "checkpointed by another connection" : "left in the log");
    TempDir dir;
    const std::string path = dir.file("engine.db");
    ASSERT_TRUE(died_killed([&] {
      Store store(path);
      std::string err;
      const std::string rows = std::to_string(kRows);
      if (!store.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, round INTEGER, v BLOB);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                          rows + ") INSERT INTO t SELECT i, 0, randomblob(700) FROM n",
                      err) ||
          !store.exec("PRAGMA cache_size=16", err) ||
          !store.begin_transaction(Store::Durability::refetchable) ||
          !store.exec("UPDATE t SET round=1, v=randomblob(700)", err) ||
          !store.exec("UPDATE t SET round=2, v=randomblob(700)", err) ||
          !store.commit_transaction())
        return;
      if (checkpointed) {
        sqlite3* other = nullptr;
        const bool copied =
            sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr) == SQLITE_OK;
        sqlite3_close(other);
        if (!copied) return;
      }
      kill_self();
    }));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(integrity(db), "ok");
    {
      Statement st(db, "SELECT COUNT(*) FROM t WHERE round=2");
      EXPECT_TRUE(st.next_row()) << sqlite3_errmsg(db);
      EXPECT_EQ(st.int64(0), kRows);
    }
    sqlite3_close(db);
  }
}

// Each commit of the tests below writes kRowsPerCommit rows of one batch,
// some 100 KB in all.
constexpr int kRowsPerCommit = 8;

bool write_batch(Store& store, int batch, std::string& err) {
  const std::string b = std::to_string(batch);
  return store.begin_transaction(Store::Durability::refetchable) &&
         store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                        std::to_string(kRowsPerCommit) +
                        ") INSERT INTO batches SELECT " + b + ", randomblob(12000) FROM n",
                    err) &&
         store.commit_transaction();
}

// Batches that are not whole, as "batch:rows", or the read's error; empty
// when all are whole.
std::string torn_batches(sqlite3* db) {
  std::string torn;
  Statement st(db, "SELECT batch, COUNT(*) FROM batches GROUP BY batch HAVING COUNT(*)<>?");
  st.bind(1, kRowsPerCommit);
  while (st.next_row()) torn += std::to_string(st.int64(0)) + ":" + std::to_string(st.int64(1)) + " ";
  if (st.failed()) torn += sqlite3_errmsg(db);
  return torn;
}

int64_t last_batch(sqlite3* db) {
  Statement st(db, "SELECT COALESCE(MAX(batch), 0) FROM batches");
  return st.next_row() ? st.int64(0) : -1;
}

void create_batches(Store& store) {
  std::string err;
  ASSERT_TRUE(store.exec("CREATE TABLE IF NOT EXISTS batches(batch INTEGER, b BLOB)", err)) << err;
}

// Another connection, reading all along, only ever sees whole commits.
TEST(StoreCrash, ReadersSeeOnlyWholeCommits) {
  TempDir dir;
  const std::string path = dir.file("engine.db");
  Store store(path);
  create_batches(store);
  std::atomic<bool> done{false};
  std::atomic<bool> faulted{false};
  std::string reader_fault;  // the reader's own until it is joined
  std::thread reader([&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    while (!done && reader_fault.empty()) reader_fault = torn_batches(db);
    faulted = !reader_fault.empty();
    sqlite3_close(db);
  });
  std::string err;
  for (int batch = 1; batch <= 300 && !faulted; ++batch)
    ASSERT_TRUE(write_batch(store, batch, err)) << err;
  done = true;
  reader.join();
  EXPECT_EQ(reader_fault, "");
  EXPECT_EQ(last_batch(store.db), 300);
}

// A writer killed at random moments (fixed seed) loses no commit it saw
// succeed, and leaves no commit in part.
TEST(StoreCrash, AKilledWriterLosesNoCommitItSawSucceed) {
  TempDir dir;
  const std::string path = dir.file("engine.db");
  {
    Store store(path);
    create_batches(store);
  }
  std::mt19937 draw(20261215);
  int64_t next = 1;
  for (int round = 0; round < 12; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      Store store(path);
      std::string err;
      for (int64_t batch = next;; ++batch) {
        if (!write_batch(store, static_cast<int>(batch), err)) _exit(3);
        if (write(pipe_fds[1], &batch, sizeof batch) != sizeof batch) _exit(4);
      }
    }
    close(pipe_fds[1]);
    const int commits = std::uniform_int_distribution<int>(1, 40)(draw);
    int64_t seen = next - 1;
    for (int i = 0; i < commits; ++i) ASSERT_EQ(read(pipe_fds[0], &seen, sizeof seen), ssize_t{sizeof seen});
    // Somewhere inside a later commit.
    usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(draw));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " writer ended with " << status;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(integrity(db), "ok") << "round " << round;
    EXPECT_EQ(torn_batches(db), "") << "round " << round;
    const int64_t last = last_batch(db);
    sqlite3_close(db);
    ASSERT_GE(last, seen) << "round " << round;
    next = last + 1;
  }
}

}  // namespace
}  // namespace orvane
