// The sync control commands through the engine program's socket, against
// Dovecot (through the test relay where a sync must be held at its start):
// receipts and merging, progress and the last-sync record, the background
// poller with its fast Inbox poll, stop_sync, a refused login, rebuild, a
// kill while a sync stores its batches, and the refusals.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "daemon/engine_daemon.h"
#include "peers/imap_relay.h"
#include "peers/loopback_listener.h"
#include "peers/net_namespace.h"
#include "peers/peers_env.h"
#include "runtime/engine.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"
#include "transport/system_keychain.h"
#include "transport/tests/sync_mailbox.h"
#include "transport/vault.h"

namespace orvane {
namespace {

const char kAccount[] = "acc-e2e";

class SyncCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    user = unique_test_user("t-cmd-");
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

  // Stores the test user's account (at host and port, Dovecot's by
  // default) and its password, then starts the engine (in the network
  // namespace netns names, when it names one) and subscribes.
  void start(const std::string& password = "testpw", int port = 0,
             const std::string& host = "127.0.0.1") {
    store_account(kAccount, host, port ? port : peers::port("IMAP_PORT"), false, password);
    launch();
  }

  // Stores an account of the test user at host:port with its password.
  void store_account(const std::string& id, const std::string& host, int port, bool tls,
                     const std::string& password = "testpw") {
    {
      Store store(home.file(".orvane/engine.db"));
      Account a;
      a.id = id;
      a.email = user + "@example.org";
      a.imap_host = host;
      a.imap_port = port;
      a.imap_tls = tls;
      a.username = user;
      a.provider_profile = "selfhosted";
      std::string err;
      ASSERT_TRUE(store.add_account(a, err)) << err;
    }
    ASSERT_TRUE(keychain_set("orvane.password", id, password).ok);
  }

  // Starts the engine (again) on the stored accounts and subscribes.
  void launch(bool isolated_network = false) {
    client.reset();
    daemon = std::make_unique<EngineDaemon>(home.path(), std::vector<std::string>{}, vault_env);
    if (!netns.empty()) daemon->set_network_namespace(netns);
    if (isolated_network) daemon->isolate_network();
    ASSERT_TRUE(daemon->start());
    client = std::make_unique<EngineClient>(*daemon, /*subscribe=*/true);
  }

  json args(json extra = json::object()) {
    extra["account_id"] = kAccount;
    return extra;
  }

  // The sync_finished data of the first operation matching pred to end
  // within timeout_ms; null when none did.
  json finished(int timeout_ms, const std::function<bool(const json&)>& pred = nullptr) {
    std::optional<json> e = client->wait_event("sync_finished", timeout_ms, pred);
    return e ? (*e)["data"] : json();
  }
  json finished_op(const json& receipt, int timeout_ms = 30000) {
    const std::string op_id = receipt["op_id"];
    json done = finished(timeout_ms, [&](const json& d) { return d["op_id"] == op_id; });
    EXPECT_FALSE(done.is_null()) << "operation " << op_id << " did not finish";
    return done;
  }

  json stored_account(const std::string& id = kAccount) {
    json status = client->result("status");
    for (const json& a : status["accounts"])
      if (a["id"] == id) return a;
    ADD_FAILURE() << "account missing from status";
    return json();
  }

