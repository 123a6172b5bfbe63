// The organize tools through the real engine against mail synced from
// Dovecot: each changes the store (and the server) as its engine command
// does, on the account of the message it acts on, and leaves one audit row
// with the change it made.

#include "agent/tests/agent_mail_daemon.h"

namespace orvane {
namespace {

class OrganizeTools : public AgentMailTest {
 protected:
  void SetUp() override {
    AgentMailTest::SetUp();
    mailbox->append("INBOX", dated_message("alpha", "Wed, 05 Mar 2025 10:00:00 +0000"));
    // Two copies of one message; the newer is the one found by its Message-ID.
    const std::string dup = "Message-ID: <dup@example.org>\r\n";
    mailbox->append("INBOX", "Subject: dup old\r\nDate: Mon, 03 Mar 2025 10:00:00 +0000\r\n" + dup +
                                 "\r\nold\r\n");
    mailbox->append("INBOX", "Subject: dup new\r\nDate: Tue, 04 Mar 2025 10:00:00 +0000\r\n" + dup +
                                 "\r\nnew\r\n");
    start_with_agent();
    grant(kAccount, "organize");
  }

  // Waits until the queue worker has carried the item to the server.
  void expect_done(const json& queue_id) {
    std::optional<json> e = client->wait_event("queue_changed", 20000, [&](const json& d) {
      return d.value("queue_id", "") == queue_id && d.value("status", "") != "processing";
    });
    ASSERT_TRUE(e) << "queue item " << queue_id << " was not worked";
    EXPECT_EQ((*e)["data"]["status"], "done") << *e;
  }

  // The system flags of the folder's first message on the server, sorted,
  // \Recent left out.
  std::string server_flags(const std::string& folder) {
    return server_python("M.select('\"" + folder + "\"', readonly=True)\n"
                         "typ, d = M.fetch('1', '(FLAGS)')\n"
                         "flags = imaplib.ParseFlags(d[0])\n"
                         "print(' '.join(sorted(f.decode() for f in flags if f != b'\\\\Recent')))");
  }

  std::string stored(const std::string& column, const std::string& id) {
    return sql_text("SELECT " + column + " FROM messages WHERE id='" + id + "'");
  }

  std::string tags_of(const std::string& message_id) {
    return sql_text("SELECT group_concat(tag, ',') FROM (SELECT tag FROM message_tags WHERE "
                    "message_id='" + message_id + "' ORDER BY tag)");
  }
};

TEST_F(OrganizeTools, TagsByIdOrByMessageIdHeader) {
  const std::string alpha = id_of("alpha");
  json tagged = call("set_tags", {{"message_id", alpha}, {"add", {"todo", "work"}}, {"account_id", other}});
  EXPECT_EQ(tagged["result"],
            tool_answer("set_tags", kAccount,
                        json{{"message_id", alpha}, {"tags", {"todo", "work"}}}));
  EXPECT_EQ(tags_of(alpha), "todo,work");
  EXPECT_EQ(last_audit(),
            (std::vector<std::string>{kAccount, "set_tags", "<alpha@example.org>", "ok", "tags"}));

  call("set_tags", {{"message_id", alpha}, {"remove", {"todo"}}});
  EXPECT_EQ(tags_of(alpha), "work");

  // By header: the newest copy in the account the tool's arguments name.
  json by_header = call("set_tags", {{"header_message_id", "<dup@example.org>"},
                                     {"account_id", kAccount},
                                     {"add", {"seen-by-agent"}}});
  EXPECT_EQ(by_header["result"]["data"]["message_id"], id_of("dup new"));
  EXPECT_EQ(tags_of(id_of("dup new")), "seen-by-agent");
  EXPECT_EQ(tags_of(id_of("dup old")), "");
}

TEST_F(OrganizeTools, FlagsReachTheServerAndUnsetOnesStay) {
  const std::string alpha = id_of("alpha");
  json first = call("set_flags", {{"message_id", alpha}, {"seen", true}});
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["result"]["data"]["message_id"], alpha);
  EXPECT_EQ(last_audit(), (std::vector<std::string>{kAccount, "set_flags", "<alpha@example.org>",
                                                    "ok", "seen:0->1 flagged:0->0"}));
  EXPECT_EQ(stored("seen || flagged", alpha), "10");
  expect_done(first["result"]["data"]["queued_op"]);
  EXPECT_EQ(server_flags("INBOX"), "\\Seen");

