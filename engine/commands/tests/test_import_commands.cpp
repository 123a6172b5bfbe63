// import_eml and bulk_import_begin through the engine program's socket, and
// imported mail through later syncs against Dovecot.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/tests/account_daemon.h"
#include "commands/tests/mail_daemon.h"
#include "peers/imap_relay.h"
#include "store/base/clock.h"

namespace orvane {
namespace {

const char kTwoAttachments[] =
    "From: Ann <ann@example.test>\r\n"
    "To: bo@example.test\r\n"
    "Subject: Quarterly figures\r\n"
    "Date: Tue, 03 Mar 2026 10:00:00 +0000\r\n"
    "Message-ID: <q1@example.test>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "See attached.\r\n"
    "--b\r\n"
    "Content-Type: text/csv; name=q1.csv\r\n"
    "Content-Disposition: attachment; filename=q1.csv\r\n"
    "\r\n"
    "a,b\r\n"
    "--b\r\n"
    "Content-Type: image/png; name=logo.png\r\n"
    "Content-Disposition: attachment; filename=logo.png\r\n"
    "Content-ID: <logo>\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--b--\r\n";

// An account to import into: folders belong to an account that exists.
std::string account(AccountDaemon& e) {
  return e.add_account({{"email", "imp@example.test"}}).value("id", "");
}

std::string one_part(const std::string& subject) {
  return "From: ann@example.test\r\nSubject: " + subject +
         "\r\nDate: Wed, 04 Mar 2026 09:00:00 +0000\r\n\r\nbody of " + subject + "\r\n";
}

TEST(ImportEml, StoresTheParsedMessageWithItsAttachmentRows) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string acc = account(e);
  const int64_t before = now_epoch();
  json head = e.client().result("import_eml", {{"account_id", acc}, {"raw", kTwoAttachments}});
  const int64_t after = now_epoch();
  EXPECT_TRUE(head.value("id", "").starts_with("msg-")) << head;
  EXPECT_EQ(head["account_id"], acc);
  EXPECT_EQ(head["folder"], "INBOX");
  EXPECT_GE(head.value("uid", 0LL), before);
  EXPECT_LE(head.value("uid", 0LL), after);
  EXPECT_EQ(head["subject"], "Quarterly figures");
  EXPECT_EQ(head["message_id"], "<q1@example.test>");
  EXPECT_EQ(head["has_attachments"], true);
  EXPECT_EQ(head["flags"], (json{{"seen", false},
                                 {"flagged", false},
                                 {"answered", false},
                                 {"deleted", false},
                                 {"draft", false}}));
  // What get_message reads back is what the reply said, with the parsed
  // attachments as rows of metadata: their bytes were not kept.
  json full = e.client().result("get_message", {{"message_id", head["id"]}});
  for (const auto& [key, value] : head.items()) EXPECT_EQ(full[key], value) << key;
  EXPECT_EQ(full["body_text"], "See attached.");
  json names = json::array();
  for (const json& a : full["attachments"]) {
    names.push_back(a.value("filename", "") + "|" + a.value("mime_type", "") + "|" +
                    a.value("content_id", "") + "|" + a.value("state", ""));
  }
  EXPECT_EQ(names, json::array({"q1.csv|text/csv||metadata_only",
                                "logo.png|image/png|logo|metadata_only"}));
  EXPECT_EQ(e.column("SELECT path FROM folders WHERE account_id='" + acc + "'"),
            std::vector<std::string>{"INBOX"});
}

TEST(ImportEml, ImportsOfOneSecondKeepTheirOwnUids) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string acc = account(e);
  json first = e.client().result("import_eml", {{"account_id", acc}, {"raw", one_part("one")}});
  json second = e.client().result("import_eml", {{"account_id", acc}, {"raw", one_part("two")}});
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_NE(first["uid"], second["uid"]);
  EXPECT_EQ(e.column("SELECT subject FROM messages ORDER BY uid"),
            (std::vector<std::string>{"one", "two"}));
}

TEST(ImportEml, AGivenUidRewritesThatMessageInPlace) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string acc = account(e);
  json args{{"account_id", acc}, {"folder", "Archive/2025"}, {"uid", 7}, {"raw", kTwoAttachments}};
  json first = e.client().result("import_eml", args);
  args["raw"] = one_part("replacement");
  json second = e.client().result("import_eml", args);
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["uid"], 7);
  EXPECT_EQ(second["folder"], "Archive/2025");
  EXPECT_EQ(second["subject"], "replacement");
  EXPECT_EQ(second["has_attachments"], false);
  EXPECT_EQ(e.column("SELECT count(*) FROM attachments"), std::vector<std::string>{"0"});
  EXPECT_EQ(e.column("SELECT body_text FROM messages"),
            std::vector<std::string>{"body of replacement"});
}

TEST(ImportEml, TextThatIsNoMessageIsStoredEmptyWithTodaysDate) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string acc = account(e);
  json head = e.client().result("import_eml", {{"account_id", acc}, {"raw", "not a message"}});
  EXPECT_EQ(head["subject"], "");
  EXPECT_EQ(head["from"], "");
  EXPECT_EQ(head.value("date", "").substr(0, 10), now_iso().substr(0, 10));
}

TEST(ImportEml, Refusals) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string acc = account(e);
  struct Case {
    json args;
    json error;
  } cases[] = {
      {{{"account_id", acc}, {"folder", ""}, {"raw", one_part("x")}},
       refusal("protocol", "folder required", false, acc)},
      {{{"account_id", acc}, {"folder", "In\r\nbox"}, {"raw", one_part("x")}},
       refusal("protocol", "folder must not contain a control character", false, acc)},
      {{{"account_id", acc}, {"uid", "7"}, {"raw", one_part("x")}},
       refusal("protocol", "uid must be an integer", false, acc)},
      // No text, no message: a blank one is not stored.
      {{{"account_id", acc}, {"raw", ""}}, refusal("protocol", "raw required", false, acc)},
      {{{"account_id", acc}, {"raw", " \r\n\r\n\t\n"}}, refusal("protocol", "raw required", false, acc)},
      {{{"account_id", acc}}, refusal("protocol", "raw required", false, acc)},
      // Mail goes only to an account that exists.
      {{{"account_id", "acc-nope"}, {"raw", one_part("x")}},
       refusal("local", "account not found", false, "acc-nope")},
      {{{"raw", one_part("x")}}, refusal("protocol", "account_id required", false, "")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.client().call("import_eml", c.args)["error"], c.error) << c.args;
  }
  EXPECT_EQ(e.column("SELECT count(*) FROM messages"), std::vector<std::string>{"0"});
  EXPECT_EQ(e.column("SELECT count(*) FROM folders WHERE account_id<>'" + acc + "'"),
            std::vector<std::string>{"0"});
  // A message the store cannot take is refused, not answered with an empty head.
  e.sql(
      "CREATE TRIGGER no_messages BEFORE INSERT ON messages "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  EXPECT_EQ(e.client().call("import_eml", {{"account_id", acc}, {"raw", one_part("x")}})["error"],
            refusal("local", "cannot store message", true, acc));
  EXPECT_EQ(e.column("SELECT count(*) FROM messages"), std::vector<std::string>{"0"});
}

