#pragma once
// An engine program started on a fresh HOME (or on a database the test has
// written first), a subscribed client, and what the tests read back from
// outside the engine: the items of its credential vault and its database.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commands/tests/queue_retry.h"
#include "daemon/engine_daemon.h"
#include "runtime/engine.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"
#include "transport/vault.h"

namespace orvane {

// Points this process's vault calls at the vault of an engine whose home is
// home: the vault and its key file are found through HOME, as an engine
// started without vault settings finds them.
inline void use_vault_of(const std::string& home) {
  setenv("HOME", home.c_str(), 1);
  unsetenv("ORVANE_VAULT_FILE");
  unsetenv("ORVANE_KEYCHAIN_FILE");
}

// Stores secret for (service, account) in that vault, as an earlier release
// of the engine may have.
inline void set_vault_item_at(const std::string& home, const std::string& service,
                              const std::string& account_id, const std::string& secret) {
  use_vault_of(home);
  KcResult r = keychain_set(service, account_id, secret);
  if (!r.ok) ADD_FAILURE() << "vault write: " << r.message;
}

// The secret an engine whose home is home keeps for (service, account) in
// its vault; empty when there is none.
inline std::string vault_item_at(const std::string& home, const std::string& service,
                                 const std::string& account_id) {
  use_vault_of(home);
  std::string secret;
  KcResult r = keychain_get(service, account_id, secret);
  if (!r.ok && r.code != kKeychainItemNotFound) ADD_FAILURE() << "vault read: " << r.message;
  return r.ok ? secret : "";
}

class AccountDaemon {
 public:
  // seed, when given, writes the database before the engine first opens it;
  // env is set for the program on top of the test's own environment.
  explicit AccountDaemon(const std::function<void(Store& store)>& seed = nullptr,
                         std::map<std::string, std::string> env = {})
      : daemon_(home_.path(), {}, std::move(env)) {
    if (seed) {
      std::filesystem::create_directory(daemon_.data_dir());
      Store store(daemon_.db_path());
      seed(store);
    }
    started_ = daemon_.start();
    if (started_) client_ = std::make_unique<EngineClient>(daemon_, true);
  }

  bool started() const { return started_; }

  // Kills the program and starts it again on the same files, with a new
  // client (subscribed to events unless told otherwise: then the engine
  // has no one to tell what happens); while_stopped, when given, runs in
  // between (a database an earlier release left). False when it did not
  // come back.
  bool restart(const std::function<void()>& while_stopped = nullptr, bool subscribe = true) {
    client_.reset();
    daemon_.stop();
    if (while_stopped) while_stopped();
    started_ = daemon_.start();
    if (started_) client_ = std::make_unique<EngineClient>(daemon_, subscribe);
    return started_;
  }
  EngineDaemon& daemon() { return daemon_; }
  EngineClient& client() { return *client_; }

  // The account record of a command that must succeed.
  json add_account(const json& args) { return client_->result("add_account", args); }

  // The id of a new account of user (mail address user@example.org) whose
  // calendars and contacts are on the DAV server at base_url.
  std::string add_dav_account(const std::string& user, const std::string& password, const std::string& base_url) {
    return add_account({{"email", user + "@example.org"},
                        {"username", user},
                        {"password", password},
                        {"dav_base_url", base_url}})
        .value("id", "");
  }

  // The replies to request sent on two connections of their own at once.
  std::pair<json, json> sent_twice_at_once(const json& request) {
    IpcClient a(daemon_.socket_path());
    IpcClient b(daemon_.socket_path());
    EXPECT_TRUE(a.handshake(daemon_.token()) && b.handshake(daemon_.token()));
    a.send_json(request);
    b.send_json(request);
    json first = a.read_json(30000);
    return {first, b.read_json(30000)};
  }

  // The secret the engine keeps for (service, account) in its vault; empty
  // when there is none.
  std::string vault_item(const std::string& service, const std::string& account_id) {
    return vault_item_at(home_.path(), service, account_id);
  }

