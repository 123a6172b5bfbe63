// Import sessions through the engine program's socket: the session route,
// folders, drafts, finish and abort. Message batches have their own file.

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/account_daemon.h"

namespace orvane {
namespace {

struct Session {
  std::string id;
  std::string account_id;
};

Session begin(AccountDaemon& e, const json& args = {{"email", "imp@example.test"}}) {
  json r = e.client().result("bulk_import_begin", args);
  return {r.value("session_id", ""), r.value("account_id", "")};
}

json with_session(const Session& s, json args = json::object()) {
  args["session_id"] = s.id;
  return args;
}

json message(const std::string& subject, int uid) {
  return {{"subject", subject}, {"uid", uid}, {"body_text", "text of " + subject}};
}

TEST(BulkImportSession, BeginFoldersMessagesDraftsFinish) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  Session s = begin(e);
  json folders = e.client().result(
      "bulk_import_folders",
      with_session(s, {{"folders",
                        {"INBOX",
                         {{"path", "Archive"}, {"special_use", "\\Archive"}, {"uidvalidity", 5}},
                         "INBOX"}}}));
  EXPECT_EQ(folders, (json{{"session_id", s.id},
                           {"account_id", s.account_id},
                           {"folders_registered", 3},
                           {"registered", 3},
                           {"folders_total", 2}}));
  EXPECT_EQ(e.column("SELECT path || '|' || special_use || '|' || uidvalidity FROM folders "
                     "ORDER BY path"),
            (std::vector<std::string>{"Archive|\\Archive|5", "INBOX||0"}));

  json batch = e.client().result(
      "bulk_import_messages",
      with_session(s, {{"folder", "INBOX"}, {"messages", {message("a", 1), message("b", 2)}}}));
  EXPECT_EQ(batch["accepted"], 2);
  e.client().result(
      "bulk_import_messages",
      with_session(s, {{"folder", "Archive"}, {"messages", json::array({message("c", 1)})}}));

  json drafts = e.client().result(
      "bulk_import_drafts",
      with_session(
          s, {{"drafts",
               {{{"draft_id", "dft-1"}, {"subject", "s"}, {"to", json::array({"x@example.test"})}},
                {{"subject", "no id"}, {"cc", nullptr}, {"updated_at", 1700000000}}}}}));
  EXPECT_EQ(drafts, (json{{"session_id", s.id},
                          {"account_id", s.account_id},
                          {"drafts_imported", 2},
                          {"imported", 2},
                          {"drafts_total", 2}}));
  EXPECT_EQ(e.column("SELECT to_json || '|' || cc_json || '|' || (id = 'dft-1') || '|' || "
                     "(id LIKE 'dft-%') FROM drafts ORDER BY updated_at DESC"),
            (std::vector<std::string>{"[\"x@example.test\"]|[]|1|1", "[]|[]|0|1"}));

  json finished = e.client().result("bulk_import_finish", with_session(s));
  EXPECT_EQ(finished,
            (json{{"session_id", s.id},
                  {"account_id", s.account_id},
                  {"verified", true},
                  {"conclusion", "ok"},
                  {"folders_declared", 2},
                  {"folders_present", 2},
                  {"messages_accepted", 3},
                  {"messages_present", 3},
                  {"messages_skipped", 0},
                  {"drafts_imported", 2},
                  {"per_folder", {{"Archive", {{"present", 1}}}, {"INBOX", {{"present", 2}}}}}}));
  // Finished is final, for finish and abort too.
  for (const char* cmd : {"bulk_import_finish", "bulk_import_abort", "bulk_import_folders"}) {
    EXPECT_EQ(
        e.client().call(cmd, with_session(s))["error"],
        refusal("protocol", "import session is not active (state: finished)", false, s.account_id))
        << cmd;
  }
  EXPECT_EQ(e.client().result("list_accounts")["accounts"][0]["status"], "needs_reauth");
}

TEST(BulkImportSession, FinishCountsWhatIsStillThere) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  Session s = begin(e);
  e.client().result("bulk_import_folders", with_session(s, {{"folders", json::array({"INBOX"})}}));
  e.client().result(
      "bulk_import_messages",
      with_session(s, {{"folder", "INBOX"}, {"messages", {message("a", 1), message("b", 2)}}}));
  e.sql("DELETE FROM messages WHERE uid=2;");
  json finished = e.client().result("bulk_import_finish", with_session(s));
  EXPECT_EQ(finished["verified"], false);
  EXPECT_EQ(finished["conclusion"], "mismatch");
  EXPECT_EQ(finished["messages_present"], 1);
  EXPECT_EQ(finished["per_folder"], (json{{"INBOX", {{"present", 1}}}}));
}