TEST(BulkImportBegin, CreatesTheAccountWaitingForSignIn) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  json begun = e.client().result(
      "bulk_import_begin", {{"email", "carla@example.test"}, {"imap_host", "imap.example.test"}});
  const std::string account_id = begun["account_id"];
  EXPECT_TRUE(begun.value("session_id", "").starts_with("imp-")) << begun;
  EXPECT_EQ(begun["import_session_id"], begun["session_id"]);
  EXPECT_EQ(begun["status"], "needs_reauth");
  EXPECT_EQ(begun["account_created"], true);
  EXPECT_EQ(events_named(e.client(), "account_status"),
            (std::vector<json>{{{"account_id", account_id},
                                {"status", "needs_reauth"},
                                {"reason", "bulk_import_begin"}}}));
  json accounts = e.client().result("list_accounts")["accounts"];
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["username"], "carla@example.test");
  EXPECT_EQ(accounts[0]["imap_port"], 993);
  EXPECT_EQ(accounts[0]["status"], "needs_reauth");
  EXPECT_EQ(accounts[0]["status_reason"], "bulk import: re-authorisation required");
}

TEST(BulkImportBegin, AnExistingAccountIsKeptAndNeedsSignInAgain) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  json added = e.add_account({{"email", "dan@example.test"}});
  ASSERT_EQ(added["status"], "connected");
  json begun = e.client().result("bulk_import_begin", {{"account_id", added["id"]}});
  EXPECT_EQ(begun["account_id"], added["id"]);
  EXPECT_EQ(begun["account_created"], false);
  EXPECT_EQ(e.client().result("list_accounts")["accounts"][0]["status"], "needs_reauth");
}

