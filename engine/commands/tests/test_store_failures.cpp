// The engine program against Dovecot when its store fails it: an earlier
// release's file another process holds locked at start, rows a sync cannot
// delete, and reads while another process holds the file's write lock.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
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
// says the file's upgrade waits and what to do, and neither calls the file
// corrupt nor says to delete it (it holds an import, which is nowhere
// else); no sync runs meanwhile, and a change of a message is refused as a
// store that could not be read, worth another try, not as a message that
// does not exist. Once the lock goes the upgrade is made, the marking of
// the rows with it, without waiting for a sync: the import moved to the
// trash then stays in the store alone, and every message is there as it
// was.
TEST_F(StoreFailures, AnEarlierFileLockedAtStartIsUpgradedOnceTheLockGoes) {
  mailbox->create("Trash");
  mailbox->append("INBOX", plain_message("one", "<one@example.org>"));
  start();
  sync();
  client->result("import_eml",
                 args({{"uid", 20},
                       {"raw", "From: ann@example.org\r\nSubject: imported\r\n\r\nmine\r\n"}}));
  const std::string imported = sql_text("SELECT id FROM messages WHERE subject='imported'");
  kill_engine();
  sql("ALTER TABLE messages DROP COLUMN origin");
  sql("DELETE FROM store_meta WHERE key='message_origins_marked'");

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(home.file(".orvane/engine.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  launch_engine();
  const std::string pending =
      client->result("status", json::object()).value("store_upgrade_error", "");
  EXPECT_EQ(pending,
            "another process holds the file's write lock: database is locked; close the other "
            "program that has the file open: the upgrade is made once it lets go");
  json failed = sync_record();
  EXPECT_EQ(failed["result"], "failed");
  EXPECT_EQ(failed["error"]["message"], "the store's upgrade is not finished: " + pending);
  const json unreadable{{"category", "local"},
                        {"message", "message store could not be read"},
                        {"retryable", true},
                        {"owner", ""}};
  EXPECT_EQ(refusal_of("set_flags", {{"message_id", imported}, {"seen", true}}), unreadable);
  EXPECT_EQ(refusal_of("get_message", {{"message_id", imported}}), unreadable);
  const std::string said = daemon->stderr_text();
  EXPECT_EQ(said.find("corrupt"), std::string::npos) << said;
  EXPECT_EQ(said.find("delete the db file"), std::string::npos) << said;

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // The queue pass, every five seconds, makes the upgrade.
  json upgrade_error = pending;
  for (int i = 0; i < 120 && !upgrade_error.is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    upgrade_error = client->result("status", json::object())["store_upgrade_error"];
  }
  EXPECT_EQ(upgrade_error, nullptr);
  json trashed = client->result("delete_message", {{"message_id", imported}});
  EXPECT_EQ(trashed["moved_to"], "Trash");
  if (const std::string op = trashed.value("queued_op", ""); !op.empty())
    EXPECT_TRUE(client->wait_event("queue_changed", 20000, [&](const json& d) {
      return d.value("queue_id", "") == op && d.value("status", "") == "done";
    })) << op;
  sync();
  EXPECT_EQ(subjects(), (std::vector<std::string>{"imported", "one"}));
  EXPECT_EQ(sql("SELECT folder_path || ' ' || origin FROM messages ORDER BY subject"),
            (std::vector<std::string>{"Trash import", "INBOX server"}));
  EXPECT_EQ(server_subjects("Trash"), "");
  json listed = client->result("list_messages", args({{"folder", "INBOX"}}));
  EXPECT_EQ(listed["messages"].size(), 1u) << listed;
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

// Another process holds the file's write lock while six changes of
// imported mail (which change the store alone) wait in turn for the
// store's writer, each of which would wait two seconds for the file. A
// read asked after them is answered once the first wait has run out, not
// after all of theirs; the changes are refused.
TEST_F(StoreFailures, AReadWaitsBehindAHeldFileNoLongerThanAWriteDoes) {
  start();
  std::vector<std::string> imported;
  for (int i = 0; i < 6; ++i)
    imported.push_back(client->result(
        "import_eml", args({{"raw", "From: ann@example.org\r\nSubject: imported " +
                                        std::to_string(i) + "\r\n\r\nmine\r\n"}}))["id"]);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(home.file(".orvane/engine.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE store_meta SET value=value", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::vector<std::thread> changes;
  for (const std::string& id : imported) {
    changes.emplace_back([&, id] {
      EngineClient own(*daemon);
      EXPECT_EQ(own.call("set_flags", json{{"message_id", id}, {"flagged", true}})["ok"], false);
    });
  }
  // The changes reach the engine first.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = std::chrono::steady_clock::now();
  json listed = client->result("list_messages", args({{"folder", "INBOX"}}));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(listed["messages"].size(), 6u);
  EXPECT_LT(waited, std::chrono::seconds(4));
  for (std::thread& t : changes) t.join();
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

}  // namespace
}  // namespace orvane