TEST(BulkImportSession, AbortTakesBackEverythingOfAnAccountItCreated) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  Session s = begin(e);
  e.client().result("bulk_import_folders",
                    with_session(s, {{"folders", json::array({"INBOX", "Old"})}}));
  e.client().result(
      "bulk_import_messages",
      with_session(s, {{"folder", "INBOX"}, {"messages", {message("a", 1), message("b", 2)}}}));
  e.client().result("bulk_import_drafts",
                    with_session(s, {{"drafts", json::array({{{"subject", "d"}}})}}));
  // The user signed in meanwhile: the password goes with the account.
  e.client().result("update_account", {{"account_id", s.account_id}, {"password", "signed-in"}});
  ASSERT_EQ(e.vault_item("orvane.password", s.account_id), "signed-in");
  forget_events(e.client());
  json aborted = e.client().result("bulk_import_abort", {{"import_session_id", s.id}});
  EXPECT_EQ(aborted, (json{{"session_id", s.id},
                           {"account_id", s.account_id},
                           {"aborted", true},
                           {"confirmed", true},
                           {"removed_messages", 2},
                           {"removed_drafts", 1},
                           {"removed_folders", 2},
                           {"account_removed", true}}));
  EXPECT_EQ(events_named(e.client(), "folder_changed"),
            (std::vector<json>{{{"account_id", s.account_id}, {"folder", ""}}}));
  EXPECT_EQ(e.client().result("list_accounts")["accounts"], json::array());
  EXPECT_EQ(e.vault_item("orvane.password", s.account_id), "");
  for (const char* table : {"messages", "folders", "drafts", "import_sessions", "import_items"}) {
    EXPECT_EQ(e.column(std::string("SELECT count(*) FROM ") + table), std::vector<std::string>{"0"})
        << table;
  }
  EXPECT_EQ(e.client().call("bulk_import_finish", with_session(s))["error"],
            refusal("local", "import session not found", false, s.id));
}

TEST(BulkImportSession, AbortKeepsWhatWasThereBefore) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  json account = e.add_account({{"email", "dan@example.test"}});
  const std::string id = account["id"];
  Session first = begin(e, {{"account_id", id}});
  e.client().result("bulk_import_folders",
                    with_session(first, {{"folders", json::array({"INBOX"})}}));
  e.client().result(
      "bulk_import_messages",
      with_session(first, {{"folder", "INBOX"}, {"messages", json::array({message("kept", 1)})}}));
  e.client().result(
      "bulk_import_drafts",
      with_session(first,
                   {{"drafts", json::array({{{"draft_id", "dft-kept"}, {"subject", "v1"}}})}}));
  e.client().result("bulk_import_finish", with_session(first));

  Session second = begin(e, {{"account_id", id}});
  e.client().result("bulk_import_folders",
                    with_session(second, {{"folders", json::array({"INBOX", "Empty", "Filled"})}}));
  TempDir files;
  std::ofstream(files.file("a.txt")) << "attached";
  json fresh = message("new", 2);
  fresh["attachments"] =
      json::array({{{"filename", "a.txt"}, {"source_path", files.file("a.txt")}}});
  e.client().result(
      "bulk_import_messages",
      with_session(second, {{"folder", "INBOX"}, {"messages", {message("kept", 1), fresh}}}));
  const std::vector<std::string> landed = e.column("SELECT local_path FROM attachments");
  ASSERT_EQ(landed.size(), 1u);
  ASSERT_EQ(EngineDaemon::read_text(landed[0]), "attached");
  e.client().result(
      "bulk_import_drafts",
      with_session(second,
                   {{"drafts", json::array({{{"draft_id", "dft-kept"}, {"subject", "v2"}}})}}));
  // A message that arrives in a folder the session created keeps it.
  e.client().result("import_eml",
                    {{"account_id", id}, {"folder", "Filled"}, {"raw", "Subject: x\r\n\r\nx"}});
  json aborted = e.client().result("bulk_import_abort", with_session(second));
  EXPECT_EQ(aborted["removed_messages"], 1);
  EXPECT_EQ(aborted["removed_drafts"], 0);
  EXPECT_EQ(aborted["removed_folders"], 1);
  EXPECT_EQ(aborted["account_removed"], false);
  EXPECT_EQ(e.column("SELECT path FROM folders ORDER BY path"),
            (std::vector<std::string>{"Filled", "INBOX"}));
  EXPECT_EQ(e.column("SELECT subject FROM messages ORDER BY subject"),
            (std::vector<std::string>{"kept", "x"}));
  EXPECT_EQ(e.column("SELECT subject FROM drafts"), std::vector<std::string>{"v2"});
  EXPECT_FALSE(std::filesystem::exists(landed[0])) << "the file of a removed message stays";
  EXPECT_EQ(e.client().result("list_accounts")["accounts"][0]["status"], "needs_reauth");
}