TEST(BulkImportBegin, Refusals) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const json credentials = refusal("protocol",
                                   "bulk_import_begin must not carry credentials; the account is "
                                   "registered as needs_reauth (SPEC-ENGINE-002 v1.2)",
                                   false, "");
  struct Case {
    json args;
    json error;
  } cases[] = {
      {{{"email", "e@example.test"}, {"password", ""}}, credentials},
      {{{"email", "e@example.test"}, {"refresh_token", nullptr}}, credentials},
      {{{"account_id", "acc-x"}, {"access_token", "t"}}, credentials},
      {json::object(), refusal("protocol", "email is required", false, "")},
      {{{"account_id", "acc-missing"}},
       refusal("local", "account not found", false, "acc-missing")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.client().call("bulk_import_begin", c.args)["error"], c.error) << c.args;
  }
  EXPECT_EQ(e.client().result("list_accounts")["accounts"], json::array());
  EXPECT_EQ(e.column("SELECT count(*) FROM import_sessions"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Mail imported into folders the server has, then synchronised with the
// server's changes.
class ImportedMailAndSync : public MailDaemonTest {
 protected:
  // "folder uid subject" of every stored message, in that order.
  std::vector<std::string> stored() {
    return sql("SELECT folder_path || ' ' || uid || ' ' || subject FROM messages "
               "ORDER BY folder_path, uid");
  }
};

TEST_F(ImportedMailAndSync, ImportsOutliveEverySyncAndNewMailStillArrives) {
  const uint32_t first = mailbox->append("INBOX", plain_message("first"));
  mailbox->create("Archive");
  mailbox->append("Archive", plain_message("archived"));
  start();
  sync();

  const std::string inbox_uid = std::to_string(
      client->result("import_eml", args({{"raw", one_part("imported")}}))["uid"].get<int64_t>());
  const std::string archive_uid = std::to_string(
      client->result("import_eml", args({{"folder", "Archive"}, {"raw", one_part("imported here")}}))
          ["uid"].get<int64_t>());
  const std::string session =
      client->result("bulk_import_begin", args())["session_id"].get<std::string>();
  client->result("bulk_import_messages",
                 {{"session_id", session},
                  {"folder", "INBOX"},
                  {"messages", json::array({{{"subject", "bulk"}, {"uid", 900000}},
                                            {{"subject", "bulk derived"}, {"message_id", "<d@x>"}}})}});
  client->result("bulk_import_finish", {{"session_id", session}});
  const std::string derived_uid = sql_text("SELECT uid FROM messages WHERE subject='bulk derived'");

  struct Step {
    std::string what;
    std::function<void()> change;  // on the server, before the sync
    std::vector<std::string> server_mail;
  } steps[] = {
      {"new mail, an incremental sync",
       [&] { mailbox->append("INBOX", plain_message("second")); },
       {"Archive 1 archived", "INBOX 1 first", "INBOX 2 second"}},
      {"an expunge, a full comparison", [&] { mailbox->expunge("INBOX", first); },
       {"Archive 1 archived", "INBOX 2 second"}},
      {"new mail after the full comparison",
       [&] { mailbox->append("INBOX", plain_message("third")); },
       {"Archive 1 archived", "INBOX 2 second", "INBOX 3 third"}},
      {"the folder made anew by another client",
       [&] {
         mailbox->remove("Archive");
         mailbox->create("Archive");
         mailbox->append("Archive", plain_message("remade"));
       },
       {"Archive 1 remade", "INBOX 2 second", "INBOX 3 third"}},
  };
  for (const Step& step : steps) {
    step.change();
    sync();
    std::vector<std::string> want = step.server_mail;
    want.push_back("Archive " + archive_uid + " imported here");
    want.push_back("INBOX " + derived_uid + " bulk derived");
    want.push_back("INBOX 900000 bulk");
    want.push_back("INBOX " + inbox_uid + " imported");
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = stored();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << step.what;
  }
}

// Imports without a UID of their own, and another client's messages of the
// same subject and sender: with no Message-ID on either side, or different
// ones minutes apart. No sync and no restart takes a server message for an
// import: each is mail the user brought. An encoded subject and sender
// are stored decoded, so a search finds them.
TEST_F(ImportedMailAndSync, BulkImportsAreNeverTakenForLookAlikesAndAreFoundDecoded) {
  start();
  sync();
  const std::string session =
      client->result("bulk_import_begin", args())["session_id"].get<std::string>();
  json batch = json::array();
  std::vector<std::string> imported;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    batch.push_back({{"subject", "Lunch?"}, {"from", "Ann <ann@example.org>"},
                     {"date", "2023-05-0" + std::to_string(i + 1) + "T10:00:00Z"},
                     {"body_text", "old note " + n}});
    batch.push_back({{"subject", "Lunch?"}, {"from", "Ann <ann@example.org>"}, {"date", now_iso()},
                     {"message_id", "<old-" + n + "@example.org>"}, {"body_text", "recent note " + n}});
    imported.push_back("old note " + n);
    imported.push_back("recent note " + n);
  }
  batch.push_back({{"subject", "=?ISO-8859-1?Q?R=E9union?= plan"},
                   {"from", "=?UTF-8?Q?Ren=C3=A9e?= <renee@example.org>"},
                   {"date", "2023-06-01T09:00:00Z"},
                   {"body_text", "Agenda note"}});
  imported.push_back("Agenda note");
  std::sort(imported.begin(), imported.end());
  client->result("bulk_import_messages",
                 {{"session_id", session}, {"folder", "INBOX"}, {"messages", batch}});
  client->result("bulk_import_finish", {{"session_id", session}});
  server_python(
      "import email.utils\n"
      "for i in range(8):\n"
      "    mid = 'Message-ID: <new-%d@example.org>\\r\\n' % i if i % 2 else ''\n"
      "    M.append('INBOX', None, None, ('From: Ann <ann@example.org>\\r\\nSubject: Lunch?\\r\\n'\n"
      "        'Date: ' + email.utils.formatdate() + '\\r\\n' + mid + '\\r\\nnew %d\\r\\n' % i).encode())");

  const std::string notes = "SELECT body_text FROM messages WHERE body_text LIKE '%note%' ORDER BY 1";
  sync();
  sync();
  kill_engine();
  launch_engine();
  EXPECT_EQ(sql(notes), imported);
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM messages WHERE body_text LIKE 'new %'"), "8");
  json found = client->result("search", args({{"query", "Réunion"}}));
  ASSERT_EQ(found["messages"].size(), 1u) << found;
  EXPECT_EQ(found["messages"][0]["subject"], "Réunion plan");
  EXPECT_EQ(found["messages"][0]["from"], "Renée <renee@example.org>");
}

// Moves and deletes of imported mail happen in the store alone: nothing is
// queued, the server gets nothing, and the messages stay where the user
// put them through later syncs. A move an earlier release queued for an
// import is done without the server.
TEST_F(ImportedMailAndSync, MovesAndDeletesOfImportsStayInTheStore) {
  start();
  sync();
  auto import = [&](const std::string& subject) {
    return client->result("import_eml", args({{"raw", one_part(subject)}}));
  };
  const json archived = import("to archive");
  const std::string moved = archived["id"];
  const std::string trashed = import("to trash")["id"];
  const std::string deleted = import("deleted for good")["id"];
  const std::string session =
      client->result("bulk_import_begin", args())["session_id"].get<std::string>();
  client->result("bulk_import_messages",
                 {{"session_id", session},
                  {"folder", "INBOX"},
                  {"messages", json::array({{{"subject", "bulk to archive"}}})}});
  const std::string bulk = id_of("bulk to archive");

  for (const std::string& id : {moved, bulk}) {
    EXPECT_EQ(client->result("move_message", {{"message_id", id}, {"dest_folder", "Archive"}}),
              json({{"message_id", id}, {"queued_op", ""}}));
  }
  EXPECT_EQ(client->result("delete_message", {{"message_id", trashed}}),
            json({{"message_id", trashed}, {"moved_to", "Trash"}, {"queued_op", ""}}));
  EXPECT_EQ(client->result("delete_message", {{"message_id", deleted}, {"permanent", true}}),
            json({{"message_id", deleted}, {"queued_op", ""}}));
  EXPECT_EQ(client->result("set_flags", {{"message_id", trashed}, {"flagged", true}}),
            json({{"message_id", trashed}, {"queued_op", ""}}));
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue"), "0");

  json stale{{"dest_folder", "Archive"}, {"message_id", moved}, {"src_folder", "INBOX"},
             {"uid", archived["uid"]}};
  sql("INSERT INTO op_queue(id,account_id,kind,payload_json,status,created_at) VALUES('op-old','" +
      std::string(kAccount) + "','move','" + stale.dump() + "','pending',strftime('%s','now'))");
  EXPECT_TRUE(client->wait_event("queue_changed", 20000, [](const json& d) {
    return d.value("queue_id", "") == "op-old" && d.value("status", "") == "done";
  }));

  const std::vector<std::string> kept{"Archive bulk to archive", "Archive to archive",
                                      "Trash to trash"};
  const std::string where = "SELECT folder_path || ' ' || subject FROM messages ORDER BY 1";
  EXPECT_EQ(sql(where), kept);
  sync();
  sync();
  EXPECT_EQ(sql(where), kept);
  EXPECT_EQ(sql_text("SELECT flagged FROM messages WHERE id='" + trashed + "'"), "1");
  EXPECT_EQ(server_subjects("Archive"), "");
  EXPECT_EQ(server_subjects("Trash"), "");
}

// An import goes only into a folder the store holds: a move or a move to
// the Trash where there is none is refused, and the import stays in its
// folder's view. A folder made for imports alone takes imports, but no
// message of the server's.
TEST_F(ImportedMailAndSync, AnImportMovedWhereNoFolderIsStaysInView) {
  mailbox->append("INBOX", plain_message("served", "<served@x>"));
  start();
  sync();
  const std::string kept = client->result("import_eml", args({{"raw", one_part("kept")}}))["id"];
  const std::string other =
      client->result("add_account", json{{"email", "other@example.org"}, {"password", "pw"}})["id"];
  const std::string elsewhere = client->result(
      "import_eml", json{{"account_id", other}, {"raw", one_part("elsewhere")}})["id"];
  const json not_found{{"category", "local"},
                       {"message", "destination folder not found"},
                       {"owner", ""},
                       {"retryable", false}};
  struct Case {
    const char* cmd;
    json args;
  } cases[] = {
      {"move_message", {{"message_id", kept}, {"dest_folder", "Nowhere"}}},
      {"move_message", {{"message_id", kept}, {"dest_folder", "INBOX/Missing"}}},
      {"move_message", {{"message_id", elsewhere}, {"dest_folder", "Archive"}}},
      // The other account has no Trash yet.
      {"delete_message", {{"message_id", elsewhere}}},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.cmd, c.args), not_found) << c.args;
  EXPECT_EQ(sql("SELECT folder_path || ' ' || subject FROM messages WHERE origin='import' ORDER BY 1"),
            (std::vector<std::string>{"INBOX elsewhere", "INBOX kept"}));
  for (const auto& [account, id] : {std::pair{std::string(kAccount), kept}, {other, elsewhere}}) {
    const json page = client->result("list_messages", json{{"account_id", account}});
    ASSERT_EQ(page["messages"].size(), account == kAccount ? 2u : 1u) << page;
    EXPECT_TRUE(std::any_of(page["messages"].begin(), page["messages"].end(),
                            [&](const json& m) { return m["id"] == id; }));
  }
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM folders WHERE path IN ('Nowhere','INBOX/Missing')"), "0");

  client->result("import_eml", args({{"folder", "Imported"}, {"raw", one_part("filed")}}));
  EXPECT_EQ(client->result("move_message", {{"message_id", kept}, {"dest_folder", "Imported"}}),
            json({{"message_id", kept}, {"queued_op", ""}}));
  EXPECT_EQ(refusal_of("move_message", {{"message_id", id_of("served")}, {"dest_folder", "Imported"}}),
            not_found);
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue"), "0");
  sync();
  EXPECT_EQ(sql("SELECT folder_path || ' ' || subject FROM messages WHERE account_id='" +
                std::string(kAccount) + "' ORDER BY 1"),
            (std::vector<std::string>{"INBOX served", "Imported filed", "Imported kept"}));
}

