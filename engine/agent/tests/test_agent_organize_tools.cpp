// The organize tools through the real engine against mail synced from
// Dovecot: each changes the store (and the server) as its engine command
// does, on the account of the message it acts on, and leaves one audit row
// with the change it made.

#include <atomic>
#include <thread>
#include <vector>

#include "agent/tests/agent_mail_daemon.h"
#include "commands/tests/account_daemon.h"
#include "runtime/trash_destination.h"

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

  // The reply of a move the store let through, whose queued item carries
  // the agent's id: the queue, which finds the destination among the
  // server's trash folders, refuses it for good, and the message (alpha)
  // stays in the INBOX on both sides.
  void expect_refused_by_the_queue(const json& reply, const std::string& message_id,
                                   const std::string& destination) {
    ASSERT_EQ(reply["ok"], true) << reply;
    const std::string op = reply["result"]["data"]["queued_op"];
    EXPECT_EQ(sql_text("SELECT json_extract(payload_json,'$.agent_id') FROM op_queue WHERE id='" +
                       op + "'"),
              agent_id);
    std::optional<json> failed = client->wait_event(
        "folder_op_failed", 30000, [&](const json& d) { return d.value("kind", "") == "move"; });
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["data"]["error"], kTrashMoveRefusal);
    EXPECT_EQ(sql_text("SELECT status FROM op_queue WHERE id='" + op + "'"), "failed");
    EXPECT_EQ(stored("folder_path", message_id), "INBOX");
    EXPECT_EQ(server_subjects(destination), "");
    EXPECT_NE(server_subjects("INBOX").find("alpha"), std::string::npos);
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

