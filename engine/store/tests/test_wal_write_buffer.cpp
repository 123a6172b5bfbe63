// The store's writer gathers its log writes. With synchronous=NORMAL no
// sync follows a commit, so only the layer's own flush of a finished
// commit puts its frames in the file before other connections are told of
// it: these tests run the store that way to see that flush at work.

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// Each commit writes kRowsPerCommit rows of one batch, some 100 KB in all,
// so a commit spans several of the layer's gathered writes.
constexpr int kRowsPerCommit = 8;

bool write_batch(Store& store, int batch, std::string& err) {
  const std::string b = std::to_string(batch);
  return store.exec("BEGIN", err) &&
         store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                        std::to_string(kRowsPerCommit) +
                        ") INSERT INTO batches SELECT " + b + ", randomblob(12000) FROM n",
                    err) &&
         store.exec("COMMIT", err);
}

void open_for_batches(Store& store) {
  std::string err;
  ASSERT_TRUE(store.exec("PRAGMA synchronous=NORMAL", err)) << err;
  ASSERT_TRUE(store.exec("CREATE TABLE IF NOT EXISTS batches(batch INTEGER, b BLOB)", err)) << err;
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

std::string integrity(sqlite3* db) {
  Statement st(db, "PRAGMA integrity_check");
  return st.next_row() ? st.text(0) : "no answer";
}

// Another connection, reading all along, only ever sees whole commits.
TEST(WalWriteBuffer, ReadersSeeOnlyWholeCommits) {
  TempDir dir;
  const std::string path = dir.file("engine.db");
  Store store(path);
  open_for_batches(store);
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
TEST(WalWriteBuffer, AKilledWriterLosesNoCommitItSawSucceed) {
  TempDir dir;
  const std::string path = dir.file("engine.db");
  {
    Store store(path);
    open_for_batches(store);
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
      if (!store.exec("PRAGMA synchronous=NORMAL", err)) _exit(2);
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

    Store reopened(path);
    ASSERT_EQ(integrity(reopened.db), "ok") << "round " << round;
    EXPECT_EQ(torn_batches(reopened.db), "") << "round " << round;
    const int64_t last = last_batch(reopened.db);
    ASSERT_GE(last, seen) << "round " << round;
    next = last + 1;
  }
}

}  // namespace
}  // namespace orvane