// An import under a UID the server has not given yet, with no Message-ID:
// once the server gives that UID to a message of its own, both are kept,
// and a flag change or a deletion of the import touches nothing on the
// server.
TEST_F(ImportedMailAndSync, AnImportUnderAUidTheServerGivesLaterStaysApartFromItsMessage) {
  mailbox->append("INBOX", plain_message("first"));
  start();
  sync();
  const std::string imported =
      client->result("import_eml", args({{"uid", 3}, {"raw", one_part("imported")}}))["id"];
  mailbox->append("INBOX", plain_message("second"));
  ASSERT_EQ(mailbox->append("INBOX", plain_message("third")), 3u);
  sync();
  EXPECT_EQ(sql("SELECT subject FROM messages ORDER BY subject"),
            (std::vector<std::string>{"first", "imported", "second", "third"}));
  EXPECT_EQ(sql_text("SELECT subject FROM messages WHERE uid=3"), "third");
  EXPECT_EQ(client->result("get_message", {{"message_id", imported}})["body_text"],
            "body of imported");
  // The UID now names the server's message: the import's is refused.
  EXPECT_EQ(refusal_of("import_eml", args({{"uid", 3}, {"raw", one_part("again")}})),
            refusal("local", "uid is held by a message that was not imported", false, kAccount));

  EXPECT_EQ(client->result("set_flags", {{"message_id", imported}, {"flagged", true}})["queued_op"],
            "");
  EXPECT_EQ(client->result("delete_message", {{"message_id", imported}, {"permanent", true}})
                ["queued_op"],
            "");
  EXPECT_EQ(server_python("M.select('INBOX', readonly=True)\n"
                          "typ, d = M.uid('FETCH', '3', '(FLAGS)')\nprint(d[0].decode())"),
            "3 (UID 3 FLAGS ())");
  EXPECT_EQ(server_subjects("INBOX"), "first\nsecond\nthird");
  sync();
  EXPECT_EQ(sql("SELECT subject FROM messages ORDER BY subject"),
            (std::vector<std::string>{"first", "second", "third"}));
}

// A server whose SELECT gives no UIDNEXT: the last message's UID bounds
// what a sync reads. Another client moves that message away, then expunges
// the one last now: each sync shows the folder as the server holds it, and
// an import in it stays.
TEST_F(ImportedMailAndSync, WithoutUidnextWhatAnotherClientMovedOrExpungedGoes) {
  for (const char* subject : {"one", "two", "three"}) mailbox->append("INBOX", plain_message(subject));
  ImapRelay relay({.drop = [](const std::string& line) {
    return line.find("[UIDNEXT ") != std::string::npos;
  }});
  start(true, relay.port());
  sync();
  const std::string import_uid = std::to_string(
      client->result("import_eml", args({{"raw", one_part("imported")}}))["uid"].get<int64_t>());

  server_python("M.select('INBOX')\nM.uid('MOVE', '3', 'Archive')");
  sync();
  EXPECT_EQ(stored(), (std::vector<std::string>{"Archive 1 three", "INBOX 1 one", "INBOX 2 two",
                                                "INBOX " + import_uid + " imported"}));
  server_python("M.select('INBOX')\nM.uid('STORE', '2', '+FLAGS', '(\\\\Deleted)')\nM.expunge()");
  sync();
  EXPECT_EQ(stored(), (std::vector<std::string>{"Archive 1 three", "INBOX 1 one",
                                                "INBOX " + import_uid + " imported"}));
}