TEST(BulkImportSession, SessionRouteAndRefusals) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  Session s = begin(e);
  e.client().result("bulk_import_folders", with_session(s, {{"folders", json::array({"INBOX"})}}));
  const std::string& owner = s.account_id;
  struct Case {
    std::string cmd;
    json args;
    json error;
  } cases[] = {
      {"bulk_import_folders",
       {{"session_id", "imp-none"}},
       refusal("local", "import session not found", false, "imp-none")},
      {"bulk_import_folders", json::array(), refusal("protocol", "args must be an object", false, "")},
      {"bulk_import_folders", {{"session_id", 5}}, refusal("protocol", "session_id must be a string", false, "")},
      // session_id wins over import_session_id
      {"bulk_import_folders",
       {{"session_id", "imp-none"}, {"import_session_id", s.id}},
       refusal("local", "import session not found", false, "imp-none")},
      {"bulk_import_rename",
       {{"session_id", s.id}},
       refusal("protocol", "unknown command: bulk_import_rename", false, "")},
      {"bulk_import_rename", json::object(), refusal("local", "import session not found", false, "")},
      {"bulk_import_folders", with_session(s, {{"folders", "INBOX"}}),
       refusal("protocol", "folders must be an array", false, owner)},
      {"bulk_import_folders",
       with_session(s, {{"folders", json::array({json{{"special_use", "\\Sent"}}})}}),
       refusal("protocol", "folder entry without path", false, owner)},
      {"bulk_import_folders", with_session(s, {{"folders", json::array({7})}}),
       refusal("protocol", "folder entry without path", false, owner)},
      {"bulk_import_folders", with_session(s, {{"folders", json::array({"Bad\x01name"})}}),
       refusal("protocol", "path must not contain a control character", false, owner)},
      {"bulk_import_folders", with_session(s, {{"folders", json::array({json{{"path", "A"}, {"uidvalidity", "9"}}})}}),
       refusal("protocol", "uidvalidity must be an integer", false, owner)},
      {"bulk_import_drafts", with_session(s, {{"drafts", json{{"subject", "x"}}}}),
       refusal("protocol", "drafts must be an array", false, owner)},
      {"bulk_import_drafts", with_session(s, {{"drafts", json::array({"x"})}}),
       refusal("protocol", "draft entry must be an object", false, owner)},
      {"bulk_import_drafts", with_session(s, {{"drafts", json::array({json{{"to", "a@b.c"}}})}}),
       refusal("protocol", "to must be an array", false, owner)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.client().call(c.cmd, c.args)["error"], c.error) << c.cmd << " " << c.args;
  }
}

