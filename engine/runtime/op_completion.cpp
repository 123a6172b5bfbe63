// The end of every sync operation: the last-sync record, the release of
// its slot (to the DAV sync of the other kind owed meanwhile, if any) and,
// for mail operations, the work the account is owed (or the
// next run of a sync its per-folder limit cut short), the account status,
// polling of an account that became unusable, the release of held queue
// items and a pass over the queue.

#include "runtime/engine.h"
#include "store/base/clock.h"

namespace orvane {

namespace {

bool covers_folder_list(const std::string& type) {
  return type == "sync" || type == "sync_folder" || type == "rebuild";
}

// Whether a mail sync left messages its per-folder limit kept for later
// runs and made headway. A run that stored nothing of what it asked for is
// not repeated at once: the next poll asks the server again.
bool more_to_fetch(const std::string& result, const json& counts) {
  return result == "succeeded" && js_value<long long>(counts, "messages_remaining", 0) > 0 &&
         js_value<long long>(counts, "messages_added", 0) > 0;
}

}  // namespace

void Engine::finish_sync_op(const std::shared_ptr<SyncOp>& op, bool mail, const std::string& result,
                            const json& counts, const json& error, const json& details) {
  json record{{"account_id", op->account_id}, {"counts", counts},   {"error", error},
              {"finished_at", now_epoch()},   {"op_id", op->id},    {"result", result},
              {"scope", op->scope},           {"trigger", op->trigger}, {"type", op->type}};
  if (!details.is_null()) record["details"] = details;
  store.sync_state_save_last(op->account_id, json_dump_safe(record), op->id);

  // Only the operation that still owns its slot frees it and settles the
  // account: a preempted one hands both to its successor.
  bool released = false;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(ops_mutex);
    auto& slots = mail ? mail_slots : dav_slots;
    auto it = slots.find(op->account_id);
    if (it != slots.end() && it->second.running && it->second.running->id == op->id) {
      it->second.running.reset();
      released = true;
      // A sync of the other kind asked for meanwhile runs now; one accepted
      // while the engine stops ends at once.
      if (!mail) start_owed_dav_op_locked(op->account_id);
    }
    reason = op->reason;
  }

  // Stopped with the engine: the engine owes nothing more, and starts no
  // work while it shuts down.
  const bool stopping = reason == kEngineStopping;
  if (mail && released && !stopping) {
    // A refresh is owed until an operation accepted after the debt arose
    // has listed the folders successfully; the owed sync waits behind it.
    bool refresh = false;
    bool owes_sync = false;
    OwedSync owed;
    {
      std::lock_guard<std::mutex> lock(ops_mutex);
      auto debt = owed_folder_refresh.find(op->account_id);
      if (debt != owed_folder_refresh.end()) {
        refresh = !(covers_folder_list(op->type) && result == "succeeded" && op->seq > debt->second);
        owed_folder_refresh.erase(debt);
      }
      auto it = owed_syncs.find(op->account_id);
      if (!refresh && it != owed_syncs.end()) {
        owes_sync = true;
        owed = it->second;
        owed_syncs.erase(it);
      }
    }
    Account account;
    if ((refresh || owes_sync) && store.get_account(op->account_id, account)) {
      if (refresh)
        accept_mail_op(account, "sync_folders", "", "folder_op_failed", false);
      else
        accept_mail_op(account, owed.type, owed.scope, owed.trigger, owed.resumed);
    } else if (more_to_fetch(result, counts) && store.get_account(op->account_id, account)) {
      // The next run follows at once, not after the poll interval: an
      // operation of its own, which starts once this one's thread has
      // ended and which stop_sync or a client's sync finds like any other.
      accept_mail_op(account, op->type == "sync_folder" ? "sync_folder" : "sync", op->scope,
                     kContinuationTrigger, false);
    }
  }

  if (mail && released) {
    Account account;
    if (reason == "stop_sync") {
      if (store.get_account(op->account_id, account) && account.status == "syncing")
        store.set_account_status(op->account_id, "disabled", "stopped by client", "");
    } else if (result == "succeeded") {
      store.set_account_status(op->account_id, "connected", "", "");
      emit("account_status", json{{"account_id", op->account_id},
                                  {"status", "connected"},
                                  {"reason", op->trigger}});
    } else if (result == "failed") {
      std::string category = js_value(error, "category", "network");
      std::string message = js_value(error, "message", "");
      std::string status = category == "auth" ? "needs_reauth" : "error";
      // A run says nothing is "connected" before it ends: a refused run's
      // account found so was set right by a sign-in since (which stores its
      // tokens and says so under the refresh lock), and stays.
      std::unique_lock<std::mutex> refreshes(refresh_lock(op->account_id), std::defer_lock);
      if (category == "auth") refreshes.lock();
      if (category != "auth" || !store.get_account(op->account_id, account) || account.status != "connected") {
        store.set_account_status(op->account_id, status, message, category);
        emit("account_status",
             json{{"account_id", op->account_id}, {"status", status}, {"reason", message}});
      }
    }
  }

  // Only an operation that still owned its slot left the account as it
  // is: one stopped or replaced may find "disabled" set by stop_sync while
  // a later start_sync has already polled the account again.
  if (mail && released && op->trigger == "schedule") {
    Account account;
    if (store.get_account(op->account_id, account) &&
        (account.status == "needs_reauth" || account.status == "disabled"))
      disable_background_poll(op->account_id);
  }

  if (mail && released && result == "succeeded") {
    int count = store.queue_release_held(op->account_id);
    if (count > 0) {
      emit("queue_changed",
           json{{"account_id", op->account_id}, {"released", count}, {"status", "released"}});
    }
  }

  emit("sync_finished", record);

  // Work queued while the account was busy, and the items just released,
  // need not wait for the queue worker.
  if (mail && !stopping) process_queue_once();
}

}  // namespace orvane
