#pragma once
// The fixture of the mail command tests: a fresh Dovecot user whose
// mailbox a test seeds, the engine program started on a temporary HOME
// with that user's account and password stored, a subscribed client, a
// sync that brings the seeded mail into the engine's store, and read-backs
// of the engine's database and of the server (through Python's imaplib, a
// client of its own).

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/queue_retry.h"
#include "daemon/engine_daemon.h"
#include "peers/peers_env.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"
#include "transport/system_keychain.h"
#include "transport/tests/sync_mailbox.h"
#include "transport/vault.h"

namespace orvane {

class MailDaemonTest : public ::testing::Test {
 protected:
  static constexpr const char* kAccount = "acc-mail";

  void SetUp() override {
    user = unique_test_user("t-mail-");
    mailbox = std::make_unique<Mailbox>(user);
    std::filesystem::create_directory(home.path() + "/.orvane");
    chmod((home.path() + "/.orvane").c_str(), 0700);
    vault_env = {{"ORVANE_VAULT_FILE", home.file(".orvane/credentials.vault")},
                 {"ORVANE_KEYCHAIN_FILE", home.file("test.keychain")}};
    for (const auto& [key, value] : vault_env) setenv(key.c_str(), value.c_str(), 1);
    ASSERT_EQ(system_keychain_create(home.file("test.keychain")), 0);
  }
  void TearDown() override {
    client.reset();
    daemon.reset();
    mailbox.reset();
    for (const auto& [key, value] : vault_env) unsetenv(key.c_str());
  }

  // Stores the test user's account (with its password unless with_password
  // is false; reaching Dovecot through imap_port when given), starts the
  // engine and subscribes.
  void start(bool with_password = true, int imap_port = 0) {
    {
      Store store(home.file(".orvane/engine.db"));
      Account a;
      a.id = kAccount;
      a.email = user + "@example.org";
      a.imap_host = "127.0.0.1";
      a.imap_port = imap_port != 0 ? imap_port : peers::port("IMAP_PORT");
      a.imap_tls = false;
      a.username = user;
      a.provider_profile = "selfhosted";
      std::string err;
      ASSERT_TRUE(store.add_account(a, err)) << err;
    }
    if (with_password) {
      ASSERT_TRUE(keychain_set("orvane.password", kAccount, "testpw").ok);
    }
    launch_engine();
  }

  // Starts the engine on the stored files and subscribes.
  void launch_engine() {
    daemon = std::make_unique<EngineDaemon>(home.path(), std::vector<std::string>{}, vault_env);
    ASSERT_TRUE(daemon->start());
    client = std::make_unique<EngineClient>(*daemon, /*subscribe=*/true);
  }

  // Ends the engine at once, as a crash or a kill -9 does.
  void kill_engine() {
    client.reset();
    daemon->stop();
  }

  // One full sync of the account, which must succeed.
  void sync() {
    json receipt = client->result("start_sync", json{{"account_id", kAccount}, {"background", false}});
    const std::string op_id = receipt.value("op_id", "");
    std::optional<json> done = client->wait_event(
        "sync_finished", 60000, [&](const json& d) { return d.value("op_id", "") == op_id; });
    ASSERT_TRUE(done) << "sync did not finish";
    ASSERT_EQ((*done)["data"]["result"], "succeeded") << *done;
  }

  json args(json extra = json::object()) {
    extra["account_id"] = kAccount;
    return extra;
  }

  // The "error" object of a reply that must be a refusal.
  json refusal_of(const std::string& cmd, const json& a) {
    json reply = client->call(cmd, a);
    EXPECT_EQ(reply.value("ok", true), false) << cmd << " " << a << " -> " << reply;
    return reply.is_object() && reply.contains("error") ? reply["error"] : json();
  }

  // The first column of every row of a query on the engine's database, read
  // (or, for a statement, run) beside the running engine.
  std::vector<std::string> sql(const std::string& statement) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    sqlite3_open(home.file(".orvane/engine.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << statement << ": " << sqlite3_errmsg(db);
    }
    int rc = SQLITE_DONE;
    while (st != nullptr && (rc = sqlite3_step(st)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      out.push_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    if (st != nullptr && rc != SQLITE_DONE) ADD_FAILURE() << statement << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  std::string sql_text(const std::string& query) {
    std::vector<std::string> rows = sql(query);
    return rows.empty() ? "" : rows[0];
  }

  // The store id of the message with this subject.
  std::string id_of(const std::string& subject) {
    return sql_text("SELECT id FROM messages WHERE subject='" + subject + "'");
  }

  // The output of a Python program given an imaplib session `M` logged in
  // as the test user (standard output, trimmed of its last line feed).
  std::string server_python(const std::string& body) {
    std::string script = "import imaplib\nM = imaplib.IMAP4('127.0.0.1', " +
                         std::to_string(peers::port("IMAP_PORT")) + ")\nM.login('" + user +
                         "', 'testpw')\n" + body + "\nM.logout()\n";
    std::string path = home.file("readback.py");
    std::ofstream(path, std::ios::trunc) << script;
    FILE* p = popen(("/usr/bin/python3 " + path + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(p ? pclose(p) : -1, 0) << out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The subjects of the folder's messages on the server, sorted, one a line.
  std::string server_subjects(const std::string& folder) {
    return server_python("M.select('\"" + folder + "\"', readonly=True)\n"
                         "typ, data = M.uid('SEARCH', None, 'ALL')\n"
                         "subjects = []\n"
                         "for uid in data[0].split():\n"
                         "    typ, d = M.uid('FETCH', uid, '(BODY.PEEK[HEADER.FIELDS (SUBJECT)])')\n"
                         "    subjects.append(d[0][1].decode().strip().replace('Subject: ', ''))\n"
                         "print('\\n'.join(sorted(subjects)))");
  }

  // The messages the harness's submission server accepted for rcpt: their
  // bytes. With wait_ms, waits that long for the first to arrive.
  std::vector<std::string> delivered_to(const std::string& rcpt, int wait_ms = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      std::vector<std::string> out;
      for (const auto& entry :
           std::filesystem::directory_iterator(peers::value("SMTP_RECEIVED_DIR"))) {
        if (entry.path().extension() != ".json") continue;
        json meta = json::parse(EngineDaemon::read_text(entry.path()), nullptr, false);
        for (const json& r : js_value<json>(meta, "rcpt_tos", json::array()))
          if (r == rcpt)
            out.push_back(EngineDaemon::read_text(
                std::filesystem::path(entry.path()).replace_extension(".eml")));
      }
      if (!out.empty() || std::chrono::steady_clock::now() >= deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  TempDir home;
  std::map<std::string, std::string> vault_env;
  std::string user;
  std::unique_ptr<Mailbox> mailbox;
  std::unique_ptr<EngineDaemon> daemon;
  std::unique_ptr<EngineClient> client;
};

// A message with the given date header and body, from Ann to Bob.
inline std::string dated_message(const std::string& subject, const std::string& date,
                                 const std::string& body = "plain body\r\n",
                                 const std::string& extra_headers = "") {
  return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-ID: <" + subject + "@example.org>\r\n" +
         extra_headers + "\r\n" + body;
}

}  // namespace orvane
