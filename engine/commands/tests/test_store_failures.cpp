// The engine program against Dovecot when its store fails it: an earlier
// release's file another process holds locked at start, and rows a sync
// cannot delete.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "commands/tests/mail_daemon.h"

namespace orvane {
namespace {

class StoreFailures : public MailDaemonTest {
 protected:
  // One sync of the account; its sync_finished data.
  json sync_record() {
    const std::string op_id =
        client->result("start_sync", args({{"background", false}})).value("op_id", "");
    std::optional<json> done = client->wait_event(
        "sync_finished", 60000, [&](const json& d) { return d.value("op_id", "") == op_id; });
    EXPECT_TRUE(done) << "sync did not finish";
    return done ? (*done)["data"] : json();
  }

  std::vector<std::string> subjects() {
    return sql("SELECT subject FROM messages ORDER BY subject");
  }
};

// An earlier release's file, opened while another process holds its write
// lock longer than a write waits for it. The engine starts all the same,
// says the file's upgrade waits, and neither calls the file corrupt nor
// says to delete it (it holds an import, which is nowhere else); no sync
// runs meanwhile. Once the lock goes the next sync makes the upgrade and
// runs, and every message is there as it was.
TEST_F(StoreFailures, AnEarlierFileLockedAtStartIsUpgradedOnceTheLockGoes) {
  mailbox->append("INBOX", plain_message("one", "<one@example.org>"));
  start();
  sync();
  client->result("import_eml",
                 args({{"uid", 20},
                       {"raw", "From: ann@example.org\r\nSubject: imported\r\n\r\nmine\r\n"}}));
  kill_engine();
  sql("ALTER TABLE messages DROP COLUMN origin");
  sql("DELETE FROM store_meta WHERE key='message_origins_marked'");

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(home.file(".orvane/engine.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  launch_engine();
  const std::string pending =
      client->result("status", json::object()).value("store_upgrade_error", "");
  EXPECT_EQ(pending.rfind("another process holds the file's write lock: ", 0), 0u) << pending;
  json failed = sync_record();
  EXPECT_EQ(failed["result"], "failed");
  EXPECT_EQ(failed["error"]["message"], "the store's upgrade is not finished: " + pending);
  const std::string said = daemon->stderr_text();
  EXPECT_EQ(said.find("corrupt"), std::string::npos) << said;
  EXPECT_EQ(said.find("delete the db file"), std::string::npos) << said;

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  sync();
  EXPECT_EQ(client->result("status", json::object())["store_upgrade_error"], nullptr);
  EXPECT_EQ(subjects(), (std::vector<std::string>{"imported", "one"}));
  EXPECT_EQ(sql("SELECT origin FROM messages ORDER BY subject"),
            (std::vector<std::string>{"import", "server"}));
  json listed = client->result("list_messages", args({{"folder", "INBOX"}}));
  EXPECT_EQ(listed["messages"].size(), 2u) << listed;
}

// Two messages expunged on the server, one of whose rows the store cannot
// delete (a trigger refuses it): the sync counts the one it deleted, and
// the next sync, which compares the folder in full again, deletes the
// other once it can be.
TEST_F(StoreFailures, ASyncCountsOnlyTheDeletesItMade) {
  mailbox->append("INBOX", plain_message("stays"));
  const uint32_t gone = mailbox->append("INBOX", plain_message("gone"));
  const uint32_t stuck = mailbox->append("INBOX", plain_message("stuck"));
  start();
  sync();
  sql("CREATE TRIGGER stuck_row BEFORE DELETE ON messages WHEN OLD.subject='stuck' BEGIN "
      "SELECT RAISE(ABORT, 'disk I/O error'); END");
  mailbox->expunge("INBOX", gone);
  mailbox->expunge("INBOX", stuck);
  json first = sync_record();
  EXPECT_EQ(first["result"], "succeeded") << first;
  EXPECT_EQ(first["counts"]["messages_deleted"], 1) << first;
  EXPECT_EQ(subjects(), (std::vector<std::string>{"stays", "stuck"}));

  sql("DROP TRIGGER stuck_row");
  json second = sync_record();
  EXPECT_EQ(second["counts"]["messages_deleted"], 1) << second;
  EXPECT_EQ(subjects(), (std::vector<std::string>{"stays"}));
}

}  // namespace
}  // namespace orvane
