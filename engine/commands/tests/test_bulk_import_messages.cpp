// Message batches of an import session through the engine program's
// socket: what is stored, what is found present, the attachment files read
// from the paths the client names, and the batch limits.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/tests/account_daemon.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class BulkImportMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e.started());
    json r = e.client().result("bulk_import_begin", {{"email", "imp@example.test"}});
    session = r.value("session_id", "");
    account = r.value("account_id", "");
    e.client().result("bulk_import_folders",
                      {{"session_id", session}, {"folders", json::array({"INBOX"})}});
    forget_events(e.client());
  }

  json batch_args(const json& messages, const std::string& folder = "INBOX") {
    return {{"session_id", session}, {"folder", folder}, {"messages", messages}};
  }
  json send(const json& messages) {
    return e.client().result("bulk_import_messages", batch_args(messages));
  }

  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = files.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // "filename|state|bytes of the landed file" for each attachment row of
  // the message with that subject.
  std::vector<std::string> attachments_of(const std::string& subject) {
    std::vector<std::string> out;
    for (const std::string& row :
         e.column("SELECT a.filename || '|' || a.oversize || '|' || coalesce(a.local_path,'') FROM "
                  "attachments a JOIN messages m ON m.id=a.message_id WHERE m.subject='" +
                  subject + "' ORDER BY a.rowid")) {
      std::string path = row.substr(row.rfind('|') + 1);
      out.push_back(row.substr(0, row.rfind('|') + 1) +
                    (path.empty() ? "-" : EngineDaemon::read_text(path)));
    }
    return out;
  }

  AccountDaemon e;
  TempDir files;
  std::string session;
  std::string account;
};

TEST_F(BulkImportMessages, StoresEntriesAsTheClientParsedThem) {
  json entry{{"subject", "Hello"},
             {"from", "Ann <ann@example.test>"},
             {"to", json::array({"bo@example.test", "cy@example.test"})},
             {"cc", "dee@example.test"},
             {"message_id", "<m1@example.test>"},
             {"date", "Tue, 03 Mar 2026 10:00:00 +0000"},
             {"body_text", "plain"},
             {"body_html", "<p>html</p>"},
             {"authentication_results", "spf=pass"},
             {"flags", {{"flagged", true}, {"answered", true}}},
             {"seen", true},
             {"uid", 42}};
  json reply = send(json::array({entry}));
  EXPECT_EQ(reply, (json{{"session_id", session},
                         {"account_id", account},
                         {"folder", "INBOX"},
                         {"added", 1},
                         {"accepted", 1},
                         {"batch_accepted", 1},
                         {"skipped", 0},
                         {"attachments_landed", 0},
                         {"cumulative_accepted", 1},
                         {"cumulative_added", 1},
                         {"cumulative_skipped", 0}}));
  EXPECT_EQ(events_named(e.client(), "folder_changed"),
            (std::vector<json>{{{"account_id", account}, {"folder", "INBOX"}}}));
  EXPECT_EQ(
      e.column(
          "SELECT subject||'|'||from_addr||'|'||to_addrs||'|'||cc_addrs||'|'||message_id||'|'||"
          "date_iso||'|'||body_text||'|'||body_html||'|'||uid||'|'||seen||flagged||"
          "answered||deleted||draft FROM messages"),
      std::vector<std::string>{
          "Hello|Ann <ann@example.test>|bo@example.test, cy@example.test|dee@example.test|"
          "<m1@example.test>|Tue, 03 Mar 2026 10:00:00 +0000|plain|<p>html</p>|42|11100"});
}

TEST_F(BulkImportMessages, AResentBatchIsFoundPresent) {
  // One entry for each way an entry is recognised: its UID, its Message-ID
  // with date and size, and the UID derived for an entry with neither.
  json batch = json::array({
      {{"subject", "by uid"}, {"uid", 9}, {"date_iso", "2026-01-01T00:00:00Z"}},
      {{"subject", "by id"},
       {"message_id", "<x@example.test>"},
       {"date_iso", "2026-01-02T00:00:00Z"},
       {"body_text", "abc"}},
      {{"subject", "derived"}, {"date_iso", "2026-01-03T00:00:00Z"}, {"body_text", "no ids"}},
  });
  EXPECT_EQ(send(batch)["accepted"], 3);
  json again = send(batch);
  EXPECT_EQ(again["accepted"], 0);
  EXPECT_EQ(again["skipped"], 3);
  EXPECT_EQ(again["cumulative_accepted"], 3);
  EXPECT_EQ(again["cumulative_skipped"], 3);
  EXPECT_EQ(e.column("SELECT count(*) FROM messages"), std::vector<std::string>{"3"});
  // Messages without a server copy carry negative UIDs.
  for (std::string subject : {"by id", "derived"}) {
    EXPECT_LT(std::stoll(e.column("SELECT uid FROM messages WHERE subject='" + subject + "'")[0]),
              0)
        << subject;
  }
}

