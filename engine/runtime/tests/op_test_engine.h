#pragma once
// An Engine on a temporary database and vault for tests of operations,
// with the events it emits, and pretend operations that hold a slot until
// the test lets them go.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/engine.h"
#include "store/tests/temp_dir.h"
#include "transport/system_keychain.h"
#include "transport/vault.h"

namespace orvane {

class OpTestEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORVANE_VAULT_FILE", dir.file("credentials.vault").c_str(), 1);
    setenv("ORVANE_KEYCHAIN_FILE", dir.file("test.keychain").c_str(), 1);
    ASSERT_EQ(system_keychain_create(dir.file("test.keychain")), 0);
    engine = std::make_unique<Engine>(dir.file("engine.db"));
    engine->event_sink = [this](const json& e) {
      std::lock_guard<std::mutex> lock(events_mutex);
      events.push_back(e);
    };
  }
  void TearDown() override {
    release();
    engine.reset();
    unsetenv("ORVANE_VAULT_FILE");
    unsetenv("ORVANE_KEYCHAIN_FILE");
  }

  // A stored account whose server refuses connections at once.
  Account add_account(const std::string& id, const std::string& status = "connected") {
    Account a;
    a.id = id;
    a.email = id + "@example.org";
    a.imap_host = "127.0.0.1";
    a.imap_port = 1;
    a.imap_tls = false;
    std::string err;
    EXPECT_TRUE(engine->store.add_account(a, err)) << err;
    EXPECT_TRUE(engine->store.set_account_status(id, status, "", ""));
    a.status = status;
    return a;
  }

  // Stores account id, filled into a, whose DAV server answers at base_url;
  // it signs in as username with password, kept in the test's vault.
  void add_dav_account(Account& a, const std::string& id, const std::string& base_url,
                       const std::string& username = "", const std::string& password = "pw") {
    a = add_account(id);
    a.username = username;
    a.dav_base_url = base_url;
    std::string err;
    ASSERT_TRUE(engine->store.update_account_config(a, err)) << err;
    ASSERT_TRUE(keychain_set("orvane.password", a.id, password).ok);
  }

  // Puts a pretend operation in the account's slot of slots. Its thread
  // runs until release(), so operations accepted behind it wait too.
  std::shared_ptr<Engine::SyncOp> occupy(std::map<std::string, Engine::OpSlot>& slots,
                                         const std::string& account_id, const std::string& type,
                                         bool resumed = false, const std::string& scope = "") {
    auto op = std::make_shared<Engine::SyncOp>();
    op->id = "op-held-" + account_id;
    op->account_id = account_id;
    op->type = type;
    op->scope = scope;
    op->trigger = "command";
    op->resumed = resumed;
    block(slots, account_id);
    std::lock_guard<std::mutex> lock(engine->ops_mutex);
    op->seq = ++engine->op_seq;
    slots[account_id].running = op;
    return op;
  }
  // Gives the account's slot of slots a last thread that runs until
  // release(): operations accepted there wait for it.
  void block(std::map<std::string, Engine::OpSlot>& slots, const std::string& account_id) {
    std::lock_guard<std::mutex> lock(engine->ops_mutex);
    Engine::OpSlot& slot = slots[account_id];
    slot.last_thread = std::thread([gate = released, prior = std::move(slot.last_thread)]() mutable {
      if (prior.joinable()) prior.join();
      gate.wait();
    });
  }
  void release() {
    if (!let_go) gate.set_value();
    let_go = true;
  }

  // The account's slot's running operation, empty when idle or unknown.
  std::shared_ptr<Engine::SyncOp> running(const std::string& account_id, bool mail = true) {
    std::lock_guard<std::mutex> lock(engine->ops_mutex);
    auto& slots = mail ? engine->mail_slots : engine->dav_slots;
    auto it = slots.find(account_id);
    return it == slots.end() ? nullptr : it->second.running;
  }

  // True once pred holds, checked every 10 ms for at most timeout_ms.
  static bool eventually(const std::function<bool()>& pred, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The sync_finished data of the account's operation op_id, null while
  // it has not finished.
  json finished(const std::string& op_id) {
    std::lock_guard<std::mutex> lock(events_mutex);
    for (const json& e : events)
      if (e["event"] == "sync_finished" && e["data"]["op_id"] == op_id) return e["data"];
    return nullptr;
  }
  json wait_finished(const std::string& op_id) {
    EXPECT_TRUE(eventually([&] { return !finished(op_id).is_null(); })) << op_id;
    return finished(op_id);
  }
  std::vector<json> events_named(const std::string& name) {
    std::lock_guard<std::mutex> lock(events_mutex);
    std::vector<json> out;
    for (const json& e : events)
      if (e["event"] == name) out.push_back(e["data"]);
    return out;
  }

  json inflight(const std::string& account_id) {
    std::string in;
    std::string last;
    engine->store.sync_state_load(account_id, in, last);
    return in.empty() ? json() : json::parse(in, nullptr, false);
  }
  json last_sync(const std::string& account_id) {
    std::string in;
    std::string last;
    engine->store.sync_state_load(account_id, in, last);
    return last.empty() ? json() : json::parse(last, nullptr, false);
  }

  TempDir dir;
  std::unique_ptr<Engine> engine;
  std::mutex events_mutex;
  std::vector<json> events;
  std::promise<void> gate;
  std::shared_future<void> released = gate.get_future().share();
  bool let_go = false;
};

}  // namespace orvane