// A tag an agent adds shows to the user as written, on one line: one with
// a line break, a reordering mark or a zero-width character is refused
// and nothing is tagged. The user's own tags are not the agent's to judge,
// and such a tag may still be removed.
TEST_F(OrganizeTools, AnAgentsTagsShowAsWritten) {
  const std::string alpha = id_of("alpha");
  const json refused = refusal(
      "protocol",
      "a tag must not contain a control character, a line break, a reordering mark or a "
      "zero-width character",
      false, kAccount);
  const char* const tags[] = {
      "two\nlines",   "carriage\rreturn",     "tab\tbed",
      "next\xC2\x85line", "line\xE2\x80\xA8sep",   "urgent\xE2\x80\xAEtxt.exe",
      "iso\xE2\x81\xA6" "late", "zero\xE2\x80\x8Bwidth", "\xEF\xBB\xBF" "bom",
  };
  for (const char* tag : tags) {
    json reply = call("set_tags", {{"message_id", alpha}, {"add", {"fine", tag}}});
    EXPECT_EQ(reply["error"], refused) << tag;
    EXPECT_EQ(last_audit()[4], "tag_not_shown_as_written") << tag;
  }
  EXPECT_EQ(tags_of(alpha), "");

  client->result("set_message_tags", {{"message_id", alpha}, {"add", {"odd\xE2\x80\x8Btag"}}});
  EXPECT_EQ(call("set_tags", {{"message_id", alpha}, {"remove", {"odd\xE2\x80\x8Btag"}}})["ok"],
            true);
  EXPECT_EQ(tags_of(alpha), "");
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

// An agent moves mail only into a folder the user sees. A folder another
// client made since the engine last listed them may be a trash: a move to
// one the store does not know is refused at once, and a move the store
// took for an ordinary folder is tested again when the queue carries it
// out, against the folders the server lists then.
TEST_F(OrganizeTools, MovesGoOnlyIntoKnownFoldersAndNeverIntoATrashMadeMeanwhile) {
  const std::string alpha = id_of("alpha");
  for (const char* dest : {"Bin", "\xEF\xBC\xB4rash", "%", "*", "INBOX/Nowhere"}) {
    json refused = call("move_message", {{"message_id", alpha}, {"dest_folder", dest}});
    EXPECT_EQ(refused["error"], refusal("local", "destination folder not found", false, kAccount))
        << dest;
    EXPECT_EQ(last_audit()[4], "dest_not_found") << dest;
  }
  // Another client creates the folder the server flags \Trash.
  server_python("M.create('Corbeille')");
  EXPECT_EQ(call("move_message", {{"message_id", alpha}, {"dest_folder", "Corbeille"}})["error"]
               ["message"],
            "destination folder not found");

  // The store knows the name, but not yet what the server made of it.
  sql("INSERT INTO folders(id,account_id,path) VALUES('fld-corbeille','" + std::string(kAccount) +
      "','Corbeille')");
  expect_refused_by_the_queue(
      call("move_message", {{"message_id", alpha}, {"dest_folder", "Corbeille"}}), alpha,
      "Corbeille");

  // Mail the server never had moves in the store alone: nothing to test
  // against the server, nothing queued.
  const std::string imported =
      client->result("import_eml", {{"account_id", kAccount},
                                    {"folder", "INBOX"},
                                    {"raw", "Subject: imported\r\n\r\nkept here\r\n"}})["id"];
  json local = call("move_message", {{"message_id", imported}, {"dest_folder", "Junk"}});
  ASSERT_EQ(local["ok"], true) << local;
  EXPECT_EQ(local["result"]["data"]["queued_op"], "");
  EXPECT_EQ(stored("folder_path", imported), "Junk");
}

// A snooze moves mail too: into a snooze folder the server lists \Trash
// (another client chose it for its trash) an agent's snooze is refused
// like a move there, when the store knows it and, when the store does not
// yet, once the queue finds it in the server's list. A snooze whose move
// was given up leaves no record that shows the mail snoozed.
TEST_F(OrganizeTools, ASnoozeNeverMovesMailIntoATrash) {
  const std::string alpha = id_of("alpha");
  mailbox->create("Later/Snoozed");
  sync();
  ASSERT_EQ(sql_text("SELECT special_use FROM folders WHERE path='Later/Snoozed'"), "\\Trash");
  json refused = call("snooze_message", {{"message_id", alpha}, {"due_at_ms", 1893456000000}});
  EXPECT_EQ(refused["error"], refusal("local", kTrashMoveRefusal, false, kAccount)) << refused;
  EXPECT_EQ(last_audit(), (std::vector<std::string>{kAccount, "snooze_message", "<alpha@example.org>",
                                                    "denied", "move_to_trash_never_permitted"}));
  EXPECT_EQ(stored("folder_path", alpha), "INBOX");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue") + sql_text("SELECT COUNT(*) FROM snoozes"),
            "00");

  // The store takes the folder for an ordinary one; the server's list, read
  // when the queue carries the move out, says otherwise.
  sql("UPDATE folders SET special_use='' WHERE path='Later/Snoozed'");
  expect_refused_by_the_queue(
      call("snooze_message", {{"message_id", alpha}, {"due_at_ms", 1893456000000}}), alpha,
      "Later/Snoozed");
  EXPECT_EQ(client->result("snooze_list", json::object())["snoozes"], json::array());
}