TEST_F(BulkImportMessages, TwoMessagesNeverShareAStoredRow) {
  // Same Message-ID, different dates: two messages; two identical entries
  // in one batch: one message.
  json batch = json::array({
      {{"subject", "first"}, {"message_id", "<same@x>"}, {"date_iso", "2026-01-01T00:00:00Z"}},
      {{"subject", "second"}, {"message_id", "<same@x>"}, {"date_iso", "2026-01-02T00:00:00Z"}},
      {{"subject", "second"}, {"message_id", "<same@x>"}, {"date_iso", "2026-01-02T00:00:00Z"}},
  });
  json reply = send(batch);
  EXPECT_EQ(reply["accepted"], 2);
  EXPECT_EQ(reply["skipped"], 1);
  EXPECT_EQ(e.column("SELECT subject FROM messages ORDER BY subject"),
            (std::vector<std::string>{"first", "second"}));
}

TEST_F(BulkImportMessages, AttachmentFilesAreLandedFromTheirPaths) {
  const std::string pdf = file("report.pdf", std::string("%PDF\0binary", 11));
  json entry{{"subject", "with files"},
             {"uid", 1},
             {"attachments", json::array({{{"filename", "report.pdf"},
                                           {"mime_type", "application/pdf"},
                                           {"size", 3},
                                           {"source_path", pdf}},
                                          {{"filename", "gone.txt"},
                                           {"mime", "text/plain"},
                                           {"size_bytes", 10},
                                           {"source_path", files.file("missing")}},
                                          {{"filename", "meta.txt"}, {"size", 4}}})}};
  json reply = send(json::array({entry}));
  EXPECT_EQ(reply["attachments_landed"], 1);
  EXPECT_EQ(attachments_of("with files"),
            (std::vector<std::string>{"report.pdf|0|" + std::string("%PDF\0binary", 11),
                                      "gone.txt|0|-", "meta.txt|0|-"}));
  EXPECT_EQ(e.column("SELECT size_bytes || mime_type FROM attachments ORDER BY rowid"),
            (std::vector<std::string>{"11application/pdf", "10text/plain", "4"}));

  // Sent again with the missing file now there: the entry is present, and
  // the attachment without a file gets one.
  file("missing", "late bytes");
  json repaired = send(json::array({entry}));
  EXPECT_EQ(repaired["skipped"], 1);
  EXPECT_EQ(repaired["attachments_landed"], 1);
  EXPECT_EQ(attachments_of("with files"),
            (std::vector<std::string>{"report.pdf|0|" + std::string("%PDF\0binary", 11),
                                      "gone.txt|0|late bytes", "meta.txt|0|-"}));
}

