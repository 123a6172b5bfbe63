// The engine program against Dovecot when its store fails it: rows a sync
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
