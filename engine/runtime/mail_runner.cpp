// The body of a mail operation thread: a full or one-folder IMAP sync, a
// rebuild (local server copies dropped, then a full sync) or a folder-list
// refresh, turned into the completion's result, counts and error.

#include <exception>

#include "runtime/engine.h"
#include "store/base/clock.h"
#include "transport/imap_fetch.h"
#include "transport/imap_ops.h"
#include "transport/net_connect.h"

namespace orvane {

namespace {

json op_error(const Engine::SyncOp& op, const std::string& category, const std::string& message,
              bool retryable) {
  return json{{"category", category},
              {"message", message},
              {"retryable", retryable},
              {"owner", op.account_id}};
}

json outcome_counts(const SyncResult& r) {
  return json{{"folders_done", r.folders_done},
              {"folders_total", r.folders_total},
              {"messages_added", r.messages_added_at_end},
              {"messages_updated", r.flag_updates},
              {"messages_deleted", r.local_deletions},
              {"messages_remaining", r.messages_remaining},
              {"messages_not_returned", r.messages_not_returned},
              {"messages_not_stored", r.messages_not_stored}};
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void announce_syncing(Engine& engine, const std::string& account_id, const std::string& trigger) {
  engine.store.set_account_status(account_id, "syncing", "", "");
  engine.emit("account_status",
              json{{"account_id", account_id}, {"status", "syncing"}, {"reason", trigger}});
}

// The account's secret, with account's settings as stored beside it, or
// false with the outcome set up as the failure: an authorisation failure
// only when the user must sign in again (a token endpoint that cannot be
// reached is a failure like any other network one).
bool secret_for_run(Engine& engine, Account& account, std::string& secret, Engine::SyncRunOutcome& out) {
  std::string err;
  std::string category;
  if (engine.get_secret(account, secret, err, category)) return true;
  out.sync.error = err;
  out.sync.category = category;
  if (category == "auth") {
    // An OAuth grant's refusal was announced where it was judged, unless
    // a new sign-in had replaced the grant: that sign-in's status stays.
    if (account.auth_type != "oauth2") engine.store.set_account_status(account.id, "needs_reauth", err, "");
    out.auth_failed = true;
  }
  return false;
}

// A failed run: "needs_reauth" when the server refused the credential
// the run sent last (refused; Engine::refusal_stands), "error" otherwise,
// with its events. False, with nothing announced, when a new sign-in
// replaced the refused grant meanwhile.
bool announce_failure(Engine& engine, const Account& account, const std::string& refused,
                      const std::string& error, const std::string& category, bool retryable) {
  const std::string& account_id = account.id;
  if (category == "auth") {
    if (!engine.refusal_stands(account, refused, error)) return false;
  } else {
    engine.store.set_account_status(account_id, "error", error, category);
    engine.emit("account_status", json{{"account_id", account_id},
                                       {"status", "error"},
                                       {"reason", error},
                                       {"category", category}});
  }
  engine.emit("engine_error", json{{"category", category},
                                   {"message", error},
                                   {"retryable", retryable},
                                   {"owner", account_id}});
  return true;
}

}  // namespace

void Engine::run_mail_op(std::shared_ptr<SyncOp> op) {
  // An exception must not leave the slot busy with an operation that is
  // gone: the operation still ends, as failed.
  bool finishing = false;
  try {
    Account account;
    if (!store.get_account(op->account_id, account)) {
      finishing = true;
      finish_sync_op(op, true, "failed", json::object(),
                     op_error(*op, "local", "account no longer exists", false), nullptr);
      return;
    }
    // Until the store knows what each row it holds is, a sync could take
    // an import for a server copy the server lacks and delete it: none
    // runs, and the upgrade is tried again before the next.
    if (!store.finish_upgrade()) {
      const std::string why = "the store's upgrade is not finished: " + store.upgrade_pending();
      announce_failure(*this, account, "", why, "local", true);
      finishing = true;
      finish_sync_op(op, true, "failed", json::object(), op_error(*op, "local", why, true),
                     nullptr);
      return;
    }
    std::function<bool()> cancelled = [op] { return op->cancel.load(std::memory_order_acquire); };
    if (op->type == "rebuild" && !cancelled()) {
      for (const Folder& folder : store.list_folders(account.id))
        store.wipe_folder_server_copies(account.id, folder.path);
    }
    SyncRunOutcome out;
    if (cancelled()) {
      out.sync.cancelled = true;
    } else {
      // A stop also ends the operation's waits on its server at once.
      SocketWaitCancel server_waits(cancelled);
      if (op->type == "sync_folders") {
        out = run_folder_list_refresh(account, op->trigger, cancelled);
      } else {
        out = run_sync(account, op->type == "sync_folder" ? op->scope : "", op->trigger, op->id,
                       cancelled);
      }
    }
    const SyncResult& r = out.sync;

    std::string reason;
    std::string superseded_by;
    {
      std::lock_guard<std::mutex> lock(ops_mutex);
      reason = op->reason;
      superseded_by = op->superseded_by;
    }
    // Cut short by the engine's own stop, on purpose: nothing went wrong
    // with the account, which keeps the status it had before the sync.
    if (cancelled() && reason == kEngineStopping)
      store.set_account_status(account.id, account.status, account.status_reason,
                               account.status_category);
    std::string result;
    json error = nullptr;
    if (cancelled() && reason == "preempted") {
      result = "preempted";
      error = op_error(*op, "local", "superseded by " + superseded_by, false);
    } else if (!cancelled() && out.superseded) {
      // The account's servers changed while it ran: the same work follows
      // on the new settings, as the work a preempted operation leaves.
      result = "preempted";
      error = op_error(*op, "local", kSupersededBySettings, false);
      std::lock_guard<std::mutex> lock(ops_mutex);
      auto owed = owed_syncs.find(op->account_id);
      if (owed == owed_syncs.end() || owed->second.type == "sync_folder")
        owed_syncs[op->account_id] = OwedSync{op->type, op->scope, op->trigger, op->resumed};
    } else if (cancelled() || r.cancelled) {
      // Cancelling wins over work that succeeded meanwhile.
      result = "cancelled";
      error = op_error(*op, "local",
                       reason == "stop_sync" ? "sync stopped by stop_sync" : "sync cancelled", true);
    } else if (out.auth_failed) {
      result = "failed";
      error = op_error(*op, "auth", r.error, false);
    } else if (r.ok) {
      result = "succeeded";
    } else {
      result = "failed";
      error = op_error(*op, r.category, r.error,
                       r.category == "network" || r.category == "server" || r.category == "local");
    }
    finishing = true;
    finish_sync_op(op, true, result, outcome_counts(r), error, nullptr);
  } catch (...) {
    if (!finishing) {
      finish_sync_op(op, true, "failed", json::object(),
                     op_error(*op, "local", "internal error: " + current_exception_text(), false),
                     nullptr);
    }
    throw;
  }
}

Engine::SyncRunOutcome Engine::run_sync(const Account& given, const std::string& only_folder,
                                        const std::string& trigger, const std::string& op_id,
                                        const std::function<bool()>& cancel) {
  SyncRunOutcome out;
  // The settings the secret was stored beside, which the sync connects with.
  Account account = given;
  announce_syncing(*this, account.id, trigger);
  std::function<void(const SyncProgress&)> on_progress;
  if (!op_id.empty()) {
    on_progress = [this, &account, &op_id](const SyncProgress& p) {
      store.sync_state_update_inflight_progress(account.id, op_id,
                                                sync_progress_json(p, now_epoch()));
    };
  }
  std::string secret;
  if (!secret_for_run(*this, account, secret, out)) return out;
  if (cancel()) {
    out.sync.cancelled = true;
    return out;
  }

  const bool oauth = account.auth_type == "oauth2";
  SyncResult r = imap_sync_account(store, account, only_folder, secret, oauth, cancel, on_progress);
  // A wait the stop cut short reads as a failure of the server's.
  if (!r.ok && cancel()) r.cancelled = true;
  if (!r.ok && !r.cancelled && r.category == "auth") {
    // The refused credential may have a successor: an access token revoked
    // before its expiry is refreshed, and a password changed while the old
    // one was in use is stored already. Taking the refusal for the
    // successor's would ask the user to sign in again and stop the polls of
    // an account just set right: it is tried at once, and only its refusal
    // stands.
    std::string next;
    switch (retry_after_refusal(account, secret, next, r.error, r.category)) {
      case Retry::again:
        secret = next;
        r = imap_sync_account(store, account, only_folder, secret, oauth, cancel, on_progress);
        if (!r.ok && cancel()) r.cancelled = true;
        break;
      case Retry::superseded:
        out.sync = r;
        out.superseded = true;
        return out;
      case Retry::stands:
        break;
    }
  }
  if (r.ok) {
    emit("sync_progress", json{{"account_id", account.id},
                               {"folder", only_folder},
                               {"fetched", r.messages_added},
                               {"folders", r.folders_done},
                               {"remaining", r.messages_remaining},
                               {"done", true}});
  } else if (!r.cancelled &&
             !announce_failure(*this, account, secret, r.error, r.category,
                               r.category == "network" || r.category == "local")) {
    // The refused grant was replaced by a new sign-in meanwhile: the same
    // sync follows at once with the new one, as after new settings.
    out.superseded = true;
  }
  out.sync = r;
  return out;
}

Engine::SyncRunOutcome Engine::run_folder_list_refresh(const Account& given,
                                                       const std::string& trigger,
                                                       const std::function<bool()>& cancel) {
  SyncRunOutcome out;
  Account account = given;
  announce_syncing(*this, account.id, trigger);
  std::string secret;
  if (!secret_for_run(*this, account, secret, out)) return out;

  std::string err;
  int folder_count = 0;
  if (imap_refresh_folder_list(store, account, secret, account.auth_type == "oauth2", err,
                               folder_count)) {
    out.sync.ok = true;
    out.sync.folders_done = folder_count;
    out.sync.folders_total = folder_count;
    emit("folder_changed", json{{"account_id", account.id}, {"folder", ""}});
    emit("sync_progress", json{{"account_id", account.id},
                               {"folder", ""},
                               {"fetched", 0},
                               {"folders", folder_count},
                               {"remaining", 0},
                               {"done", true}});
    return out;
  }
  out.sync.error = err;
  out.sync.category = "server";
  if (!cancel()) announce_failure(*this, account, "", err, "server", true);
  return out;
}

}  // namespace orvane
