// Acceptance of sync operations into an account's mail and DAV slots, the
// thread of each operation, and cancelling them.

#include <cstdio>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "runtime/engine.h"
#include "store/base/clock.h"
#include "store/base/ids.h"

namespace orvane {

namespace {

// What a mail request does to the operation R running in the slot.
enum class Verdict {
  merge,         // the request joins R
  preempt,       // R stops; the request covers its work
  owe_running,   // R stops and is owed to the account
  owe_refresh,   // R, a folder-list refresh, stops and a refresh is owed
};

// The acceptance table. A scheduled one-folder sync (the fast Inbox poll)
// may interrupt a full sync once; the full sync then comes back resumed
// and is not interrupted by it again.
Verdict mail_verdict(const std::string& type, const std::string& trigger,
                     const Engine::SyncOp& running) {
  const std::string& r = running.type;
  if (r == "rebuild") return Verdict::merge;
  if (type == "rebuild") return Verdict::preempt;
  if (type == "sync_folders") return r == "sync_folders" ? Verdict::merge : Verdict::owe_running;
  if (type != "sync" && type != "sync_folder") return Verdict::merge;
  if (r == "sync_folders") return Verdict::owe_refresh;
  if (type == "sync") return r == "sync_folder" ? Verdict::preempt : Verdict::merge;
  // A one-folder request.
  if (r == "sync" && trigger == "schedule" && !running.resumed) return Verdict::owe_running;
  return Verdict::merge;
}

json sync_inflight_json(const std::string& op_id, const std::string& account_id,
                        const std::string& type, const std::string& trigger,
                        const std::string& scope, int64_t accepted_at) {
  return json{{"account_id", account_id}, {"accepted_at", accepted_at}, {"op_id", op_id},
              {"scope", scope},           {"trigger", trigger},         {"type", type}};
}

std::shared_ptr<Engine::SyncOp> new_op(const std::string& account_id, const std::string& type,
                                       const std::string& scope, const std::string& trigger) {
  auto op = std::make_shared<Engine::SyncOp>();
  op->id = make_id("op");
  op->account_id = account_id;
  op->type = type;
  op->scope = scope;
  op->trigger = trigger;
  op->accepted_at = now_epoch();
  return op;
}

// Marks op cancelled for reason; the caller holds ops_mutex.
void cancel_locked(Engine::SyncOp& op, const std::string& reason, const std::string& superseded_by) {
  op.reason = reason;
  op.superseded_by = superseded_by;
  op.cancel.store(true, std::memory_order_release);
}

}  // namespace

Engine::AcceptResult Engine::accept_mail_op(const Account& account, const std::string& type,
                                            const std::string& scope, const std::string& trigger,
                                            bool resumed) {
  std::lock_guard<std::mutex> lock(ops_mutex);
  OpSlot& slot = mail_slots[account.id];
  // A request never joins an operation that was asked to stop (stop_sync,
  // account removal): it would end with it, undone.
  std::shared_ptr<SyncOp> running = slot.running;
  if (running && running->cancel.load(std::memory_order_acquire)) running = nullptr;
  Verdict verdict = running ? mail_verdict(type, trigger, *running) : Verdict::preempt;
  if (verdict == Verdict::merge) return AcceptResult{true, running};

  std::shared_ptr<SyncOp> op = new_op(account.id, type, scope, trigger);
  op->resumed = resumed;
  // An operation accepted while the engine shuts down ends at its first
  // cancel check.
  if (stop.load(std::memory_order_acquire)) cancel_locked(*op, kEngineStopping, "");
  // The thread comes first: when it cannot be started, nothing below has
  // happened and the running operation goes on undisturbed.
  launch_op_locked(slot, [this, op] { run_mail_op(op); });

  if (verdict == Verdict::owe_running) {
    auto owed = owed_syncs.find(account.id);
    if (owed == owed_syncs.end() || owed->second.type == "sync_folder") {
      // Only a scheduled one-folder sync resumes what it interrupts.
      owed_syncs[account.id] =
          OwedSync{running->type, running->scope, running->trigger, type == "sync_folder"};
    }
  } else if (verdict == Verdict::owe_refresh) {
    owed_folder_refresh[account.id] = op_seq.load(std::memory_order_acquire);
  }
  if (running) cancel_locked(*running, "preempted", type);
  op->seq = op_seq.fetch_add(1) + 1;
  slot.running = op;
  store.sync_state_save_inflight(
      account.id, json_dump_safe(sync_inflight_json(op->id, op->account_id, op->type, op->trigger,
                                                    op->scope, op->accepted_at)));
  return AcceptResult{false, op};
}

Engine::AcceptResult Engine::accept_dav_op(const Account& account, const std::string& type,
                                           const json& options, const std::string& trigger,
                                           std::function<void(std::shared_ptr<SyncOp>)> runner) {
  std::lock_guard<std::mutex> lock(ops_mutex);
  OpSlot& slot = dav_slots[account.id];
  // A request never joins an operation that was asked to stop: it would
  // end with it, undone.
  std::shared_ptr<SyncOp> running = slot.running;
  if (running && running->cancel.load(std::memory_order_acquire)) running = nullptr;
  if (running && running->type == type) return AcceptResult{true, running};
  auto owed = owed_dav_ops.find(account.id);
  if (owed != owed_dav_ops.end() && owed->second.op->type == type) {
    // The sync of this kind already owed takes the request in, and goes at
    // once where nothing runs any more.
    std::shared_ptr<SyncOp> op = owed->second.op;
    if (running) return AcceptResult{true, op, true};
    auto owed_runner = std::move(owed->second.runner);
    owed_dav_ops.erase(owed);
    launch_dav_op_locked(slot, op, std::move(owed_runner));
    return AcceptResult{true, op};
  }
  std::shared_ptr<SyncOp> op = new_op(account.id, type, "", trigger);
  op->options = options;
  if (running) {
    // The other kind runs: this one is owed, and runs once the slot frees.
    owed_dav_ops[account.id] = OwedDavOp{op, std::move(runner)};
    return AcceptResult{false, op, true};
  }
  launch_dav_op_locked(slot, op, std::move(runner));
  return AcceptResult{false, op};
}

void Engine::launch_dav_op_locked(OpSlot& slot, const std::shared_ptr<SyncOp>& op,
                                  std::function<void(std::shared_ptr<SyncOp>)> runner) {
  if (stop.load(std::memory_order_acquire)) cancel_locked(*op, kEngineStopping, "");
  launch_op_locked(slot, [op, runner = std::move(runner)] { runner(op); });
  slot.running = op;
  store.sync_state_save_inflight(
      op->account_id, json_dump_safe(sync_inflight_json(op->id, op->account_id, op->type, op->trigger,
                                                        op->scope, op->accepted_at)));
}

void Engine::start_owed_dav_op_locked(const std::string& account_id) {
  auto owed = owed_dav_ops.find(account_id);
  if (owed == owed_dav_ops.end()) return;
  OwedDavOp next = std::move(owed->second);
  owed_dav_ops.erase(owed);
  launch_dav_op_locked(dav_slots[account_id], next.op, std::move(next.runner));
}

bool Engine::cancel_sync_op(const std::string& account_id, bool mail, const std::string& reason,
                            const std::string& superseded_by) {
  std::lock_guard<std::mutex> lock(ops_mutex);
  auto& slots = mail ? mail_slots : dav_slots;
  auto it = slots.find(account_id);
  if (it == slots.end() || !it->second.running) return false;
  cancel_locked(*it->second.running, reason, superseded_by);
  return true;
}

bool Engine::any_operation_running() {
  std::lock_guard<std::mutex> lock(ops_mutex);
  for (const auto* slots : {&mail_slots, &dav_slots})
    for (const auto& [account_id, slot] : *slots)
      if (slot.running) return true;
  return false;
}

void Engine::cancel_account_ops(const std::string& account_id, const std::string& reason) {
  std::vector<std::future<void>> ended;
  {
    std::lock_guard<std::mutex> lock(ops_mutex);
    owed_syncs.erase(account_id);
    owed_folder_refresh.erase(account_id);
    // An owed DAV sync runs now, told to stop, so that it ends (its
    // receipt said it would) before the call returns.
    if (auto owed = owed_dav_ops.find(account_id); owed != owed_dav_ops.end()) {
      cancel_locked(*owed->second.op, reason, "");
      launch_op_locked(dav_slots[account_id],
                       [op = owed->second.op, runner = std::move(owed->second.runner)] { runner(op); });
      owed_dav_ops.erase(owed);
    }
    for (auto* slots : {&mail_slots, &dav_slots}) {
      auto it = slots->find(account_id);
      if (it == slots->end()) continue;
      OpSlot& slot = it->second;
      if (slot.running) cancel_locked(*slot.running, reason, "");
      if (!slot.last_thread.joinable()) continue;
      // A thread of the slot's own chain: it starts once every operation
      // launched before it has ended, and says so.
      auto done = std::make_shared<std::promise<void>>();
      ended.push_back(done->get_future());
      launch_op_locked(slot, [done] { done->set_value(); });
    }
  }
  for (std::future<void>& f : ended) f.wait();
}

void Engine::request_folder_list_refresh(const Account& account) {
  AcceptResult accepted = accept_mail_op(account, "sync_folders", "", "folder_op_failed", false);
  if (!accepted.merged) return;
  // The running operation may have listed the folders before the failure
  // that asked for this refresh.
  std::lock_guard<std::mutex> lock(ops_mutex);
  owed_folder_refresh[account.id] = op_seq.load(std::memory_order_acquire);
}

void Engine::launch_op_locked(OpSlot& slot, std::function<void()> body) {
  // The new thread takes the slot's previous thread only once it holds
  // ops_mutex, which the caller holds until the hand-over below is done. So
  // when no thread can be started, the previous one is still the slot's,
  // joinable, and no joinable thread is destroyed.
  auto previous = std::make_shared<std::thread>();
  std::thread thread([this, previous, body = std::move(body)] {
    std::thread prior;
    {
      std::lock_guard<std::mutex> lock(ops_mutex);
      prior = std::move(*previous);
    }
    if (prior.joinable()) prior.join();
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "orvane: op worker failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "orvane: op worker failed (unknown exception)\n");
    }
  });
  *previous = std::move(slot.last_thread);
  slot.last_thread = std::move(thread);
}

json Engine::sync_accepted_receipt(const std::shared_ptr<SyncOp>& op, bool merged, bool owed) {
  json receipt{{"accepted_at", op->accepted_at},
               {"account_id", op->account_id},
               {"merged", merged},
               {"op_id", op->id},
               {"scope", op->scope},
               {"status", "accepted"},
               {"type", op->type}};
  if (owed) receipt["owed"] = true;
  return receipt;
}

}  // namespace orvane