// The mail of another program's store, imported under the UIDs and the
// UIDVALIDITY the server gave it, before the user signs in. The server's
// copies then arrive beside the imports, which keep their own text through
// syncs and a restart; deleting a server copy removes it from the server
// and leaves the import of the same Message-ID, the user's own copy.
TEST_F(ImportedMailAndSync, AfterSignInTheServersCopiesArriveBesideTheImports) {
  mailbox->append("INBOX", plain_message("one", "<one@example.org>"));
  mailbox->append("INBOX", plain_message("two", "<two@example.org>"));
  const long long uidvalidity = std::stoll(
      server_python("M.select('INBOX')\nprint(M.response('UIDVALIDITY')[1][0].decode())"));
  start(/*with_password=*/false);
  const std::string session =
      client->result("bulk_import_begin", args())["session_id"].get<std::string>();
  client->result("bulk_import_folders",
                 {{"session_id", session},
                  {"folders", json::array({{{"path", "INBOX"}, {"uidvalidity", uidvalidity}}})}});
  json batch = json::array();
  for (const auto& [uid, subject] : {std::pair{1, "one"}, std::pair{2, "two"}}) {
    batch.push_back({{"uid", uid},
                     {"subject", subject},
                     {"from", "Ann <ann@example.org>"},
                     {"message_id", std::string("<") + subject + "@example.org>"},
                     {"date", "2025-03-05T10:00:00Z"},
                     {"body_text", std::string("kept by the old program: ") + subject}});
  }
  client->result("bulk_import_messages",
                 {{"session_id", session}, {"folder", "INBOX"}, {"messages", batch}});
  client->result("bulk_import_finish", {{"session_id", session}});
  ASSERT_TRUE(keychain_set("orvane.password", kAccount, "testpw").ok);

  const std::string rows =
      "SELECT origin || ' ' || (uid > 0) || ' ' || body_text FROM messages ORDER BY 1";
  const std::vector<std::string> both{
      "import 0 kept by the old program: one", "import 0 kept by the old program: two",
      "server 1 Body of one.", "server 1 Body of two."};
  sync();
  sync();
  kill_engine();
  launch_engine();
  sync();
  EXPECT_EQ(sql(rows), both);

  const std::string server_one =
      sql_text("SELECT id FROM messages WHERE origin='server' AND subject='one'");
  const std::string op =
      client->result("delete_message", {{"message_id", server_one}, {"permanent", true}})
          ["queued_op"];
  ASSERT_NE(op, "");
  EXPECT_TRUE(client->wait_event("queue_changed", 20000, [&](const json& d) {
    return d.value("queue_id", "") == op && d.value("status", "") == "done";
  }));
  sync();
  EXPECT_EQ(server_subjects("INBOX"), "two");
  EXPECT_EQ(sql(rows), (std::vector<std::string>{"import 0 kept by the old program: one",
                                                 "import 0 kept by the old program: two",
                                                 "server 1 Body of two."}));
}

// A file of the release before rows said what they are, as that release
// left it when it was killed: its sync of INBOX had stored two of the
// folder's three messages beyond the highest UID the folder's row records
// (written when a folder's sync ends), and a move of an import_eml message
// to Archive waited in the queue on its last try. The first start tells
// them apart once: the two are server copies, which no sync shows twice,
// and the moved message stays an import, moved in the store alone, which
// no failed server move takes away.
TEST_F(ImportedMailAndSync, AFileOfTheReleaseBeforeKeepsItsImportsAndServerCopiesApart) {
  mailbox->append("INBOX", plain_message("one"));
  start();
  sync();
  const json imported = client->result("import_eml", args({{"raw", one_part("imported")}}));
  const std::string id = imported["id"];
  mailbox->append("INBOX", plain_message("two"));
  mailbox->append("INBOX", plain_message("three"));
  sync();
  kill_engine();

  sql("ALTER TABLE messages DROP COLUMN origin");
  sql("DELETE FROM store_meta WHERE key='message_origins_marked'");
  sql("UPDATE folders SET highest_uid=1, wm_uidnext=2 WHERE path='INBOX'");
  sql("INSERT INTO sync_state(account_id, inflight_json) VALUES('" + std::string(kAccount) +
      R"(', '{"op_id":"op-killed","type":"sync","progress":{"folder":"INBOX"}}') )"
      "ON CONFLICT(account_id) DO UPDATE SET inflight_json=excluded.inflight_json");
  sql("UPDATE messages SET folder_path='Archive', uid=-1 WHERE id='" + id + "'");
  const json move{{"dest_folder", "Archive"}, {"header_message_id", ""}, {"message_id", id},
                  {"src_folder", "INBOX"}, {"uid", imported["uid"]}};
  // Held until the test has subscribed, which the first queue pass of the
  // start would not wait for.
  sql("INSERT INTO op_queue(id,account_id,kind,payload_json,status,attempts,next_retry,"
      "created_at) VALUES('op-old','" + std::string(kAccount) + "','move','" + move.dump() +
      "','pending',4,strftime('%s','now')+3600,strftime('%s','now'))");

  launch_engine();
  sql("UPDATE op_queue SET next_retry=0 WHERE id='op-old'");
  EXPECT_TRUE(client->wait_event("queue_changed", 20000, [](const json& d) {
    return d.value("queue_id", "") == "op-old" && d.value("status", "") == "done";
  }));
  sync();
  sync();
  EXPECT_EQ(stored(), (std::vector<std::string>{"Archive -1 imported", "INBOX 1 one", "INBOX 2 two",
                                                "INBOX 3 three"}));
  EXPECT_EQ(sql("SELECT origin FROM messages ORDER BY folder_path, uid"),
            (std::vector<std::string>{"import", "server", "server", "server"}));
  EXPECT_EQ(server_subjects("Archive"), "");
}

// Files of the release before rows said what they are, in the layouts
// where the file alone cannot tell its imports from its server copies.
enum class EarlierLayout {
  // Its first sync of INBOX was killed after the first and the last of the
  // folder's three messages (the last without a Message-ID), with two
  // import_eml messages under UIDs of their own beside them.
  first_sync_killed,
  // The same, after that release had started once more, which closed the
  // killed sync's record.
  killed_then_restarted,
  // The mail was bulk-imported under the server's own UIDs and
  // UIDVALIDITY, which that release's syncs then took for the server's
  // copies; the import_eml messages are bulk imports here.
  imported_under_server_uids,
};

