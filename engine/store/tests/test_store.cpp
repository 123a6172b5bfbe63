#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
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

TEST(StoreOpen, MailInSentFoldersBecomesSeenAtOpen) {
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
    EXPECT_EQ(f.unread, c.sent ? 0 : 2);
    Statement st(store.db, "SELECT COUNT(*) FROM messages WHERE folder_path=? AND seen=0");
    st.bind_all(c.path);
    ASSERT_TRUE(st.next_row());
    EXPECT_EQ(st.int64(0), c.sent ? 0 : 2);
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
  ASSERT_TRUE(store.exec("CREATE TABLE filler(b BLOB)", err)) << err;
  ASSERT_TRUE(store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<24) "
                         "INSERT INTO filler SELECT randomblob(1048576) FROM n",
                         err))
      << err;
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

}  // namespace
}  // namespace orvane