TEST(BulkImportSession, ARefusedBatchKeepsTheCountsOfWhatItStored) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  Session s = begin(e);
  // Folders: the first lands before the entry without a path stops the batch.
  EXPECT_EQ(e.client().call(
                "bulk_import_folders",
                with_session(s, {{"folders", json::array({"INBOX", ""})}}))["error"]["message"],
            "folder entry without path");
  json again = e.client().result("bulk_import_folders",
                                 with_session(s, {{"folders", json::array({"INBOX"})}}));
  EXPECT_EQ(again["folders_total"], 1);

  // Drafts: the counter includes the draft stored before the refusal.
  EXPECT_EQ(e.client().call("bulk_import_drafts",
                            with_session(s, {{"drafts", json::array({{{"draft_id", "dft-a"}},
                                                                     7})}}))["error"]["message"],
            "draft entry must be an object");
  EXPECT_EQ(e.client().result("bulk_import_drafts",
                              with_session(s, {{"drafts", json::array()}}))["drafts_total"],
            1);

  // Messages: corrected and sent again, the two stored ones are present.
  json broken = {message("a", 1), message("b", 2), "not an object", message("d", 4)};
  EXPECT_EQ(e.client().call("bulk_import_messages",
                            with_session(s, {{"folder", "INBOX"}, {"messages", broken}}))["error"],
            refusal("protocol", "message entry must be an object", false, s.account_id));
  EXPECT_TRUE(events_named(e.client(), "folder_changed").empty());
  broken[2] = message("c", 3);
  json batch = e.client().result("bulk_import_messages",
                                 with_session(s, {{"folder", "INBOX"}, {"messages", broken}}));
  EXPECT_EQ(batch["accepted"], 2);
  EXPECT_EQ(batch["skipped"], 2);
  EXPECT_EQ(batch["cumulative_accepted"], 4);
  json finished = e.client().result("bulk_import_finish", with_session(s));
  EXPECT_EQ(finished["conclusion"], "ok") << finished;
  EXPECT_EQ(finished["messages_present"], 4);
}

// An abort sent on a second connection while a batch is being stored, at
// a moment a fixed seed picks: it waits for the batch and takes it back
// with its rows and files, and a batch after it is refused. Half the
// sessions made their account, which goes too; the others import into one
// that stays.
TEST(BulkImportSession, AnAbortDuringABatchLeavesNothingOfTheSession) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  EngineClient second(e.daemon(), false);
  TempDir files;
  const std::vector<std::string> sources = {files.file("a.txt"), files.file("b.pdf")};
  std::ofstream(sources[0]) << "first attachment";
  std::ofstream(sources[1]) << std::string(20000, 'p');
  const std::string kept = e.add_account({{"email", "kept@example.test"}})["id"];

  json batch = json::array();
  for (int i = 1; i <= 40; ++i) {
    json m = message("m" + std::to_string(i), i);
    for (size_t f = 0; f < sources.size(); ++f) {
      m["attachments"].push_back(
          {{"filename", "f" + std::to_string(f)}, {"source_path", sources[f]}});
    }
    batch.push_back(std::move(m));
  }
  const std::string root = e.daemon().data_dir() + "/attachments/";
  std::mt19937 seeded(55057);
  std::uniform_int_distribution<int> delay_ms(0, 120);
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool made = round % 2 == 0;
    Session s = begin(e, made ? json{{"email", "r" + std::to_string(round) + "@example.test"}}
                              : json{{"account_id", kept}});
    e.client().result("bulk_import_folders",
                      with_session(s, {{"folders", json::array({"INBOX"})}}));
    json stored;
    std::thread importer([&] {
      stored = second.call("bulk_import_messages",
                           with_session(s, {{"folder", "INBOX"}, {"messages", batch}}), 60000);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(seeded)));
    json aborted = e.client().result("bulk_import_abort", with_session(s), 60000);
    importer.join();
    // The batch either ran whole before the abort, or was refused after it.
    if (!stored.value("ok", false)) {
      EXPECT_EQ(stored["error"]["category"], made ? "local" : "protocol") << stored;
    }
    EXPECT_EQ(aborted["account_removed"], made);
    EXPECT_EQ(e.column("SELECT count(*) FROM messages WHERE account_id='" + s.account_id + "'"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(e.column("SELECT count(*) FROM attachments"), std::vector<std::string>{"0"});
    EXPECT_FALSE(std::filesystem::exists(root + s.account_id) &&
                 !std::filesystem::is_empty(root + s.account_id))
        << "files left in " << root + s.account_id;
    // Nothing more goes into an aborted session.
    json late = e.client().call("bulk_import_messages",
                                with_session(s, {{"folder", "INBOX"}, {"messages", batch}}));
    EXPECT_EQ(late.value("ok", true), false) << late;
    EXPECT_EQ(e.column("SELECT count(*) FROM messages"), std::vector<std::string>{"0"});
  }
}

