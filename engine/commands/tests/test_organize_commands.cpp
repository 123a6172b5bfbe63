// set_flags, move_message and delete_message through the engine's socket
// against Dovecot: the store changes at once, the queue worker carries the
// change to the server, and the server is read back with imaplib.

#include "commands/tests/mail_daemon.h"

namespace orvane {
namespace {

class OrganizeCommands : public MailDaemonTest {
 protected:
  // Waits for the queue worker to finish the item; its last event.
  json settled(const std::string& queue_id) {
    std::optional<json> e = client->wait_event("queue_changed", 20000, [&](const json& d) {
      return d.value("queue_id", "") == queue_id && d.value("status", "") != "processing";
    });
    EXPECT_TRUE(e) << "queue item " << queue_id << " was not worked";
    return e ? (*e)["data"] : json();
  }
  void expect_done(const std::string& queue_id) {
    EXPECT_EQ(settled(queue_id), (json{{"queue_id", queue_id}, {"status", "done"}}));
  }

  // The system flags of the folder's first message on the server, sorted,
  // \Recent left out.
  std::string server_flags(const std::string& folder) {
    return server_python("import imaplib\n"
                         "M.select('\"" + folder + "\"', readonly=True)\n"
                         "typ, d = M.fetch('1', '(FLAGS)')\n"
                         "flags = imaplib.ParseFlags(d[0])\n"
                         "print(' '.join(sorted(f.decode() for f in flags if f != b'\\\\Recent')))");
  }
};

TEST_F(OrganizeCommands, FlagsReachTheServerAndUnsetOnesKeepTheirValue) {
  mailbox->append("INBOX", plain_message("flags", "<flags@x>"), /*seen=*/true);
  start();
  sync();
  const std::string id = id_of("flags");
  json r = client->result("set_flags", json{{"message_id", id}, {"flagged", true}});
  EXPECT_EQ(r["message_id"], id);
  EXPECT_EQ(sql_text("SELECT seen || flagged || answered FROM messages WHERE id='" + id + "'"),
            "110");
  expect_done(r["queued_op"]);
  EXPECT_EQ(server_flags("INBOX"), "\\Flagged \\Seen");

  // By Message-ID: the newest message of the account with it.
  r = client->result("set_flags", json{{"header_message_id", "<flags@x>"},
                                       {"account_id", kAccount},
                                       {"seen", false},
                                       {"flagged", false}});
  EXPECT_EQ(r["message_id"], id);
  expect_done(r["queued_op"]);
  EXPECT_EQ(server_flags("INBOX"), "");
  EXPECT_EQ(refusal_of("set_flags", json{{"header_message_id", "<flags@x>"}}),
            (json{{"category", "local"}, {"message", "message not found"}, {"retryable", false},
                  {"owner", ""}}));
}

// A user folder that is merely called "All Mail" is an ordinary folder:
// the message is copied there, not only taken out of the Inbox. Another
// session's message marked \Deleted stays. The moved row takes the UID it
// has there, so the next sync lists it once.
TEST_F(OrganizeCommands, MoveIntoAUserFolderNamedAllMailKeepsTheMessage) {
  mailbox->create("All Mail");
  mailbox->append("INBOX", plain_message("moved", "<moved@x>"));
  uint32_t marked = mailbox->append("INBOX", plain_message("marked", "<marked@x>"));
  mailbox->append("All Mail", plain_message("resident", "<resident@x>"));
  start();
  sync();
  mailbox->add_flag("INBOX", marked, mailimap_flag_new_deleted());
  const std::string id = id_of("moved");
  json r = client->result("move_message", json{{"message_id", id}, {"dest_folder", "All Mail"}});
  EXPECT_EQ(sql_text("SELECT folder_path FROM messages WHERE id='" + id + "'"), "All Mail");
  expect_done(r["queued_op"]);
  EXPECT_EQ(server_subjects("All Mail"), "moved\nresident");
  EXPECT_EQ(server_subjects("INBOX"), "marked");
  EXPECT_EQ(sql_text("SELECT uid FROM messages WHERE id='" + id + "'"),
            server_python("M.select('\"All Mail\"', readonly=True)\n"
                          "typ, d = M.uid('SEARCH', None, 'SUBJECT', 'moved')\n"
                          "print(d[0].decode())"));
  sync();
  EXPECT_EQ(sql("SELECT id FROM messages WHERE subject='moved'"), std::vector<std::string>{id});
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM messages WHERE folder_path='All Mail'"), "2");
}

TEST_F(OrganizeCommands, DeleteGoesToTrashThenForGoodOnceHoweverOftenAsked) {
  mailbox->append("INBOX", plain_message("doomed", "<doomed@x>"));
  start();
  sync();
  const std::string id = id_of("doomed");
  json r = client->result("delete_message", json{{"message_id", id}});
  EXPECT_EQ(r["moved_to"], "Trash");
  expect_done(r["queued_op"]);
  EXPECT_EQ(server_subjects("Trash"), "doomed");
  EXPECT_EQ(server_subjects("INBOX"), "");

  // Already in the Trash: deleted for good even without "permanent".
  json first = client->result("delete_message", json{{"message_id", id}});
  json again = client->result("delete_message", json{{"message_id", id}, {"permanent", true}});
  EXPECT_FALSE(first.contains("moved_to"));
  EXPECT_EQ(again, (json{{"deduped", true}, {"message_id", id}, {"queued_op", first["queued_op"]}}));
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue WHERE kind='delete'"), "1");
  expect_done(first["queued_op"]);
  EXPECT_EQ(server_subjects("Trash"), "");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM messages WHERE id='" + id + "'"), "0");
}

TEST_F(OrganizeCommands, RefusalsChangeNothing) {
  mailbox->append("INBOX", plain_message("stays", "<stays@x>"));
  start();
  sync();
  const std::string id = id_of("stays");
  auto refused = [](const std::string& category, const std::string& message) {
    return json{{"category", category}, {"message", message}, {"retryable", false}, {"owner", ""}};
  };
  for (const char* dest : {"", "Arch\nive", "Arch\tive", "Arch\x7five"}) {
    EXPECT_EQ(refusal_of("move_message", json{{"message_id", id}, {"dest_folder", dest}}),
              refused("protocol", "dest_folder required"))
        << dest;
  }
  EXPECT_EQ(refusal_of("move_message", json{{"message_id", "msg-none"}, {"dest_folder", "X"}}),
            refused("local", "message not found"));

  // A row that exists only here cannot be moved on the server.
  sql("INSERT INTO messages(id,account_id,folder_path,uid) VALUES('msg-local','" +
      std::string(kAccount) + "','INBOX',-3)");
  EXPECT_EQ(refusal_of("move_message", json{{"message_id", "msg-local"}, {"dest_folder", "Archive"}}),
            refused("local", "local placeholder has no server copy; move not queued"));
  EXPECT_EQ(refusal_of("delete_message", json{{"message_id", "msg-local"}}),
            refused("local", "local placeholder has no server copy; move to trash not queued"));

  // A queue item that cannot be stored is reported, and the local change
  // is taken back.
  sql("CREATE TRIGGER no_queue BEFORE INSERT ON op_queue BEGIN SELECT RAISE(FAIL, 'full'); END");
  const json cannot{{"category", "local"}, {"message", "cannot queue operation"},
                    {"retryable", true}, {"owner", ""}};
  EXPECT_EQ(refusal_of("set_flags", json{{"message_id", id}, {"flagged", true}}), cannot);
  EXPECT_EQ(refusal_of("move_message", json{{"message_id", id}, {"dest_folder", "Archive"}}), cannot);
  EXPECT_EQ(refusal_of("delete_message", json{{"message_id", id}, {"permanent", true}}), cannot);
  EXPECT_EQ(sql_text("SELECT folder_path || flagged || deleted FROM messages WHERE id='" + id + "'"),
            "INBOX00");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue"), "0");
}

}  // namespace
}  // namespace orvane
