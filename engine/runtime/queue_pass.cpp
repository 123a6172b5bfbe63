// One pass over the outgoing queue: a slice of background store work, then
// up to 50 due items claimed, sends first, each worked by its kind and then
// removed, rescheduled or failed for good.

#include <algorithm>
#include <exception>
#include <shared_mutex>

#include "runtime/queue_work.h"
#include "store/base/clock.h"
#include "transport/imap_ops.h"

namespace orvane {

namespace {

constexpr int kParticipantSlice = 2000;
constexpr int kFtsSlice = 1000;
constexpr int32_t kBatchLimit = 50;

// Every kind the pass knows, with the function that works it. A kind with
// run work has consecutive items of one account worked together.
struct QueueKind {
  const char* kind;
  QueueItemWork work;
  QueueRunWork run;
};
const QueueKind kKinds[] = {
    {"send", queue_send, nullptr},
    {"file_sent_copy", queue_file_sent_copy, nullptr},
    {"set_flags", nullptr, queue_set_flags},
    {"move", queue_move, nullptr},
    {"delete", queue_delete, nullptr},
    {"create_folder", queue_create_folder, nullptr},
    {"rename_folder", queue_rename_folder, nullptr},
    {"delete_folder", queue_delete_folder, nullptr},
};

const QueueKind* find_kind(const std::string& kind) {
  for (const QueueKind& k : kKinds)
    if (kind == k.kind) return &k;
  return nullptr;
}

std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error: unknown exception";
  }
}

json object_payload(const std::string& text) {
  json payload = json::parse(text, nullptr, false);
  return payload.is_object() ? payload : json::object();
}

// The failure policy: the item is failed for good or rescheduled, with its
// events and, after a final failure, the undo of the local change.
void settle_failure(Engine& engine, const QueueItem& item, const QueueOutcome& out) {
  if (out.retry_on_new_settings) {
    engine.store.queue_unclaim(item.id);
    return;
  }
  const int32_t n = item.attempts;
  const json failed{{"queue_id", item.id}, {"status", "failed"}};
  auto fail_for_good = [&] {
    engine.store.queue_update(item.id, "failed", n + 1, 0, out.error);
  };
  if (out.category == "auth") {
    fail_for_good();
    engine.emit("send_result",
                json{{"queue_id", item.id}, {"reason", out.error}, {"result", "failed"}});
  } else if ((out.not_found_locally && item.kind != "move" && n > 0) ||
             imap_folder_op_refused(out.folder_code)) {
    fail_for_good();
    engine.emit("queue_changed", failed);
  } else if (!out.permanent && n < kQueueRetries) {
    engine.store.queue_update(item.id, "pending", n + 1, now_epoch() + (kQueueFirstBackoff << n),
                              out.error);
    engine.emit("queue_changed",
                json{{"attempts", n + 1}, {"queue_id", item.id}, {"status", "pending"}});
    return;
  } else {
    fail_for_good();
    engine.emit("queue_changed", failed);
    if (item.kind == "send")
      engine.emit("send_result",
                  json{{"queue_id", item.id}, {"reason", out.error}, {"result", "failed"}});
  }
  reconcile_failed_op(engine, item, out);
}

// Finished items leave the queue together, in one commit; then each item's
// outcome is announced, or its failure settled, in order.
void settle(Engine& engine, const std::vector<QueueWork>& works,
            const std::vector<QueueOutcome>& outcomes) {
  std::vector<std::string> done;
  for (size_t i = 0; i < works.size(); ++i)
    if (outcomes[i].ok) done.push_back(works[i].item.id);
  engine.store.queue_remove_all(done);
  for (size_t i = 0; i < works.size(); ++i) {
    if (outcomes[i].ok)
      engine.emit("queue_changed", json{{"queue_id", works[i].item.id}, {"status", "done"}});
    else
      settle_failure(engine, works[i].item, outcomes[i]);
  }
}

// Works batch[from] and, for a kind with run work, the items of the same
// kind and account right after it. Returns how many items it settled.
size_t work_items(Engine& engine, const std::vector<QueueItem>& batch, size_t from) {
  const QueueItem& item = batch[from];
  // A removal of the account waits for this work to end, and none starts
  // while it runs: a send is either over, or finds the account gone.
  std::shared_lock fence(engine.account_work_fence(item.account_id));
  Account account;
  if (!engine.store.get_account(item.account_id, account)) {
    engine.store.queue_update(item.id, "failed", item.attempts, 0, "account no longer exists");
    return 1;
  }
  // DAV write-backs find their own credential and settle their items
  // themselves, by the rules of the DAV write-backs.
  if (item.kind.starts_with("cal_") || item.kind.starts_with("card_")) {
    try {
      if (item.kind.starts_with("cal_"))
        engine.handle_cal_queue(item, account);
      else
        engine.handle_card_queue(item, account);
    } catch (...) {
      engine.dav_item_retry_or_fail(item, exception_text(), "local");
    }
    return 1;
  }
  std::string secret;
  std::string err;
  std::string category;
  if (!engine.get_secret(account, secret, err, category)) {
    settle_failure(engine, item, QueueOutcome::failed(err, category));
    return 1;
  }
  const QueueKind* kind = find_kind(item.kind);
  if (!kind) {
    settle_failure(engine, item, QueueOutcome::failed("unknown queue kind", "protocol"));
    return 1;
  }
  size_t end = from + 1;
  if (kind->run) {
    while (end < batch.size() && batch[end].kind == item.kind &&
           batch[end].account_id == item.account_id)
      ++end;
  }
  std::vector<QueueWork> works;
  for (size_t i = from; i < end; ++i)
    works.push_back(QueueWork{engine, batch[i], object_payload(batch[i].payload_json), account,
                              secret, account.auth_type == "oauth2"});
  std::vector<QueueOutcome> outcomes;
  try {
    if (kind->run)
      outcomes = kind->run(works);
    else
      outcomes.push_back(kind->work(works.front()));
  } catch (...) {
    // A fault in one kind's work fails what it was working, under the same
    // policy as any failure, and leaves the rest of the batch to be worked.
    outcomes.assign(works.size(), QueueOutcome::failed(exception_text(), "local"));
  }
  settle(engine, works, outcomes);
  return works.size();
}

}  // namespace

void Engine::process_queue_once() {
  // A schema another process's lock kept from being made at start-up is
  // made once it lets go (until then the rows cannot be read or written),
  // and the rows are marked right after it.
  store.finish_upgrade(/*retry_marking=*/false);
  store.backfill_participants_chunk(kParticipantSlice);
  store.backfill_fts_seg_chunk(kFtsSlice);
  // Before the claim, so a send released now goes out in this pass.
  promote_agent_sends();

  std::vector<QueueItem> batch = store.queue_claim_due(now_epoch(), kBatchLimit);
  std::stable_partition(batch.begin(), batch.end(),
                        [](const QueueItem& q) { return q.kind == "send"; });
  size_t next = 0;
  // Items claimed but not settled would otherwise stay "processing" until
  // the engine restarts.
  auto unclaim_rest = [&] {
    for (size_t i = next; i < batch.size(); ++i) store.queue_unclaim(batch[i].id);
  };
  try {
    // A stopping engine starts no further item: each may wait out a
    // server's timeouts, and the rest are as well worked at the next start.
    while (next < batch.size() && !stop.load(std::memory_order_acquire))
      next += work_items(*this, batch, next);
  } catch (...) {
    unclaim_rest();
    throw;
  }
  unclaim_rest();
}

}  // namespace orvane