// The store refuses to delete one of the session's messages: the abort is
// refused as worth another try, however often, with every row and file of
// the session still there; sent again once the store takes it, it removes
// them all.
TEST(BulkImportSession, AnAbortTheStoreRefusesKeepsEverythingUntilSentAgain) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  TempDir files;
  std::ofstream(files.file("a.txt")) << "attached";
  json batch = json::array();
  for (const auto& [subject, uid] : {std::pair{"first", 1}, std::pair{"stuck", 2}}) {
    json m = message(subject, uid);
    m["attachments"] = json::array({{{"filename", "a.txt"}, {"source_path", files.file("a.txt")}}});
    batch.push_back(std::move(m));
  }
  Session s = begin(e);
  e.client().result("bulk_import_folders", with_session(s, {{"folders", json::array({"INBOX"})}}));
  e.client().result("bulk_import_messages", with_session(s, {{"folder", "INBOX"}, {"messages", batch}}));
  const std::vector<std::string> landed = e.column("SELECT local_path FROM attachments");
  ASSERT_EQ(landed.size(), 2u);
  e.sql(
      "CREATE TRIGGER keep_stuck BEFORE DELETE ON messages WHEN OLD.subject='stuck' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(e.client().call("bulk_import_abort", with_session(s))["error"],
              refusal("local", "cannot abort import session", true, s.account_id));
    EXPECT_EQ(e.column("SELECT subject FROM messages ORDER BY subject"),
              (std::vector<std::string>{"first", "stuck"}));
    EXPECT_EQ(e.column("SELECT state FROM import_sessions"), std::vector<std::string>{"active"});
    for (const std::string& path : landed) EXPECT_EQ(EngineDaemon::read_text(path), "attached");
  }

  e.sql("DROP TRIGGER keep_stuck;");
  json aborted = e.client().result("bulk_import_abort", with_session(s));
  EXPECT_EQ(aborted["removed_messages"], 2);
  EXPECT_EQ(aborted["account_removed"], true);
  EXPECT_EQ(e.column("SELECT count(*) FROM messages"), std::vector<std::string>{"0"});
  for (const std::string& path : landed) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

// An engine killed while an abort removes the session's files, just after
// its rows went: the abort, sent again as a client whose call got no answer
// does, removes the files and the account the session made. It was refused
// as a session no longer active, and both stayed for good.
TEST(BulkImportSession, AnAbortCutShortByAKillIsFinishedWhenSentAgain) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  TempDir files;
  const std::string source = files.file("a.bin");
  std::ofstream(source) << std::string(20000, 'p');
  json batch = json::array();
  for (int i = 1; i <= 400; ++i) {
    json m = message("m" + std::to_string(i), i);
    for (int f = 0; f < 3; ++f) {
      m["attachments"].push_back({{"filename", "f" + std::to_string(f)}, {"source_path", source}});
    }
    batch.push_back(std::move(m));
  }
  Session s = begin(e);
  e.client().result("bulk_import_folders", with_session(s, {{"folders", json::array({"INBOX"})}}));
  e.client().result("bulk_import_messages",
                    with_session(s, {{"folder", "INBOX"}, {"messages", batch}}), 120000);
  const std::string dir = e.daemon().data_dir() + "/attachments/" + s.account_id;
  ASSERT_FALSE(std::filesystem::is_empty(dir));

  IpcClient aborting(e.daemon().socket_path());
  ASSERT_TRUE(aborting.handshake(e.daemon().token()));
  aborting.send_json({{"id", "a"}, {"cmd", "bulk_import_abort"}, {"args", with_session(s)}});
  // Killed as soon as the abort's rows are gone, while its files go.
  const std::string state = "SELECT state FROM import_sessions WHERE id='" + s.id + "'";
  while (e.column(state) == std::vector<std::string>{"active"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(e.restart());

  // Sent again; the session is gone only when the first abort got as far
  // as the account.
  json again = e.client().call("bulk_import_abort", with_session(s));
  if (!again.value("ok", false)) {
    EXPECT_EQ(again["error"], refusal("local", "import session not found", false, s.id));
  }
  EXPECT_FALSE(std::filesystem::exists(dir) && !std::filesystem::is_empty(dir))
      << "files left in " << dir;
  EXPECT_EQ(e.client().result("list_accounts")["accounts"], json::array());
  for (const char* table : {"messages", "attachments", "folders", "import_sessions"}) {
    EXPECT_EQ(e.column(std::string("SELECT count(*) FROM ") + table), std::vector<std::string>{"0"})
        << table;
  }
}

}  // namespace
}  // namespace orvane