  // How many items the vault file holds (0 when there is no vault yet).
  size_t vault_entries() {
    std::string text = EngineDaemon::read_text(daemon_.data_dir() + "/credentials.vault");
    if (text.empty()) return 0;
    json vault = json::parse(text, nullptr, false);
    return vault.is_object() && vault["entries"].is_object() ? vault["entries"].size() : 0;
  }

  // Makes every later write of the vault fail as a corrupt vault file does.
  void corrupt_vault() {
    std::ofstream(daemon_.data_dir() + "/credentials.vault", std::ios::trunc) << "{}";
  }
  static constexpr const char* kCorruptVaultMessage =
      "keychain vault: vault file is corrupt: missing entries object";

  // Runs SQL on the engine's database beside the engine (a trigger that
  // makes a store write fail, a deadline moved into the past).
  void sql(const std::string& statements) {
    sqlite3* db = open_db();
    char* err = nullptr;
    if (sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << statements << ": " << (err ? err : "?");
    }
    sqlite3_free(err);
    sqlite3_close(db);
  }

  // The first column of every row of a query, as text.
  std::vector<std::string> column(const std::string& query) {
    sqlite3* db = open_db();
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << query << ": " << sqlite3_errmsg(db);
    }
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      out.push_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

 private:
  sqlite3* open_db() {
    sqlite3* db = nullptr;
    sqlite3_open(daemon_.db_path().c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    return db;
  }

  TempDir home_;
  EngineDaemon daemon_;
  bool started_ = false;
  std::unique_ptr<EngineClient> client_;
};

// The "error" object of a refusal, to compare with a reply's.
inline json refusal(const std::string& category, const std::string& message, bool retryable,
                    const std::string& owner) {
  return Engine::fail("", category, message, retryable, owner)["error"];
}

// The data of every event of `name` the client has received and not yet
// taken.
inline std::vector<json> events_named(const EngineClient& client, const std::string& name) {
  std::vector<json> out;
  for (const json& e : client.events()) {
    if (e.value("event", "") == name) out.push_back(e["data"]);
  }
  return out;
}

// The status a command's queue item (its reply's "queued_op") settled in:
// the reply's "queue_status", or, when the engine's background queue pass
// had claimed the item first ("processing") or the reply gives none (a
// contact's delete), the status of its last "queue_changed" once it
// settles (a minute at most). The events stay with the client.
inline std::string settled_status(EngineClient& client, const json& result) {
  std::string status = result.value("queue_status", "processing");
  const std::string id = result.value("queued_op", "");
  for (int waited = 0; status == "processing" && waited < 60000; waited += 100) {
    for (const json& e : client.events()) {
      if (e.value("event", "") == "queue_changed" && e["data"].value("queue_id", "") == id)
        status = e["data"].value("status", "");
    }
    if (status == "processing") client.drain(100);
  }
  return status;
}

// The status of queue item id once no queue pass works on it ("done" once
// it is gone); status is what the caller last knew of it.
inline std::string status_once_idle(AccountDaemon& engine, const std::string& id, const std::string& status) {
  return status == "processing" ? queue_item_once_idle(engine.client(), id).value("status", "") : status;
}

// Drops every event the client has received so far (no event is named "").
inline void forget_events(EngineClient& client) { client.wait_event("", 0); }

// The data of the sync_finished event of operation op_id, once it has come
// (null, and a test failure, after two minutes without it). Unlike
// wait_event it takes no event: those that came meanwhile stay with the
// client, in order, for the test to look at.
inline json wait_sync_finished(EngineClient& client, const std::string& op_id) {
  for (int waited = 0; waited < 120000; waited += 100) {
    for (const json& e : client.events()) {
      if (e.value("event", "") == "sync_finished" && e["data"].value("op_id", "") == op_id) return e["data"];
    }
    client.drain(100);
  }
  ADD_FAILURE() << "no sync_finished for " << op_id;
  return json();
}

}  // namespace orvane