  // What the engine's database says, read beside the running engine.
  std::string query_text(const std::string& sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(home.file(".orvane/engine.db").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  // Dovecot's log lines of the test user's logins (the test's own too).
  std::vector<std::string> server_logins() {
    std::ifstream log(peers::value("DOVECOT_LOG"));
    std::vector<std::string> out;
    for (std::string line; std::getline(log, line);)
      if (line.find("Login: user=<" + user + ">") != std::string::npos) out.push_back(line);
    return out;
  }

  TempDir home;
  std::string netns;
  std::map<std::string, std::string> vault_env;
  std::string user;
  std::unique_ptr<Mailbox> mailbox;
  std::unique_ptr<EngineDaemon> daemon;
  std::unique_ptr<EngineClient> client;
};

TEST_F(SyncCommands, StartSyncAnswersAtOnceMergesAndReportsItsEnd) {
  mailbox->append("INBOX", plain_message("One"));
  mailbox->append("INBOX", plain_message("Two"));
  ImapRelay relay;
  relay.hold();  // the sync waits for the greeting until released
  start("testpw", relay.port());

  json receipt = client->result("start_sync", args({{"background", false}}));
  EXPECT_EQ(receipt["status"], "accepted");
  EXPECT_EQ(receipt["account_id"], kAccount);
  EXPECT_EQ(receipt["type"], "sync");
  EXPECT_EQ(receipt["scope"], "");
  EXPECT_EQ(receipt["merged"], false);
  EXPECT_EQ(receipt["background_poll"], "off");
  EXPECT_EQ(receipt["poll_interval_sec"], 0);
  EXPECT_GT(receipt["accepted_at"].get<int64_t>(), 0);
  EXPECT_EQ(receipt["op_id"].get<std::string>().rfind("op-", 0), 0u);

  json again = client->result("start_sync", args({{"background", false}}));
  EXPECT_EQ(again["merged"], true);
  EXPECT_EQ(again["op_id"], receipt["op_id"]);
  json folder = client->result("sync_folder", args({{"folder", "INBOX"}}));
  EXPECT_EQ(folder["merged"], true);
  EXPECT_EQ(folder["type"], "sync");

  relay.release();
  json done = finished_op(receipt);
  EXPECT_EQ(done["result"], "succeeded");
  EXPECT_EQ(done["trigger"], "command");
  EXPECT_EQ(done["counts"]["messages_added"], 2);
  EXPECT_EQ(stored_account()["status"], "connected");
  EXPECT_EQ(stored_account()["last_sync"], done);
  EXPECT_EQ(relay.connections(), 1);
}

TEST_F(SyncCommands, EventsOfASyncComeInOrder) {
  mailbox->append("INBOX", plain_message("One"));
  start();
  json receipt = client->result("start_sync", args({{"background", false}}));
  json done = finished_op(receipt);
  ASSERT_EQ(done["result"], "succeeded");
  // wait_event took the events before sync_finished; ask again from the
  // start with a fresh sync of one folder.
  mailbox->append("INBOX", plain_message("Two"));
  json folder = client->result("sync_folder", args({{"folder", "INBOX"}}));
  std::optional<json> syncing = client->wait_event("account_status", 10000);
  ASSERT_TRUE(syncing);
  EXPECT_EQ((*syncing)["data"],
            (json{{"account_id", kAccount}, {"status", "syncing"}, {"reason", "command"}}));
  std::optional<json> progress = client->wait_event("sync_progress", 10000);
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["data"], (json{{"account_id", kAccount},
                                       {"folder", "INBOX"},
                                       {"fetched", 1},
                                       {"folders", 1},
                                       {"remaining", 0},
                                       {"done", true}}));
  std::optional<json> connected = client->wait_event("account_status", 10000);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["data"]["status"], "connected");
  EXPECT_EQ(finished_op(folder)["scope"], "INBOX");
}

TEST_F(SyncCommands, PollerFetchesNewMailWithinOneInterval) {
  start();
  json receipt = client->result("start_sync", args({{"poll_interval_sec", 1},
                                                    {"fast_poll_interval_sec", 0}}));
  EXPECT_EQ(receipt["background_poll"], "idle_fallback_poll");
  EXPECT_EQ(receipt["poll_interval_sec"], 5);  // held at the lowest interval
  ASSERT_EQ(finished_op(receipt)["result"], "succeeded");

  mailbox->append("INBOX", plain_message("Arrives"));
  json scheduled = finished(8000, [](const json& d) { return d["trigger"] == "schedule"; });
  ASSERT_FALSE(scheduled.is_null()) << "no scheduled sync within one interval";
  EXPECT_EQ(scheduled["type"], "sync");
  EXPECT_EQ(scheduled["result"], "succeeded");
  EXPECT_EQ(scheduled["counts"]["messages_added"], 1);
}

// A folder larger than one run takes (2,000 new messages a folder) is
// synced to its end at once: each run says how many messages it left, and
// the next follows without waiting for the poll, an operation of its own.
// The messages are written into the user's INBOX file (a user whose mail
// the server keeps in mbox files), which is quicker than 15,000 APPENDs.
TEST_F(SyncCommands, AFolderLargerThanOneRunIsSyncedToItsEndWithoutWaitingForThePoll) {
  constexpr int kMessages = 15000;
  user = unique_test_user(peers::value("IMAP_MBOX_USER_PREFIX"));
  mailbox = std::make_unique<Mailbox>(user);
  mailbox->append("INBOX", plain_message("bulk 0", "<bulk-0@example.org>"));
  {
    std::ofstream inbox(peers::value("IMAP_MAIL_DIR") + "/" + user + "/mbox/inbox",
                        std::ios::app | std::ios::binary);
    for (int i = 1; i < kMessages; ++i) {
      const std::string n = std::to_string(i);
      inbox << "From MAILER-DAEMON Wed Mar  5 10:00:00 2025\nFrom: Ann <ann@example.org>\n"
               "Subject: bulk "
            << n << "\nMessage-ID: <bulk-" << n << "@example.org>\n\nBody of bulk " << n
            << ".\n\n";
    }
    ASSERT_TRUE(inbox.good());
  }
  start();
  json receipt = client->result(
      "start_sync", args({{"poll_interval_sec", 3600}, {"fast_poll_interval_sec", 0}}));
  std::vector<json> runs;
  for (int left = kMessages; left > 0;) {
    std::optional<json> progress = client->wait_event("sync_progress", 120000);
    json done = finished(120000);
    ASSERT_TRUE(progress && !done.is_null()) << "run " << runs.size() + 1 << " did not end";
    ASSERT_EQ(done["result"], "succeeded") << done;
    const int fetched = std::min(left, 2000);
    left -= fetched;
    EXPECT_EQ((*progress)["data"]["remaining"], left);
    EXPECT_EQ(done["counts"]["messages_added"], fetched);
    EXPECT_EQ(done["counts"]["messages_remaining"], left);
    EXPECT_EQ(done["trigger"], runs.empty() ? "command" : "continuation");
    if (runs.empty()) EXPECT_EQ(done["op_id"], receipt["op_id"]);
    runs.push_back(done);
  }
  EXPECT_EQ(runs.size(), 8u);
  EXPECT_EQ(query_text("SELECT COUNT(DISTINCT message_id) FROM messages WHERE folder_path='INBOX'"),
            std::to_string(kMessages));
  EXPECT_EQ(stored_account()["last_sync"], runs.back());
  // Complete, the folder is not synced again before the poll.
  EXPECT_TRUE(finished(1500).is_null());
}

TEST_F(SyncCommands, FastInboxPollPreemptsAFullSyncThatThenCompletes) {
  mailbox->append("INBOX", plain_message("One"));
  ImapRelay relay;
  start("testpw", relay.port());
  ASSERT_EQ(finished_op(client->result("start_sync", args({{"background", false}})))["result"],
            "succeeded");

  // A full sync that cannot get past the greeting when the Inbox poll and
  // the full poll both fall due.
  relay.hold();
  json receipt = client->result(
      "start_sync", args({{"poll_interval_sec", 5}, {"fast_poll_interval_sec", 5}}));
  const std::string sql = std::string("SELECT inflight_json FROM sync_state WHERE account_id='") +
                          kAccount + "'";
  bool inbox_accepted = false;
  for (int i = 0; i < 200 && !inbox_accepted; ++i) {
    inbox_accepted = query_text(sql).find("\"sync_folder\"") != std::string::npos;
    if (!inbox_accepted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(inbox_accepted) << "no Inbox poll";
  relay.release();

  json preempted = finished_op(receipt);
  EXPECT_EQ(preempted["result"], "preempted");
  EXPECT_EQ(preempted["error"]["message"], "superseded by sync_folder");
  json inbox = finished(30000);
  EXPECT_EQ(inbox["type"], "sync_folder");
  EXPECT_EQ(inbox["scope"], "INBOX");
  EXPECT_EQ(inbox["trigger"], "schedule");
  EXPECT_EQ(inbox["result"], "succeeded");
  json owed = finished(30000);
  EXPECT_EQ(owed["type"], "sync");
  EXPECT_EQ(owed["trigger"], "command");  // the preempted sync's own
  EXPECT_EQ(owed["result"], "succeeded");
}

TEST_F(SyncCommands, StopSyncCancelsTheSyncAndPollingStops) {
  mailbox->append("INBOX", plain_message("One"));
  ImapRelay relay;
  relay.hold();
  start("testpw", relay.port());
  json receipt = client->result("start_sync", args({{"poll_interval_sec", 5}}));
  EXPECT_EQ(receipt["background_poll"], "idle_fallback_poll");

  json stopped = client->result("stop_sync", args());
  EXPECT_EQ(stopped, (json{{"account_id", kAccount}, {"status", "disabled"}}));
  // Announced before the reply.
  auto announced = std::find_if(client->events().begin(), client->events().end(), [](const json& e) {
    return e["event"] == "account_status" && e["data"]["status"] == "disabled";
  });
  ASSERT_NE(announced, client->events().end());
  EXPECT_EQ((*announced)["data"],
            (json{{"account_id", kAccount}, {"status", "disabled"}, {"reason", "stopped"}}));
  // The stopped sync ends at once: it does not wait for a server that has
  // not even greeted it.
  json done = finished_op(receipt);
  EXPECT_EQ(done["result"], "cancelled");
  EXPECT_EQ(done["error"], (json{{"category", "local"},
                                 {"message", "sync stopped by stop_sync"},
                                 {"retryable", true},
                                 {"owner", kAccount}}));
  relay.release();
  json account = stored_account();
  EXPECT_EQ(account["status"], "disabled");

  // Two intervals without a sync.
  const int connections = relay.connections();
  client->drain(11000);
  for (const json& e : client->events()) {
    EXPECT_NE(e["event"], "sync_finished") << e;
    EXPECT_NE(e["event"], "account_status") << e;
  }
  EXPECT_EQ(relay.connections(), connections);

  // Started again right after a stop: the request does not join the
  // stopped sync (which may not have ended yet) but runs on its own.
  relay.hold();
  json first = client->result("start_sync", args({{"background", false}}));
  client->result("stop_sync", args());
  json second = client->result("start_sync", args({{"background", false}}));
  EXPECT_EQ(second["merged"], false);
  EXPECT_NE(second["op_id"], first["op_id"]);
  EXPECT_EQ(finished_op(first)["result"], "cancelled");
  relay.release();
  EXPECT_EQ(finished_op(second)["result"], "succeeded");
  EXPECT_EQ(stored_account()["status"], "connected");
}

// One start_sync after a stop_sync puts the account back on background
// polling, though its status still reads "disabled" when the call looks.
TEST_F(SyncCommands, StartSyncAfterStopSyncPollsAgain) {
  start();
  ASSERT_EQ(finished_op(client->result("start_sync", args({{"background", false}})))["result"],
            "succeeded");
  client->result("stop_sync", args());
  ASSERT_EQ(stored_account()["status"], "disabled");

  json receipt = client->result(
      "start_sync", args({{"poll_interval_sec", 5}, {"fast_poll_interval_sec", 0}}));
  EXPECT_EQ(receipt["background_poll"], "idle_fallback_poll");
  EXPECT_EQ(receipt["poll_interval_sec"], 5);
  EXPECT_EQ(finished_op(receipt)["result"], "succeeded");
  json scheduled = finished(8000, [](const json& d) { return d["trigger"] == "schedule"; });
  ASSERT_FALSE(scheduled.is_null()) << "no scheduled sync within one interval";
  EXPECT_EQ(scheduled["result"], "succeeded");
  EXPECT_EQ(stored_account()["status"], "connected");
}

// An engine told to stop while it syncs stops at once: the sync is
// recorded as cancelled and the account keeps the status it had before.
// Only an engine that died during a sync leaves it to the next start to
// record as interrupted, with the account in error.
TEST_F(SyncCommands, StopSignalDuringASyncCancelsItAndOnlyAKillAbortsIt) {
  ImapRelay relay;
  start("testpw", relay.port());
  ASSERT_EQ(finished_op(client->result("start_sync", args({{"background", false}})))["result"],
            "succeeded");
  const json mail_counts_keys = json::array(
      {"folders_done", "folders_total", "messages_added", "messages_deleted",
       "messages_not_returned", "messages_not_stored", "messages_remaining", "messages_updated"});
  auto count_keys = [](const json& record) {
    json keys = json::array();
    for (const auto& [key, value] : record["counts"].items()) keys.push_back(key);
    return keys;
  };
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    relay.hold();  // the sync waits for a greeting that never comes
    json receipt = client->result("start_sync", args({{"background", false}}));
    ASSERT_TRUE(client->wait_event("account_status", 10000, [](const json& d) {
      return d["status"] == "syncing";
    }));
    client.reset();
    if (killed)
      daemon->stop();
    else
      EXPECT_EQ(daemon->signal_and_wait(SIGTERM), 0);

    relay.release();
    launch();
    json account = stored_account();
    EXPECT_EQ(account["last_sync"]["op_id"], receipt["op_id"]);
    EXPECT_EQ(count_keys(account["last_sync"]), mail_counts_keys);
    if (killed) {
      EXPECT_EQ(account["status"], "error");
      EXPECT_EQ(account["status_reason"], "引擎进程在同步进行中退出");
      EXPECT_EQ(account["last_sync"]["result"], "aborted");
    } else {
      EXPECT_EQ(account["status"], "connected");
      EXPECT_EQ(account["status_reason"], "");
      EXPECT_EQ(account["last_sync"]["result"], "cancelled");
      EXPECT_EQ(account["last_sync"]["error"]["message"], "sync cancelled");
    }
    EXPECT_EQ(client->result("status")["healthy"], true);
  }
}

// A sync that cannot reach its server says which way it failed, where, and
// what to check; the engine goes on answering.
TEST_F(SyncCommands, ConnectionFailuresNameTheirCauseAndTheWayOut) {
  vault_env["ORVANE_TLS_CA_FILE"] = peers::value("CA_FILE");
  int refused = 0;
  ::close(peers::listen_loopback(refused));
  int silent = 0;  // connections wait in its backlog, never answered
  const int silent_fd = peers::listen_loopback(silent);
  const int untrusted = peers::port("TLS_PORT_UNKNOWNCA");
  auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const struct {
    std::string id;
    int port;
    bool tls;
    std::string message;
  } cases[] = {
      {"acc-refused", refused, false,
       "cannot connect to the IMAP server: " + at(refused) +
           " refused the connection; check the port and that the server is running"},
      {"acc-refused-tls", refused, true,
       "cannot connect to the IMAP server: " + at(refused) +
           " refused the connection; check the port and that the server is running"},
      {"acc-silent", silent, false,
       "no IMAP greeting from " + at(silent) +
           " within 15 s; check the port and that the server is running"},
      {"acc-silent-tls", silent, true,
       "cannot connect to the IMAP server: no answer from " + at(silent) +
           " to the TLS handshake within 30 s; check the port and that the server is running"},
      {"acc-untrusted", untrusted, true,
       "cannot connect to the IMAP server: TLS certificate verification failed for 127.0.0.1: the "
       "server certificate is not trusted (self-signed or issued by an unknown authority); "
       "connection refused (a private certificate authority is trusted once ORVANE_TLS_CA_FILE "
       "names its certificate file)"},
  };
  for (const auto& c : cases) store_account(c.id, "127.0.0.1", c.port, c.tls);
  launch();
  // All at once, the time-outs running side by side; each end is kept as it
  // comes, in whatever order.
  std::map<std::string, json> ended;  // account id -> sync_finished data
  for (const auto& c : cases)
    client->result("start_sync", {{"account_id", c.id}, {"background", false}});
  while (ended.size() < std::size(cases)) {
    json done = finished(45000);
    if (done.is_null()) break;
    ended[done["account_id"]] = done;
  }
  for (const auto& c : cases) {
    const json& done = ended[c.id];
    EXPECT_EQ(done["result"], "failed") << c.id << ": " << done;
    EXPECT_EQ(done["error"]["message"], c.message) << c.id;
    EXPECT_EQ(done["error"]["category"], "network") << c.id;
    EXPECT_EQ(stored_account(c.id)["status"], "error") << c.id;
  }
  ::close(silent_fd);
}

TEST_F(SyncCommands, UnknownHostNameIsNamedAsSuch) {
  store_account(kAccount, "no-such-host.invalid", 993, true);
  launch(/*isolated_network=*/true);
  json done = finished_op(client->result("start_sync", args({{"background", false}})));
  EXPECT_EQ(done["result"], "failed");
  EXPECT_EQ(done["error"]["message"],
            "cannot connect to the IMAP server: unknown host name no-such-host.invalid; check the "
            "server name");
  EXPECT_EQ(stored_account()["status"], "error");
}

// The refusal names the server and gives its words; the account waits for
// the user.
TEST_F(SyncCommands, WrongPasswordNeedsTheUserToSignInAgain) {
  start("wrong");
  json receipt = client->result("start_sync", args());
  const std::string refused = "IMAP login rejected by server (127.0.0.1 answered: Authentication failed.)";
  std::optional<json> asked = client->wait_event("needs_reauth");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["data"], (json{{"account_id", kAccount}, {"reason", refused}}));
  json done = finished_op(receipt);
  EXPECT_EQ(done["result"], "failed");
  EXPECT_EQ(done["error"], (json{{"category", "auth"},
                                 {"message", refused},
                                 {"retryable", false},
                                 {"owner", kAccount}}));
  json account = stored_account();
  EXPECT_EQ(account["status"], "needs_reauth");
  EXPECT_EQ(account["status_reason"], refused);
  EXPECT_EQ(account["last_sync"], done);
}

// The connection ends while the server has the login: nothing says the
// password was wrong. The sync fails as any lost connection does, worth
// another try, and the account keeps its password.
TEST_F(SyncCommands, AConnectionLostDuringLoginIsANetworkFailure) {
  std::atomic<bool> cut_login{true};
  ImapRelay relay({.cut = [&](const std::string& line) {
    return cut_login && line.find(" LOGIN ") != std::string::npos;
  }});
  start("testpw", relay.port());
  json done = finished_op(client->result("start_sync", args({{"background", false}})));
  EXPECT_EQ(done["result"], "failed");
  EXPECT_EQ(done["error"], (json{{"category", "network"},
                                 {"message", "IMAP connection lost during login (127.0.0.1)"},
                                 {"retryable", true},
                                 {"owner", kAccount}}));
  EXPECT_FALSE(client->wait_event("needs_reauth", 200));
  EXPECT_EQ(stored_account()["status"], "error");
  cut_login = false;
  EXPECT_EQ(finished_op(client->result("start_sync", args({{"background", false}})))["result"],
            "succeeded");
}

// The user corrects the password while a sync's login with the old one
// waits for the server's refusal: that refusal is the old password's.
TEST_F(SyncCommands, PasswordCorrectedDuringASyncIsTriedAtOnce) {
  mailbox->append("INBOX", plain_message("One"));
  std::atomic<bool> old_login_sent{false};
  std::atomic<bool> corrected{false};
  ImapRelay relay({.answer = [&](const std::string& line) {
    if (line.find(" LOGIN ") != std::string::npos && line.find("wrong") != std::string::npos) {
      old_login_sent = true;
      for (int i = 0; i < 1000 && !corrected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
  }});
  start("wrong", relay.port());

  json receipt = client->result("start_sync", args({{"background", false}}));
  for (int i = 0; i < 1000 && !old_login_sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(old_login_sent);
  client->result("update_account", args({{"password", "testpw"}}));
  corrected = true;

  json done = finished_op(receipt);
  EXPECT_EQ(done["result"], "succeeded") << done.dump();
  EXPECT_EQ(done["counts"]["messages_added"], 1);
  EXPECT_EQ(stored_account()["status"], "connected");
}

// A plain IMAP account whose server offers STARTTLS (and refuses LOGIN
// before it, as its LOGINDISABLED says): the password goes only over TLS.
TEST_F(SyncCommands, PlainAccountLogsInOverStarttls) {
  mailbox->append("INBOX", plain_message("One"));
  ImapRelay relay({.add_capabilities = {"LOGINDISABLED"}, .keep_starttls = true});
  const size_t seeding = server_logins().size();
  start("testpw", relay.port());
  EXPECT_EQ(finished_op(client->result("start_sync", args()))["result"], "succeeded");
  EXPECT_EQ(query_text("SELECT subject FROM messages WHERE folder_path='INBOX'"), "One");

  std::vector<std::string> clear = relay.client_lines();
  ASSERT_FALSE(clear.empty());
  EXPECT_EQ(clear.back(), "<TLS>") << "the last line in clear: " << clear.back();
  for (const std::string& line : clear) EXPECT_EQ(line.find("LOGIN"), std::string::npos) << line;
  std::vector<std::string> logins = server_logins();
  ASSERT_GT(logins.size(), seeding);
  for (size_t i = seeding; i < logins.size(); ++i)
    EXPECT_NE(logins[i].find(", TLS,"), std::string::npos) << logins[i];
}

// A server elsewhere on the network without STARTTLS (or with it taken out
// of its list on the way) never sees the password: the engine, in a network
// namespace of the test's own, reaches it at a non-loopback address through
// a relay that strips STARTTLS.
TEST_F(SyncCommands, NoPasswordInClearToAServerElsewhere) {
  peers::NetNamespace ns("imap");
  if (!ns.unavailable().empty()) GTEST_SKIP() << ns.unavailable();
  const int listening = ns.listen_inside();
  ASSERT_GE(listening, 0);
  ImapRelay relay({}, listening);
  netns = ns.path();
  const size_t seeding = server_logins().size();
  start("testpw", relay.port(), peers::NetNamespace::kAddress);

  json done = finished_op(client->result("start_sync", args()));
  EXPECT_EQ(done["result"], "failed");
  EXPECT_EQ(done["error"]["message"],
            "IMAP server offers no STARTTLS and is not on this machine; the credential is not sent "
            "in clear");
  EXPECT_GE(relay.connections(), 1);
  for (const std::string& line : relay.client_lines()) {
    EXPECT_EQ(line.find("LOGIN"), std::string::npos) << line;
    EXPECT_EQ(line.find("AUTHENTICATE"), std::string::npos) << line;
  }
  EXPECT_EQ(server_logins().size(), seeding);
}

TEST_F(SyncCommands, RebuildRefetchesEverythingWithNothingDuplicated) {
  for (const char* s : {"One", "Two", "Three"}) mailbox->append("INBOX", plain_message(s));
  mailbox->append("Archive", plain_message("Four"));
  start();
  ASSERT_EQ(finished_op(client->result("start_sync", args({{"background", false}})))["result"],
            "succeeded");
  const std::string ids = "SELECT group_concat(id) FROM messages";
  const std::string before = query_text(ids);

  json receipt = client->result("rebuild_account", args());
  EXPECT_EQ(receipt["type"], "rebuild");
  json done = finished_op(receipt);
  EXPECT_EQ(done["result"], "succeeded");
  EXPECT_EQ(done["counts"]["messages_added"], 4);
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM messages"), "4");
  EXPECT_EQ(query_text("SELECT COUNT(DISTINCT folder_path || '/' || uid) FROM messages"), "4");
  EXPECT_NE(query_text(ids), before);
}

// A server whose SELECT states the folder's size but no UIDNEXT: the UID
// of its last message bounds what a sync reads, so the sync that reports
// success has brought the new mail, and removed nothing.
TEST_F(SyncCommands, ASelectWithoutUidnextStillBringsNewMail) {
  mailbox->append("INBOX", plain_message("One"));
  mailbox->append("Archive", plain_message("Kept"));
  ImapRelay relay({.drop = [](const std::string& line) {
    return line.find("[UIDNEXT ") != std::string::npos;
  }});
  start("testpw", relay.port());
  const std::string subjects =
      "SELECT group_concat(folder_path || ' ' || subject) FROM (SELECT * FROM messages ORDER BY "
      "folder_path, subject)";
  for (const char* added : {"", "Two"}) {
    if (*added) mailbox->append("INBOX", plain_message(added));
    json done = finished_op(client->result("start_sync", args({{"background", false}})));
    EXPECT_EQ(done["result"], "succeeded");
  }
  EXPECT_EQ(query_text(subjects), "Archive Kept,INBOX One,INBOX Two");
}

// The engine killed while a first sync stores its batches, and started
// again: the next sync brings every message, each once, into a sound file.
TEST_F(SyncCommands, KilledWhileStoringThenSyncedAgainHoldsEveryMessageOnce) {
  mailbox->append("INBOX", plain_message("Bulk"));
  for (int i = 0; i < 9; ++i) mailbox->copy_all("INBOX");  // 512 messages
  constexpr int kMessages = 512;
  // The third FETCH of message bodies waits in the relay until the test has
  // killed the engine, so the kill falls after the first batches and
  // before the folder's last.
  std::mutex mu;
  std::condition_variable changed;
  int body_fetches = 0;
  bool killed = false;
  ImapRelay::Rules rules;
  rules.cut = [&](const std::string& line) {
    if (line.find("BODY.PEEK[]") == std::string::npos) return false;
    std::unique_lock lock(mu);
    if (++body_fetches == 3) {
      changed.notify_all();
      changed.wait(lock, [&] { return killed; });
    }
    return false;
  };
  ImapRelay relay(rules);
  start("testpw", relay.port());
  client->result("start_sync", args({{"background", false}}));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return body_fetches >= 3; }));
  }
  const std::string count = "SELECT COUNT(*) FROM messages WHERE folder_path='INBOX'";
  for (int i = 0; i < 3000 && query_text(count) == "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int stored_before_kill = std::stoi(query_text(count));
  daemon->stop();
  {
    std::lock_guard lock(mu);
    killed = true;
  }
  changed.notify_all();
  EXPECT_GT(stored_before_kill, 0);
  EXPECT_LT(stored_before_kill, kMessages);

  launch();
  json done = finished_op(client->result("start_sync", args({{"background", false}})));
  EXPECT_EQ(done["result"], "succeeded");
  EXPECT_EQ(query_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(query_text(count), std::to_string(kMessages));
  EXPECT_EQ(query_text("SELECT COUNT(DISTINCT uid) FROM messages WHERE folder_path='INBOX'"),
            std::to_string(kMessages));
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM msg_fts"), std::to_string(kMessages));
  EXPECT_EQ(query_text("SELECT total FROM folders WHERE path='INBOX'"), std::to_string(kMessages));
}

// New messages a run asked for and did not store are left for the runs
// that follow, and the record says why: two the server did not return
// (the relay answers their FETCH with nothing, as for messages another
// client removed meanwhile) are counted as not returned, and the run that
// follows at once asks again; two the store could not write, another
// process holding its write lock, fail the run as the store's, saying so.
// Once the server returns them, and once the lock goes, a sync stores them.
TEST_F(SyncCommands, NewMessagesNotStoredAreLeftForTheNextRunWhichIsToldWhy) {
  for (const char* subject : {"one", "two", "three", "four"})
    mailbox->append("INBOX", plain_message(subject));
  std::atomic<bool> withheld{true};
  ImapRelay relay({.answer = [&](const std::string& line) -> std::string {
    // "<tag> UID FETCH <set> (... BODY.PEEK[])": UIDs 3 and 4 never come.
    if (!withheld || line.find("BODY.PEEK[]") == std::string::npos) return "";
    const size_t from = line.find(" FETCH ") + 7;
    const std::string set = line.substr(from, line.find(' ', from) - from);
    if (set == "1" || set == "2") return "";
    return line.substr(0, line.find(' ')) + " OK Fetch completed.\r\n";
  }});
  start("testpw", relay.port());
  auto counts = [](int added, int remaining, int not_returned, int not_stored) {
    return std::make_tuple(added, remaining, not_returned, not_stored);
  };
  auto counts_of = [](const json& record) {
    const json& c = record["counts"];
    return std::make_tuple(c.value("messages_added", -1), c.value("messages_remaining", -1),
                           c.value("messages_not_returned", -1), c.value("messages_not_stored", -1));
  };
  json first = finished_op(client->result("start_sync", args({{"background", false}})));
  EXPECT_EQ(first["result"], "succeeded") << first;
  EXPECT_EQ(counts_of(first), counts(2, 2, 2, 0)) << first;
  json again = finished(30000);
  EXPECT_EQ(again["trigger"], "continuation") << again;
  EXPECT_EQ(counts_of(again), counts(0, 2, 2, 0)) << again;
  EXPECT_TRUE(finished(1500).is_null()) << "a run that stored nothing is not repeated at once";
  withheld = false;
  json complete = finished_op(client->result("start_sync", args({{"background", false}})));
  EXPECT_EQ(complete["result"], "succeeded") << complete;
  EXPECT_EQ(counts_of(complete), counts(2, 0, 0, 0)) << complete;

  mailbox->append("INBOX", plain_message("five"));
  mailbox->append("INBOX", plain_message("six"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(home.file(".orvane/engine.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  json locked = finished_op(client->result("start_sync", args({{"background", false}})), 60000);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(locked["result"], "failed") << locked;
  EXPECT_EQ(locked["error"], (json{{"category", "local"},
                                   {"message",
                                    "2 new messages could not be stored: database is locked; the "
                                    "next sync fetches them again"},
                                   {"retryable", true},
                                   {"owner", kAccount}}));
  EXPECT_EQ(counts_of(locked), counts(0, 2, 0, 2)) << locked;
  json stored = finished_op(client->result("start_sync", args({{"background", false}})));
  EXPECT_EQ(stored["result"], "succeeded") << stored;
  EXPECT_EQ(counts_of(stored), counts(2, 0, 0, 0)) << stored;
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM messages WHERE folder_path='INBOX'"), "6");
}

TEST_F(SyncCommands, FolderSyncsAndRefusals) {
  start();
  // A folder the server does not list: accepted, and nothing is synced.
  json unknown = client->result("sync_folder", args({{"folder", "No such folder"}}));
  EXPECT_EQ(unknown["type"], "sync_folder");
  EXPECT_EQ(unknown["scope"], "No such folder");
  json done = finished_op(unknown);
  EXPECT_EQ(done["result"], "succeeded");
  EXPECT_EQ(done["counts"]["folders_total"], 0);
  // The folder is what the command is about: leaving it out is refused,
  // not taken for a sync of the whole account.
  EXPECT_EQ(client->call("sync_folder", args())["error"]["message"], "folder required");
  EXPECT_EQ(client->call("start_sync", args({{"background", "no"}}))["error"]["message"],
            "background must be a boolean");

  for (const char* cmd : {"start_sync", "stop_sync", "sync_folder", "rebuild_account"}) {
    json reply = client->call(cmd, json{{"account_id", "acc-nobody"}});
    const std::string owner = std::string(cmd) == "rebuild_account" ? "acc-nobody" : "";
    EXPECT_EQ(reply, Engine::fail(reply["id"].get<std::string>(), "local", "account not found", false, owner)) << cmd;
  }
}

}  // namespace
}  // namespace orvane