class EarlierFiles : public ImportedMailAndSync,
                     public testing::WithParamInterface<EarlierLayout> {
 protected:
  // INBOX on the server holds one, two and three (the last without a
  // Message-ID); the engine, killed, leaves a file of the release before in
  // the layout of the test's parameter, with import_eml messages under
  // UIDs of their own (20 and 21 unless said).
  void make_earlier_file(std::initializer_list<int> import_uids = {20, 21}) {
    mailbox->append("INBOX", plain_message("one", "<one@example.org>"));
    mailbox->append("INBOX", plain_message("two", "<two@example.org>"));
    mailbox->append("INBOX", plain_message("three"));
    start();
    sync();
    for (int uid : import_uids)
      client->result("import_eml",
                     args({{"uid", uid}, {"raw", one_part("kept " + std::to_string(uid))}}));
    kill_engine();
    sql("ALTER TABLE messages DROP COLUMN origin");
    sql("DELETE FROM store_meta WHERE key='message_origins_marked'");
    const std::string account = kAccount;
    switch (GetParam()) {
      case EarlierLayout::first_sync_killed:
        sql("INSERT INTO sync_state(account_id, inflight_json) VALUES('" + account +
            R"(', '{"op_id":"op-killed","type":"sync","progress":{"folder":"INBOX"}}') )"
            "ON CONFLICT(account_id) DO UPDATE SET inflight_json=excluded.inflight_json");
        [[fallthrough]];
      case EarlierLayout::killed_then_restarted:
        sql("DELETE FROM messages WHERE subject='two'");
        sql("UPDATE folders SET uidvalidity=0, highest_uid=0, wm_valid=0, wm_uidnext=0 WHERE "
            "path='INBOX'");
        break;
      case EarlierLayout::imported_under_server_uids:
        sql("INSERT INTO import_sessions(id, account_id, state) VALUES('imp-old', '" + account +
            "', 'finished')");
        sql("INSERT INTO import_items(session_id, kind, ref) SELECT 'imp-old', 'message', id "
            "FROM messages");
        break;
    }
  }

  // Waits until the queue item op is done.
  void wait_done(const std::string& op) {
    ASSERT_NE(op, "");
    EXPECT_TRUE(client->wait_event("queue_changed", 20000, [&](const json& d) {
      return d.value("queue_id", "") == op && d.value("status", "") == "done";
    })) << op;
  }
};

// The first sync asks the server: each message it holds is shown once, as
// its copy, which a delete and a flag change reach; every import stays.
TEST_P(EarlierFiles, AreToldApartByTheServer) {
  make_earlier_file();
  launch_engine();
  sync();
  sync();
  EXPECT_EQ(stored(), (std::vector<std::string>{"INBOX 1 one", "INBOX 2 two", "INBOX 3 three",
                                                "INBOX 20 kept 20", "INBOX 21 kept 21"}));
  EXPECT_EQ(sql("SELECT origin FROM messages ORDER BY uid"),
            (std::vector<std::string>{"server", "server", "server", "import", "import"}));

  const std::string flagged =
      client->result("set_flags", {{"message_id", id_of("two")}, {"flagged", true}})["queued_op"];
  const std::string deleted = client->result(
      "delete_message", {{"message_id", id_of("one")}, {"permanent", true}})["queued_op"];
  for (const std::string& op : {flagged, deleted}) wait_done(op);
  EXPECT_EQ(server_subjects("INBOX"), "three\ntwo");
  EXPECT_EQ(server_python("M.select('INBOX', readonly=True)\n"
                          "typ, d = M.uid('FETCH', '2', '(FLAGS)')\nprint(d[0].decode())"),
            "1 (UID 2 FLAGS (\\Flagged))");
  sync();
  EXPECT_EQ(stored(), (std::vector<std::string>{"INBOX 2 two", "INBOX 3 three",
                                                "INBOX 20 kept 20", "INBOX 21 kept 21"}));
}

// Before a sync has asked the server, imports sit under UIDs the server
// gave other messages (two, and three without a Message-ID) or none (22),
// beside the server's copy of one. Their changes are made in the store at
// once and reach the server only once it has told what each row is: the
// server's copy is moved, by its UID; the imports' flag change, move and
// delete stay in the store. A second client sees nothing else changed,
// and later changes of the imports are never queued at all.
TEST_P(EarlierFiles, ChangesBeforeTheServerHasToldReachOnlyItsCopies) {
  mailbox->create("Archive");
  make_earlier_file({20, 21, 22});
  // Gone from the store with their search rows, as a sync removes them.
  sql("DELETE FROM messages WHERE subject IN ('two', 'three')");
  sql("DELETE FROM msg_fts WHERE message_id NOT IN (SELECT id FROM messages)");
  sql("UPDATE messages SET uid=2 WHERE subject='kept 20'");
  sql("UPDATE messages SET uid=3 WHERE subject='kept 21'");
  launch_engine();
  ASSERT_EQ(sql("SELECT origin FROM messages ORDER BY uid"),
            (std::vector<std::string>(4, "undecided")));

  const std::string ops[] = {
      client->result("set_flags", {{"message_id", id_of("kept 20")}, {"flagged", true}})["queued_op"],
      client->result("move_message",
                     {{"message_id", id_of("kept 21")}, {"dest_folder", "Archive"}})["queued_op"],
      client->result("delete_message",
                     {{"message_id", id_of("kept 22")}, {"permanent", true}})["queued_op"],
      client->result("move_message",
                     {{"message_id", id_of("one")}, {"dest_folder", "Archive"}})["queued_op"],
  };
  for (const std::string& op : ops) wait_done(op);
  const std::string untouched = "three\ntwo";
  const std::string no_flags = "M.select('INBOX', readonly=True)\n"
                               "typ, d = M.uid('SEARCH', None, 'FLAGGED')\nprint(d[0].decode())";
  EXPECT_EQ(server_subjects("INBOX"), untouched);
  EXPECT_EQ(server_subjects("Archive"), "one");
  EXPECT_EQ(server_python(no_flags), "");
  EXPECT_EQ(sql("SELECT subject || ' ' || origin || ' ' || flagged FROM messages ORDER BY subject"),
            (std::vector<std::string>{"kept 20 import 1", "kept 21 import 0", "one server 0"}));
  EXPECT_EQ(sql("SELECT folder_path FROM messages ORDER BY subject"),
            (std::vector<std::string>{"INBOX", "Archive", "Archive"}));

  EXPECT_EQ(client->result("move_message",
                           {{"message_id", id_of("kept 20")}, {"dest_folder", "Archive"}})["queued_op"],
            "");
  for (const char* subject : {"kept 20", "kept 21"})
    EXPECT_EQ(client->result("delete_message",
                             {{"message_id", id_of(subject)}, {"permanent", true}})["queued_op"],
              "");
  EXPECT_EQ(server_subjects("INBOX"), untouched);
  EXPECT_EQ(server_subjects("Archive"), "one");
  sync();
  EXPECT_EQ(stored(), (std::vector<std::string>{"Archive 1 one", "INBOX 2 two", "INBOX 3 three"}));
  EXPECT_EQ(server_python(no_flags), "");
}