  // A seen that is no boolean is refused, not read as the message's own
  // value; one left out keeps it.
  EXPECT_EQ(call("set_flags", {{"message_id", alpha}, {"seen", "no"}, {"flagged", true}})["error"]
               ["message"],
            "seen must be a boolean");
  EXPECT_EQ(stored("seen || flagged", alpha), "10");
  json second = call("set_flags", {{"message_id", alpha}, {"flagged", true}});
  EXPECT_EQ(last_audit()[4], "seen:1->1 flagged:0->1");
  EXPECT_EQ(stored("seen || flagged", alpha), "11");
  expect_done(second["result"]["data"]["queued_op"]);
  EXPECT_EQ(server_flags("INBOX"), "\\Flagged \\Seen");
}

TEST_F(OrganizeTools, MovesAndArchivesReachTheServer) {
  const std::string alpha = id_of("alpha");
  const std::string dup = id_of("dup new");
  json moved = call("move_message", {{"message_id", alpha}, {"dest_folder", "Junk"}});
  ASSERT_EQ(moved["ok"], true) << moved;
  EXPECT_EQ(last_audit(), (std::vector<std::string>{kAccount, "move_message", "<alpha@example.org>",
                                                    "ok", "INBOX->Junk"}));
  EXPECT_EQ(stored("folder_path", alpha), "Junk");
  expect_done(moved["result"]["data"]["queued_op"]);
  EXPECT_EQ(server_subjects("Junk"), "alpha");

  json archived = call("archive_message", {{"message_id", dup}});
  ASSERT_EQ(archived["ok"], true) << archived;
  EXPECT_EQ(last_audit()[4], "INBOX->Archive");
  EXPECT_EQ(stored("folder_path", dup), "Archive");
  expect_done(archived["result"]["data"]["queued_op"]);
  EXPECT_EQ(server_subjects("Archive"), "dup new");

  // Into the trash by any name: refused, nothing queued, nothing moved.
  for (const char* trash : {"Trash", "trash", "Deleted Messages"}) {
    EXPECT_EQ(call("move_message", {{"message_id", alpha}, {"dest_folder", trash}})["error"]["message"],
              "moving a message into the trash is a delete operation and is never permitted for "
              "agents");
  }
  EXPECT_EQ(stored("folder_path", alpha), "Junk");
  EXPECT_EQ(server_subjects("Trash"), "");
}

// The account's trash below INBOX under a name in the server's own
// encoding, and a second folder the server flags \Trash under a name that
// does not say so: no name the server takes for either lets a move through.
TEST_F(OrganizeTools, NoNameTheServerTakesForATrashLetsAMoveThrough) {
  for (const char* folder : {"INBOX/Papierk&APY-rb", "Corbeille", "INBOX/Projekte"}) mailbox->create(folder);
  sync();
  sql("UPDATE accounts SET trash_folder='INBOX/Papierk&APY-rb' WHERE id='" + std::string(kAccount) + "'");
  const std::string alpha = id_of("alpha");
  for (const char* trash : {"inbox/Papierk&APY-rb", "Inbox/Papierkörb", "INBOX/Papierk&APY-rb/",
                            "INBOX//Papierk&APY-rb", "INBOX.Papierk&APY-rb", "Corbeille", "corbeille",
                            "Corbeille/"}) {
    EXPECT_EQ(call("move_message", {{"message_id", alpha}, {"dest_folder", trash}})["error"]["message"],
              "moving a message into the trash is a delete operation and is never permitted for "
              "agents")
        << trash;
    EXPECT_EQ(last_audit()[4], "move_to_trash_never_permitted") << trash;
  }
  EXPECT_EQ(stored("folder_path", alpha), "INBOX");

  json moved = call("move_message", {{"message_id", alpha}, {"dest_folder", "INBOX/Projekte"}});
  ASSERT_EQ(moved["ok"], true) << moved;
  expect_done(moved["result"]["data"]["queued_op"]);
  EXPECT_EQ(server_subjects("INBOX/Projekte"), "alpha");
  EXPECT_EQ(server_subjects("INBOX/Papierk&APY-rb"), "");
  EXPECT_EQ(server_subjects("Corbeille"), "");
}

}  // namespace
}  // namespace orvane
