#include "runtime/engine.h"

#include <utility>
#include <vector>

#include "message/header_backfill.h"
#include "store/base/clock.h"
#include "transport/http_url.h"

namespace orvane {

namespace {

// Reason given for a sync the engine's process did not live to finish.
const char* const kInterruptedSync = "引擎进程在同步进行中退出";

// The counts of an operation cut off by a kill: the keys of its type, as
// every record of that type has them, with the number of folders its
// progress stated; nothing it did is known to have ended.
json interrupted_counts(const std::string& type, const json& inflight) {
  if (type == "calendar_sync")
    return json{{"calendars", 0}, {"events_deleted", 0}, {"events_fetched", 0}};
  if (type == "contacts_sync")
    return json{{"books", 0}, {"conflicts", 0}, {"contacts_deleted", 0}, {"contacts_fetched", 0}};
  const json progress = js_value<json>(inflight, "progress", json::object());
  return json{{"folders_done", 0},
              {"folders_total", js_value<long long>(progress, "folders_total", 0)},
              {"messages_added", 0},
              {"messages_deleted", 0},
              {"messages_not_returned", 0},
              {"messages_not_stored", 0},
              {"messages_remaining", 0},
              {"messages_updated", 0}};
}

// The last-sync record of an operation cut off by a kill, built from what
// its in-flight record still says.
json interrupted_sync_record(const std::string& account_id, const json& inflight) {
  const std::string type = js_value(inflight, "type", "sync");
  return json{{"account_id", account_id},
              {"op_id", js_value(inflight, "op_id", "")},
              {"type", type},
              {"trigger", js_value(inflight, "trigger", "command")},
              {"scope", js_value(inflight, "scope", "")},
              {"result", "aborted"},
              {"counts", interrupted_counts(type, inflight)},
              {"error",
               {{"category", "local"},
                {"message", kInterruptedSync},
                {"retryable", true},
                {"owner", account_id}}},
              {"finished_at", now_epoch()}};
}

}  // namespace

Engine::Engine(const std::string& db_path) : store(db_path), db_path_(db_path) {
  // Each repair is safe on a store that did not open: its statements fail
  // and nothing changes.
  store.queue_reset_processing();
  backfill_decoded_headers(store);
  store.repair_message_epochs();
  store.repair_snippets();
  store.mark_repairs_checked();
  store.repair_sent_placeholders();
  store.queue_record_looks();
  store.reconcile_orphan_rows();
  store.clean_account_urls(url_without_credentials);
  recover_interrupted_syncs();
  first_health_check();
}

void Engine::recover_interrupted_syncs() {
  for (const std::string& account_id : store.sync_state_inflight_accounts()) {
    std::string inflight_text;
    std::string last_text;
    store.sync_state_load(account_id, inflight_text, last_text);
    json inflight = json::parse(inflight_text, nullptr, false);
    if (!inflight.is_object()) inflight = json::object();
    store.sync_state_save_last(account_id,
                               json_dump_safe(interrupted_sync_record(account_id, inflight)));
  }
  // Nothing syncs before the engine has started: an account still
  // "syncing" was left so by an engine that stopped or died during its sync.
  for (const Account& account : store.list_accounts()) {
    if (account.status == "syncing")
      store.set_account_status(account.id, "error", kInterruptedSync, "local");
  }
}

Engine::~Engine() {
  stop.store(true, std::memory_order_release);
  std::thread health;  // no check starts once stop is set
  health_check_.cancel();
  {
    std::lock_guard<std::mutex> lock(health_mutex_);
    health = std::move(health_thread_);
  }
  if (health.joinable()) health.join();
  stop_operations();
}

void Engine::cancel_operations_locked() {
  for (auto* slots : {&mail_slots, &dav_slots}) {
    for (auto& [account_id, slot] : *slots) {
      // One cancelled already (stop_sync, a preemption) ends as asked.
      if (slot.running && !slot.running->cancel.load(std::memory_order_acquire)) {
        slot.running->reason = kEngineStopping;
        slot.running->cancel.store(true, std::memory_order_release);
      }
    }
  }
}

void Engine::cancel_operations() {
  std::lock_guard<std::mutex> lock(ops_mutex);
  cancel_operations_locked();
}

void Engine::stop_operations() {
  stop.store(true, std::memory_order_release);
  std::thread poller;  // started by a command, under poll_mutex
  {
    std::lock_guard<std::mutex> lock(poll_mutex);
    poller = std::move(poll_thread);
  }
  if (poller.joinable()) poller.join();
  // A finishing operation may accept the work its account is owed, so
  // threads are joined until a pass finds none left; operations accepted
  // from now on are cancelled at birth and end at once.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(ops_mutex);
      cancel_operations_locked();
      for (auto* slots : {&mail_slots, &dav_slots}) {
        for (auto& [account_id, slot] : *slots) {
          if (slot.last_thread.joinable()) threads.push_back(std::move(slot.last_thread));
        }
      }
    }
    if (threads.empty()) break;
    // Outside the mutex: a finishing operation takes it to free its slot.
    for (std::thread& t : threads) t.join();
  }
}

namespace {
// The outermost EventHold of this thread, when one lives.
thread_local std::vector<std::pair<std::string, json>>* t_held_events = nullptr;
}  // namespace

Engine::EventHold::EventHold(Engine& engine) : engine_(engine), outermost_(!t_held_events) {
  if (outermost_) t_held_events = &kept_;
}

Engine::EventHold::~EventHold() {
  if (outermost_ && t_held_events == &kept_) t_held_events = nullptr;
}

void Engine::EventHold::release() {
  if (!outermost_ || t_held_events != &kept_) return;
  t_held_events = nullptr;
  for (auto& [event, data] : kept_) engine_.emit(event, data);
  kept_.clear();
}

void Engine::emit(const std::string& event, const json& data) {
  if (t_held_events) {
    t_held_events->emplace_back(event, data);
    return;
  }
  if (!event_sink) return;
  json clean = data;
  json_sanitize_utf8(clean);
  event_sink(json{{"event", event}, {"data", std::move(clean)}});
}

json Engine::ok(const std::string& id, json result) {
  json_sanitize_utf8(result);
  return json{{"id", id}, {"ok", true}, {"result", std::move(result)}};
}

json Engine::fail(const std::string& id, const std::string& category, const std::string& message,
                  bool retryable, const std::string& owner) {
  return json{{"id", id},
              {"ok", false},
              {"error",
               {{"category", category},
                {"message", message},
                {"retryable", retryable},
                {"owner", owner}}}};
}

json Engine::account_json_with_last_sync(const Account& account) {
  std::string inflight_text;
  std::string last_text;
  store.sync_state_load(account.id, inflight_text, last_text);
  return account_json_with_last_sync(account, last_text);
}

json Engine::account_json_with_last_sync(const Account& account, const std::string& last_text) {
  json out = account_json(account);
  json last_sync = nullptr;
  if (!last_text.empty()) {
    json parsed = json::parse(last_text, nullptr, false);
    if (!parsed.is_discarded()) last_sync = std::move(parsed);
  }
  out["last_sync"] = std::move(last_sync);
  return out;
}

}  // namespace orvane