std::string layout_name(const testing::TestParamInfo<EarlierLayout>& info) {
  switch (info.param) {
    case EarlierLayout::first_sync_killed:
      return "FirstSyncKilled";
    case EarlierLayout::killed_then_restarted:
      return "KilledThenRestarted";
    case EarlierLayout::imported_under_server_uids:
      return "ImportedUnderServerUids";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(Layouts, EarlierFiles,
                         testing::Values(EarlierLayout::first_sync_killed,
                                         EarlierLayout::killed_then_restarted,
                                         EarlierLayout::imported_under_server_uids),
                         layout_name);

// A file of a release before the landing times, left by a sync that
// stored INBOX's copies up to UID 4 while the folder's row knew of UIDs up
// to 2 only. Nothing in the file tells the copies above 2 from imports
// under UIDs of their own: the server is asked. Their flag change, move and
// permanent delete reach the server, which a second client reads back, and
// no sync shows a message twice.
TEST_F(ImportedMailAndSync, AFileWithoutLandingTimesAsksTheServerWhatItsRowsAre) {
  mailbox->create("Archive");
  for (const char* subject : {"one", "two", "three", "four"})
    mailbox->append("INBOX", plain_message(subject, std::string("<") + subject + "@example.org>"));
  start();
  sync();
  kill_engine();
  sql("ALTER TABLE messages DROP COLUMN origin");
  sql("ALTER TABLE messages DROP COLUMN landed_at");
  sql("DELETE FROM store_meta WHERE key='message_origins_marked'");
  sql("UPDATE folders SET highest_uid=2, wm_valid=0, wm_uidnext=3 WHERE path='INBOX'");

  launch_engine();
  EXPECT_EQ(sql("SELECT subject || ' ' || origin FROM messages ORDER BY uid"),
            (std::vector<std::string>{"one server", "two server", "three undecided",
                                      "four undecided"}));
  const std::string ops[] = {
      client->result("set_flags", {{"message_id", id_of("three")}, {"flagged", true}})["queued_op"],
      client->result("move_message",
                     {{"message_id", id_of("four")}, {"dest_folder", "Archive"}})["queued_op"],
      client->result("delete_message",
                     {{"message_id", id_of("two")}, {"permanent", true}})["queued_op"],
  };
  for (const std::string& op : ops) {
    ASSERT_NE(op, "");
    EXPECT_TRUE(client->wait_event("queue_changed", 20000, [&](const json& d) {
      return d.value("queue_id", "") == op && d.value("status", "") == "done";
    })) << op;
  }
  EXPECT_EQ(server_subjects("INBOX"), "one\nthree");
  EXPECT_EQ(server_subjects("Archive"), "four");
  EXPECT_EQ(server_python("M.select('INBOX', readonly=True)\n"
                          "typ, d = M.uid('SEARCH', None, 'FLAGGED')\nprint(d[0].decode())"),
            "3");
  sync();
  sync();
  EXPECT_EQ(stored(), (std::vector<std::string>{"Archive 1 four", "INBOX 1 one", "INBOX 3 three"}));
  EXPECT_EQ(client->result("list_messages", args({{"folder", "INBOX"}}))["messages"].size(), 2u);
}

// The marking of a file of the release before fails part-way (its disk
// full: here a trigger fails it), after the column it fills was added.
// While rows read as server copies that may be imports, no sync runs:
// status says why, and a sync fails saying so, deleting nothing. Once the
// cause is gone the next sync marks the rows first, and the imports stay.
TEST_F(ImportedMailAndSync, AMarkingThatFailedKeepsEverySyncAwayUntilItIsDone) {
  mailbox->append("INBOX", plain_message("one", "<one@example.org>"));
  start();
  sync();
  const std::string session =
      client->result("bulk_import_begin", args())["session_id"].get<std::string>();
  client->result("bulk_import_messages",
                 {{"session_id", session},
                  {"folder", "INBOX"},
                  {"messages", json::array({{{"subject", "bulk 500"}, {"uid", 500}},
                                            {{"subject", "bulk 501"}, {"uid", 501}}})}});
  client->result("bulk_import_finish", {{"session_id", session}});
  kill_engine();
  sql("UPDATE messages SET origin='server'");
  sql("DELETE FROM store_meta WHERE key='message_origins_marked'");
  sql("CREATE TRIGGER fail_marking BEFORE UPDATE OF origin ON messages BEGIN SELECT "
      "RAISE(ABORT, 'database or disk is full'); END");

  launch_engine();
  const std::string why =
      "what each stored message is could not be marked: database or disk is full; free disk "
      "space: the next sync tries again";
  EXPECT_EQ(client->result("status", json::object())["store_upgrade_error"], why);
  json receipt = client->result("start_sync", args({{"background", false}}));
  std::optional<json> done = client->wait_event("sync_finished", 60000, [&](const json& d) {
    return d.value("op_id", "") == receipt.value("op_id", "");
  });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["data"]["result"], "failed");
  EXPECT_EQ((*done)["data"]["error"]["message"], "the store's upgrade is not finished: " + why);
  const std::vector<std::string> all{"INBOX 1 one", "INBOX 500 bulk 500", "INBOX 501 bulk 501"};
  EXPECT_EQ(stored(), all);

  sql("DROP TRIGGER fail_marking");
  sync();
  EXPECT_EQ(stored(), all);
  EXPECT_EQ(sql("SELECT origin FROM messages ORDER BY uid"),
            (std::vector<std::string>{"server", "import", "import"}));
  EXPECT_EQ(client->result("status", json::object())["store_upgrade_error"], nullptr);
}

// A file of the release before holds an import under a UID of its own in
// a folder the server no longer lists, which the file cannot tell from
// the server's copy. Its move to Archive asks the server first, which
// cannot be told there; once the move is given up, the message goes back
// where it was, under its UID, and is never removed as gone from the
// server: the server may never have had it.
TEST_F(ImportedMailAndSync, AGivenUpMoveOfAnUndecidedRowPutsItBack) {
  mailbox->create("Archive");
  mailbox->append("INBOX", plain_message("one", "<one@example.org>"));
  start();
  sync();
  client->result("import_eml", args({{"uid", 20}, {"raw", one_part("kept 20")}}));
  kill_engine();
  sql("INSERT INTO folders(id, account_id, path, on_server) VALUES('fld-gone', '" +
      std::string(kAccount) + "', 'Gone', 0)");
  sql("UPDATE messages SET folder_path='Gone' WHERE subject='kept 20'");
  sql("ALTER TABLE messages DROP COLUMN origin");
  sql("DELETE FROM store_meta WHERE key='message_origins_marked'");
  launch_engine();
  ASSERT_EQ(sql_text("SELECT origin FROM messages WHERE subject='kept 20'"), "undecided");

  const std::string op = client->result(
      "move_message", {{"message_id", id_of("kept 20")}, {"dest_folder", "Archive"}})["queued_op"];
  ASSERT_NE(op, "");
  // Its last try, whenever the first has run.
  bool given_up = false;
  for (int i = 0; i < 40 && !given_up; ++i) {
    sql("UPDATE op_queue SET attempts=4, next_retry=0 WHERE id='" + op + "' AND status='pending'");
    given_up = client
                   ->wait_event("queue_changed", 500,
                                [&](const json& d) {
                                  return d.value("queue_id", "") == op &&
                                         d.value("status", "") == "failed";
                                })
                   .has_value();
  }
  ASSERT_TRUE(given_up);
  // The failure is told before the move here is undone.
  auto where = [&] {
    return sql("SELECT folder_path || ' ' || uid || ' ' || origin FROM messages WHERE subject='kept 20'");
  };
  for (int i = 0; i < 100 && where() != std::vector<std::string>{"Gone 20 undecided"}; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(where(), (std::vector<std::string>{"Gone 20 undecided"}));
  EXPECT_EQ(server_subjects("Archive"), "");
}

// The marking of a file of the release before cannot finish (its disk
// full: here a trigger refuses its last write), and meanwhile the user
// moves an import to Archive, another to the trash, flags a third and
// moves the server's copy of one to Archive. Until the marking is done no
// row is taken for what the file does not tell: each change first asks
// the server what the row is. The imports' changes stay in the store, and
// a second client finds Archive holding one alone and the trash empty;
// once the disk has room, the next sync marks the rows, and every import
// is still there, none shown twice.
TEST_F(ImportedMailAndSync, ChangesWhileAMarkingWaitsNeverTakeImportsForServerCopies) {
  mailbox->create("Archive");
  mailbox->create("Trash");
  mailbox->append("INBOX", plain_message("one", "<one@example.org>"));
  mailbox->append("INBOX", plain_message("two", "<two@example.org>"));
  start();
  sync();
  for (int uid : {20, 21, 22})
    client->result("import_eml",
                   args({{"uid", uid}, {"raw", one_part("kept " + std::to_string(uid))}}));
  kill_engine();
  sql("ALTER TABLE messages DROP COLUMN origin");
  sql("DELETE FROM store_meta WHERE key='message_origins_marked'");
  sql("CREATE TRIGGER fail_marking BEFORE INSERT ON store_meta WHEN "
      "NEW.key='message_origins_marked' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); "
      "END");

  launch_engine();
  EXPECT_EQ(client->result("status", json::object())["store_upgrade_error"],
            "what each stored message is could not be marked: database or disk is full; free "
            "disk space: the next sync tries again");
  const std::string ops[] = {
      client->result("move_message",
                     {{"message_id", id_of("kept 20")}, {"dest_folder", "Archive"}})["queued_op"],
      client->result("delete_message", {{"message_id", id_of("kept 21")}})["queued_op"],
      client->result("set_flags", {{"message_id", id_of("kept 22")}, {"flagged", true}})["queued_op"],
      client->result("move_message",
                     {{"message_id", id_of("one")}, {"dest_folder", "Archive"}})["queued_op"],
  };
  for (const std::string& op : ops) {
    ASSERT_NE(op, "");
    EXPECT_TRUE(client->wait_event("queue_changed", 20000, [&](const json& d) {
      return d.value("queue_id", "") == op && d.value("status", "") == "done";
    })) << op;
  }
  EXPECT_EQ(server_subjects("INBOX"), "two");
  EXPECT_EQ(server_subjects("Archive"), "one");
  EXPECT_EQ(server_subjects("Trash"), "");
  EXPECT_EQ(server_python("M.select('INBOX', readonly=True)\n"
                          "typ, d = M.uid('SEARCH', None, 'FLAGGED')\nprint(d[0].decode())"),
            "");
  const std::vector<std::string> kept{"Archive kept 20", "Archive one", "INBOX kept 22",
                                      "INBOX two", "Trash kept 21"};
  auto where = [&] {
    return sql("SELECT folder_path || ' ' || subject FROM messages ORDER BY folder_path, subject");
  };
  EXPECT_EQ(where(), kept);

  sql("DROP TRIGGER fail_marking");
  sync();
  sync();
  EXPECT_EQ(client->result("status", json::object())["store_upgrade_error"], nullptr);
  EXPECT_EQ(where(), kept);
  EXPECT_EQ(sql("SELECT subject || ' ' || origin || ' ' || flagged FROM messages ORDER BY subject"),
            (std::vector<std::string>{"kept 20 import 0", "kept 21 import 0", "kept 22 import 1",
                                      "one server 0", "two server 0"}));
}

}  // namespace
}  // namespace orvane