// An attachment counts as landed only once its row is stored with it.
TEST_F(BulkImportMessages, AttachmentRowsTheStoreRefusesAreAFailureTheBatchMends) {
  const std::string pdf = file("a.pdf", "bytes");
  auto with = [&](const std::string& subject, int uid, const std::string& name) {
    return json{{"subject", subject},
                {"uid", uid},
                {"attachments", json::array({{{"filename", name}, {"source_path", pdf}}})}};
  };
  const json batch = json::array({with("kept", 1, "a.pdf"), with("refused", 2, "refused.pdf")});
  e.sql(
      "CREATE TRIGGER refuse_row BEFORE INSERT ON attachments WHEN NEW.filename='refused.pdf' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  // The messages are stored; their attachment rows are not, and the reply
  // says so rather than counting rows that are not there.
  EXPECT_EQ(e.client().call("bulk_import_messages", batch_args(batch))["error"],
            refusal("local", "cannot store imported message", true, account));
  EXPECT_EQ(attachments_of("kept"), std::vector<std::string>{});
  EXPECT_EQ(attachments_of("refused"), std::vector<std::string>{});

  // Sent again once the store takes the rows, the batch gives the messages
  // it stored their attachments.
  e.sql("DROP TRIGGER refuse_row;");
  json reply = send(batch);
  EXPECT_EQ(reply["accepted"], 0);
  EXPECT_EQ(reply["skipped"], 2);
  EXPECT_EQ(reply["attachments_landed"], 2);
  EXPECT_EQ(attachments_of("kept"), std::vector<std::string>{"a.pdf|0|bytes"});
  EXPECT_EQ(attachments_of("refused"), std::vector<std::string>{"refused.pdf|0|bytes"});
}

TEST_F(BulkImportMessages, FilesThatCannotBeTakenLeaveTheAttachmentWithoutBytes) {
  const std::string big = files.file("big.bin");
  std::ofstream(big).close();
  fs::resize_file(big, 30 * 1024 * 1024);
  const std::string fifo = files.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A vault exists once an account has a password; neither it, its key,
  // nor a link to it may become an attachment.
  e.add_account({{"email", "pw@example.test"}, {"password", "hunter2"}});
  const std::string vault = e.daemon().data_dir() + "/credentials.vault";
  ASSERT_TRUE(fs::exists(vault));
  fs::create_symlink(vault, files.file("innocent.txt"));
  struct Case {
    std::string path;
    std::string row;
  } cases[] = {
      {big, "x|1|-"},
      {fifo, "x|0|-"},
      {vault, "x|0|-"},
      {files.file("innocent.txt"), "x|0|-"},
      // Not even opened: closing a descriptor of the database would drop the
      // engine's locks on it, and the next batch's rows would be lost.
      {e.daemon().db_path(), "x|0|-"},
      {"/dev/zero", "x|0|-"},
  };
  int uid = 0;
  for (const Case& c : cases) {
    std::string subject = "case " + std::to_string(++uid);
    auto start = std::chrono::steady_clock::now();
    json reply = e.client().result(
        "bulk_import_messages",
        batch_args(json::array(
            {{{"subject", subject},
              {"uid", uid},
              {"attachments", json::array({{{"filename", "x"}, {"source_path", c.path}}})}}})),
        10000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
    EXPECT_EQ(reply["accepted"], 1) << c.path;
    EXPECT_EQ(reply["attachments_landed"], 0) << c.path;
    EXPECT_EQ(attachments_of(subject), std::vector<std::string>{c.row}) << c.path;
  }
}

TEST_F(BulkImportMessages, Refusals) {
  e.client().result("import_eml", {{"account_id", account}, {"folder", "Synced"}, {"raw", "Subject: synced\r\n\r\nbody"}});
  std::string over_limit_body(70 * 1024, 'x');
  json too_big = json::array();
  for (int i = 0; i < 480; ++i) too_big.push_back({{"uid", i + 1}, {"body_text", over_limit_body}});
  json too_many = json::array();
  for (int i = 0; i < 501; ++i) too_many.push_back({{"uid", i + 1}});
  const size_t big_text = json_dump_safe(too_big).size();
  ASSERT_GT(big_text, 33554432u);
  struct Case {
    json args;
    json error;
  } cases[] = {
      {batch_args(json::array(), "Never declared"),
       refusal("protocol", "folder is not registered for this account: Never declared", false,
               account)},
      {batch_args(json::array(), ""),
       refusal("protocol", "folder is not registered for this account: ", false, account)},
      {batch_args(json::array(), "IN\nBOX"),
       refusal("protocol", "folder must not contain a control character", false, account)},
      {batch_args(json::array({json{{"subject", "s"}, {"flags", {{"seen", "yes"}}}}})),
       refusal("protocol", "seen must be a boolean", false, account)},
      {batch_args(json::array({json{{"subject", "s"}, {"attachments", {{{"size", "12"}}}}}})),
       refusal("protocol", "size must be an integer", false, account)},
      {batch_args(json{{"uid", 1}}),
       refusal("protocol", "messages must be an array", false, account)},
      {batch_args(too_many),
       refusal("protocol", "batch rejected: 501 messages exceeds the per-batch limit of 500", false,
               account)},
      {batch_args(too_big), refusal("protocol",
                                    "batch rejected: " + std::to_string(big_text) +
                                        " bytes exceeds the per-batch limit of 33554432 bytes",
                                    false, account)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.client().call("bulk_import_messages", c.args, 60000)["error"], c.error) << c.error;
  }
  EXPECT_EQ(e.column("SELECT count(*) FROM messages"), std::vector<std::string>{"1"});
  // A folder known from elsewhere than the import takes batches too; 500 is allowed.
  too_many.erase(too_many.end() - 1);
  EXPECT_EQ(
      e.client().result("bulk_import_messages", batch_args(too_many, "Synced"), 60000)["accepted"],
      500);

  e.sql(
      "CREATE TRIGGER no_messages BEFORE INSERT ON messages "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  EXPECT_EQ(
      e.client().call("bulk_import_messages", batch_args(json::array({{{"uid", 900}}})))["error"],
      refusal("local", "cannot store imported message", true, account));
}

}  // namespace
}  // namespace orvane
