// What calendar and contacts work share in the engine: the account's
// credential, the body of a DAV sync thread, the telling of how a sync
// ended and the settling of a write-back's queue item.

#include <exception>

#include "runtime/engine.h"
#include "store/base/clock.h"

namespace orvane {

namespace {

// The category that marks a DAV sync whose account's settings changed
// while it ran; it ends "preempted", and never leaves the engine.
constexpr char kSuperseded[] = "superseded";

json error_json(const ErrorInfo& e) {
  return json{{"category", e.category},
              {"message", e.message},
              {"retryable", e.retryable},
              {"owner", e.owner}};
}

// A write-back is tried five times in all before it is given up.
constexpr int32_t kDavWriteRetries = 4;
constexpr int64_t kDavFirstRetryDelay = 30;

}  // namespace

bool Engine::dav_sync_secret(Account& account, std::string& secret, ErrorInfo& error) {
  std::string err;
  std::string category;
  if (get_secret(account, secret, err, category)) return true;
  error = ErrorInfo{category, err, category != "auth", account.id};
  return false;
}

json Engine::end_superseded_dav_sync(const Account& account, const DavSyncKind& kind, ErrorInfo& error) {
  emit(kind.progress_event, json{{"account_id", account.id}, {"phase", "cancelled"}});
  error = ErrorInfo{kSuperseded, kSupersededBySettings, false, account.id};
  return json{{"account_id", account.id}};
}

json Engine::end_dav_sync(const Account& account, const DavSyncKind& kind, const DavSyncEnd& end,
                          const std::function<json()>& listing, ErrorInfo& error) {
  if (end.cancelled) {
    emit(kind.progress_event, json{{"account_id", account.id}, {"phase", "cancelled"}});
    json result{{"account_id", account.id}, {"cancelled", true}};
    result.update(end.result_counts);
    return result;
  }
  auto announce_changed = [&] {
    for (const std::string& id : end.changed) {
      emit(kind.changed_event, json{{"account_id", account.id}, {kind.collection_key, id}, {"source", "sync"}});
    }
  };
  if (!end.ok) {
    error = ErrorInfo{end.category, end.error, end.category == "network", account.id};
    // The server refused the account's credential, a fresh one included:
    // only the user can set it right.
    if (end.category == "auth") ask_to_sign_in_again(account.id, end.error);
    emit(kind.progress_event, json{{"account_id", account.id}, {"phase", "failed"}, {"error", end.error}});
    // The collections that did change before or beside the failing one,
    // and what the run stored of them.
    announce_changed();
    json result{{"account_id", account.id}};
    result.update(end.result_counts);
    return result;
  }
  json done{{"account_id", account.id}, {"phase", "done"}};
  done.update(end.progress_counts);
  done.update(end.flags);
  emit(kind.progress_event, done);
  announce_changed();
  json result{{"account_id", account.id}, {kind.listing_key, listing()}};
  result.update(end.result_counts);
  result.update(end.flags);
  return result;
}

bool Engine::run_dav_op(const std::shared_ptr<SyncOp>& op, const std::string& cancelled_message,
                        const DavSyncBody& sync, const std::function<json(const json&)>& counts) {
  // An exception must not leave the DAV slot busy with an operation that
  // is gone: the operation still ends, as failed.
  bool finishing = false;
  try {
    Account account;
    if (!store.get_account(op->account_id, account)) {
      finishing = true;
      finish_sync_op(op, false, "failed", json::object(),
                     error_json({"local", "account no longer exists", false, op->account_id}),
                     nullptr);
      return false;
    }
    auto cancelled = [op] { return op->cancel.load(std::memory_order_acquire); };
    ErrorInfo error;
    json result = sync(account, error, cancelled);
    json record_counts = counts(result);
    finishing = true;
    if (cancelled() || js_value(result, "cancelled", false)) {
      finish_sync_op(op, false, "cancelled", record_counts,
                     error_json({"local", cancelled_message, true, op->account_id}), result);
    } else if (error.category == kSuperseded) {
      finish_sync_op(op, false, "preempted", record_counts,
                     error_json({"local", kSupersededBySettings, false, op->account_id}), result);
      return true;
    } else if (!error.message.empty()) {
      error.owner = op->account_id;
      finish_sync_op(op, false, "failed", record_counts, error_json(error), result);
    } else {
      finish_sync_op(op, false, "succeeded", record_counts, nullptr, result);
    }
    return false;
  } catch (...) {
    if (!finishing) {
      std::string text = "unknown exception";
      try {
        throw;
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
      }
      finish_sync_op(op, false, "failed", json::object(),
                     error_json({"local", "internal error: " + text, false, op->account_id}),
                     nullptr);
    }
    throw;
  }
}

void Engine::dav_item_retry_or_fail(const QueueItem& item, const std::string& error,
                                    const std::string& category, bool at_once) {
  int32_t attempts = item.attempts + 1;
  if (category == "auth") {
    // Stopped for the sign-in: it goes again once the user signs in.
    store.queue_fail_for_sign_in(item.id, attempts, error);
    emit("queue_changed", json{{"queue_id", item.id}, {"status", "failed"}});
    return;
  }
  if (item.attempts >= kDavWriteRetries) {
    store.queue_update(item.id, "failed", attempts, 0, error);
    emit("queue_changed", json{{"queue_id", item.id}, {"status", "failed"}});
    return;
  }
  int64_t delay = at_once ? 0 : kDavFirstRetryDelay << item.attempts;
  store.queue_update(item.id, "pending", attempts, at_once ? 0 : now_epoch() + delay, error);
  emit("queue_changed", json{{"queue_id", item.id}, {"status", "pending"}, {"attempts", attempts}});
}

void Engine::resume_after_sign_in(const std::string& account_id) {
  for (const std::string& id : store.queue_resume_signed_in(account_id))
    emit("queue_changed", json{{"queue_id", id}, {"status", "pending"}, {"attempts", 0}});
}

void Engine::dav_item_done(const QueueItem& item) {
  store.queue_remove(item.id);
  emit("queue_changed", json{{"queue_id", item.id}, {"status", "done"}});
}

void Engine::dav_item_fail(const QueueItem& item, const std::string& error) {
  store.queue_update(item.id, "failed", item.attempts + 1, 0, error);
  emit("queue_changed", json{{"queue_id", item.id}, {"status", "failed"}});
}

}  // namespace orvane