// Another client deletes folders. A move the store still took for one into
// a folder that is gone fails for good when the queue finds it unlisted,
// and the message goes back; once a sync has seen the folders go, a move
// into either is refused at once, also into the one an import keeps shown.
TEST_F(OrganizeTools, NoMoveIntoAFolderTheServerNoLongerHolds) {
  mailbox->create("Gone");
  mailbox->create("Kept");
  sync();
  client->result("import_eml", {{"account_id", kAccount},
                                {"folder", "Kept"},
                                {"raw", "Subject: imported\r\n\r\nkept here\r\n"}});
  EXPECT_EQ(server_python("print(M.delete('Gone')[0], M.delete('Kept')[0])"), "OK OK");

  const std::string alpha = id_of("alpha");
  json moved = call("move_message", {{"message_id", alpha}, {"dest_folder", "Gone"}});
  ASSERT_EQ(moved["ok"], true) << moved;
  std::optional<json> failed = client->wait_event(
      "folder_op_failed", 30000, [&](const json& d) { return d.value("kind", "") == "move"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["data"]["error"], "destination folder not found");
  EXPECT_EQ(stored("folder_path", alpha), "INBOX");
  EXPECT_NE(server_subjects("INBOX").find("alpha"), std::string::npos);

  sync();
  for (const char* dest : {"Gone", "Kept"}) {
    json refused = call("move_message", {{"message_id", alpha}, {"dest_folder", dest}});
    EXPECT_EQ(refused["error"], refusal("local", "destination folder not found", false, kAccount))
        << dest;
    EXPECT_EQ(last_audit()[4], "dest_not_found") << dest;
  }
  EXPECT_EQ(stored("folder_path", alpha), "INBOX");
  EXPECT_EQ(sql("SELECT path || ' ' || on_server FROM folders WHERE path IN ('Gone','Kept')"),
            std::vector<std::string>{"Kept 0"});
}

// A change and its audit row are one step: when only the row cannot be
// written, the call is refused and nothing of its change stays.
TEST_F(OrganizeTools, NoChangeStaysWithoutItsAuditRow) {
  const std::string alpha = id_of("alpha");
  sql("CREATE TRIGGER refuse_audit BEFORE INSERT ON agent_audit BEGIN "
      "SELECT RAISE(ABORT, 'no'); END");
  const json unrecorded = refusal("local", "cannot record the call in the audit log", true, "");
  auto folder_changes = [&] {
    client->drain(300);
    return events_named(*client, "folder_changed").size();
  };
  const size_t announced = folder_changes();
  for (const json& args : {json{{"tool", "set_flags"}, {"seen", true}, {"flagged", true}},
                           json{{"tool", "set_tags"}, {"add", {"todo"}}},
                           json{{"tool", "move_message"}, {"dest_folder", "Junk"}},
                           json{{"tool", "archive_message"}}}) {
    json tool_args = args;
    tool_args.erase("tool");
    tool_args["message_id"] = alpha;
    EXPECT_EQ(call(args["tool"], tool_args)["error"], unrecorded) << args;
  }
  EXPECT_EQ(stored("seen || flagged || folder_path", alpha), "00INBOX");
  EXPECT_EQ(tags_of(alpha), "");
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue"), "0");
  EXPECT_EQ(folder_changes(), announced);  // no change is announced that did not stay

  sql("DROP TRIGGER refuse_audit");
  EXPECT_EQ(call("set_flags", {{"message_id", alpha}, {"seen", true}})["ok"], true);
  EXPECT_EQ(stored("seen", alpha), "1");
  EXPECT_EQ(folder_changes(), announced + 1);
}

// Another program that holds the database's write lock for a moment
// delays a call; it does not fail it.
TEST_F(OrganizeTools, AWriteLockHeldElsewhereForAMomentOnlyDelaysACall) {
  const std::string alpha = id_of("alpha");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(home.file(".orvane/engine.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  json reply = call("set_flags", {{"message_id", alpha}, {"flagged", true}});
  release.join();
  sqlite3_close(other);
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(stored("flagged", alpha), "1");
  EXPECT_EQ(last_audit()[3], "ok");
}

// The tier check and the change are one step: a call under way when the
// user revoked the agent has landed before the revocation was answered, or
// changes nothing. The store marks the revocation in the audit log's own
// order; no call succeeds after that mark.
TEST_F(OrganizeTools, NoCallLandsAfterTheRevocation) {
  const std::string alpha = id_of("alpha");
  sql("CREATE TRIGGER mark_revocation AFTER UPDATE OF revoked ON agent_agents WHEN NEW.revoked=1 "
      "BEGIN INSERT INTO agent_audit(id,ts,agent_id,tool,result) VALUES('aud-revoked', "
      "CAST(strftime('%s','now') AS INTEGER), NEW.id, 'REVOKED', 'mark'); END");
  std::vector<std::thread> callers;
  std::atomic<int> landed{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      EngineClient c(*daemon);
      for (int n = 0; n < 400; ++n) {
        json reply = c.call("agent_call", {{"token", token},
                                           {"tool", "set_flags"},
                                           {"args", {{"message_id", alpha}, {"seen", (n + i) % 2 == 0}}}});
        if (!reply.value("ok", false)) return;
        ++landed;
      }
    });
  }
  while (landed < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  client->result("agent_revoke", {{"agent_id", agent_id}});
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM agent_audit WHERE result='ok' AND rowid>"
                     "(SELECT rowid FROM agent_audit WHERE id='aud-revoked')"),
            "0");
  EXPECT_EQ(last_audit()[4], "token_revoked");
}

}  // namespace
}  // namespace orvane
