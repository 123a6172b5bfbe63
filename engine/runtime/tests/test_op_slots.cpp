// Acceptance into the mail and DAV slots, cancelling, waiting for an
// account's operations, and the operation threads: refused thread creation,
// an exception in an operation body, and the engine's destruction.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>

#include "runtime/tests/op_test_engine.h"

// Thread creation that fails on demand: while refuse_threads is above 0,
// each pthread_create fails with EAGAIN and counts it down.
static std::atomic<int> refuse_threads{0};

// Defined in the test binary, this takes the place of the library's pthread_create for code that
// resolves the symbol dynamically, std::thread included. When it returns EAGAIN, the std::thread
// constructor throws std::system_error, which is how a test makes an accept call fail.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT looks up the next definition after this one; a plain call to pthread_create here
  // would recurse into this function. The lookup runs once, on the first call.
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_threads.load() > 0) {
    refuse_threads.fetch_sub(1);
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

namespace orvane {
namespace {

using OpSlots = OpTestEngine;

// One row of the acceptance table: what the slot holds and owes beforehand, the request, and what
// must be true afterwards. The request's scope is not a column: it is "INBOX" in each row, while a
// running operation has "Work".
struct MailCase {
  const char* running;  // the running operation's type; "" when the slot is idle
  // Set when the running operation is itself one that was put back after being preempted. A
  // scheduled folder sync then joins it instead of pushing it aside a second time.
  bool running_resumed;
  const char* type;
  const char* trigger;
  const char* owed_before;  // type of a sync the account owes already; "" none
  // True when the request joins the running operation. False means a new operation takes the slot,
  // and whatever was running is cancelled.
  bool merged;
  // Whether a folder-list refresh is owed afterwards. In the table this happens when a running
  // sync_folders is preempted by a sync or a sync_folder, but not by a rebuild.
  bool owes_refresh;
  const char* owed_after;  // "running": the running operation; "before": unchanged; "" none
  // Compared only when owed_after is "running"; a "before" row compares against the old entry's
  // own flag.
  bool owed_resumed;
};

TEST_F(OpSlots, MailAcceptanceMergesPreemptsAndOwes) {
  // Third row traced: a scheduled sync_folder meets an ordinary sync, preempts it, and the sync
  // becomes owed with resumed true. In the fourth row the sync was already resumed, so the same
  // request merges. With "command" as trigger it merges even with an ordinary sync. An owed sync
  // or rebuild outlasts a preempted sync ("before"), whereas an owed sync_folder is replaced by it
  // ("running").
  const MailCase cases[] = {
      {"", false, "sync", "command", "", false, false, "", false},
      {"sync", false, "sync", "schedule", "", true, false, "", false},
      {"sync", false, "sync_folder", "schedule", "", false, false, "running", true},
      {"sync", true, "sync_folder", "schedule", "", true, false, "", false},
      {"sync", false, "sync_folder", "command", "", true, false, "", false},
      {"sync", false, "sync_folders", "folder_op_failed", "", false, false, "running", false},
      {"sync", false, "sync_folders", "folder_op_failed", "sync", false, false, "before", false},
      {"sync", false, "sync_folders", "folder_op_failed", "sync_folder", false, false, "running",
       false},
      {"sync", false, "sync_folder", "schedule", "rebuild", false, false, "before", false},
      {"sync", false, "rebuild", "command", "", false, false, "", false},
      {"sync", false, "calendar_sync", "command", "", true, false, "", false},
      {"sync_folder", false, "sync", "schedule", "", false, false, "", false},
      {"sync_folder", false, "sync_folder", "schedule", "", true, false, "", false},
      {"sync_folder", false, "sync_folder", "command", "", true, false, "", false},
      {"sync_folder", false, "sync_folders", "folder_op_failed", "", false, false, "running", false},
      {"sync_folder", false, "rebuild", "command", "", false, false, "", false},
      {"sync_folders", false, "sync", "command", "", false, true, "", false},
      {"sync_folders", false, "sync_folder", "schedule", "", false, true, "", false},
      {"sync_folders", false, "sync_folder", "command", "", false, true, "", false},
      {"sync_folders", false, "sync_folders", "folder_op_failed", "", true, false, "", false},
      {"sync_folders", false, "rebuild", "command", "", false, false, "", false},
      {"rebuild", false, "sync", "command", "", true, false, "", false},
      {"rebuild", false, "sync_folder", "schedule", "", true, false, "", false},
      {"rebuild", false, "sync_folders", "folder_op_failed", "", true, false, "", false},
      {"rebuild", false, "rebuild", "command", "", true, false, "", false},
  };
  int n = 0;
  for (const MailCase& c : cases) {
    const std::string account_id = "acc-" + std::to_string(++n);
    SCOPED_TRACE(account_id + ": " + c.type + "/" + c.trigger + " while " + c.running +
                 " runs, owing " + c.owed_before);
    // Stays null in the idle row, which is why the checks on a preempted operation further down
    // are conditional.
    std::shared_ptr<Engine::SyncOp> held;
    if (*c.running)
      held = occupy(engine->mail_slots, account_id, c.running, c.running_resumed, "Work");
    else
      block(engine->mail_slots, account_id);
    // The scope "Old" differs from the "Work" of the running operation, so the checks below can
    // tell a kept entry from one rewritten from that operation.
    const Engine::OwedSync before{c.owed_before, "Old", "schedule", false};
    if (*c.owed_before) engine->owed_syncs[account_id] = before;
    // Read after the slot is set up, so any change of the counter from here on is the request's
    // doing.
    const uint64_t seq_before = engine->op_seq;

    Account account;
    account.id = account_id;
    Engine::AcceptResult r = engine->accept_mail_op(account, c.type, "INBOX", c.trigger, false);
    // Held for the rest of the iteration, since the new operation has its own thread and the slots
    // and owed maps are shared with it. It is taken only once accept_mail_op has returned.
    std::lock_guard<std::mutex> lock(engine->ops_mutex);
    ASSERT_TRUE(r.op);
    EXPECT_EQ(r.merged, c.merged);
    if (c.merged) {
      EXPECT_EQ(r.op, held);
      EXPECT_FALSE(held->cancel);
      EXPECT_EQ(held->reason, "");
      // A merged request uses up no sequence number. Completion compares these numbers with
      // refresh debts, so they count accepted mail operations, not requests.
      EXPECT_EQ(engine->op_seq, seq_before);
      EXPECT_TRUE(inflight(account_id).is_null());
    } else {
      EXPECT_NE(r.op, held);
      // The new operation is the slot's running one as soon as it is accepted, even though the
      // cancelled one ahead of it has not ended yet.
      EXPECT_EQ(engine->mail_slots[account_id].running, r.op);
      EXPECT_EQ(r.op->type, c.type);
      EXPECT_EQ(r.op->scope, "INBOX");
      EXPECT_EQ(r.op->trigger, c.trigger);
      EXPECT_EQ(r.op->seq, seq_before + 1);
      EXPECT_EQ(inflight(account_id),
                (json{{"account_id", account_id}, {"accepted_at", r.op->accepted_at},
                      {"op_id", r.op->id}, {"scope", "INBOX"}, {"trigger", c.trigger},
                      {"type", c.type}}));
      if (held) {
        EXPECT_TRUE(held->cancel);
        EXPECT_EQ(held->reason, "preempted");
        // Holds the type of the operation that took over, not its id.
        EXPECT_EQ(held->superseded_by, c.type);
      }
    }
    auto debt = engine->owed_folder_refresh.find(account_id);
    if (c.owes_refresh) {
      ASSERT_NE(debt, engine->owed_folder_refresh.end());
      // The debt carries the counter as it stood before the new operation was numbered. If the
      // counter was 7, the debt is 7 and the new operation is 8, so a full sync started here is
      // later than the debt and settles it by succeeding.
      EXPECT_EQ(debt->second, seq_before);
    } else {
      EXPECT_EQ(debt, engine->owed_folder_refresh.end());
    }
    auto owed = engine->owed_syncs.find(account_id);
    const std::string owed_after = c.owed_after;
    if (owed_after.empty()) {
      EXPECT_EQ(owed, engine->owed_syncs.end());
    } else {
      ASSERT_NE(owed, engine->owed_syncs.end());
      // For "running" the entry must be rebuilt from the preempted operation's type, scope and
      // trigger, so that the same work can be started again later.
      const Engine::OwedSync expected =
          owed_after == "before" ? before
                                 : Engine::OwedSync{held->type, held->scope, held->trigger, c.owed_resumed};
      EXPECT_EQ(owed->second.type, expected.type);
      EXPECT_EQ(owed->second.scope, expected.scope);
      EXPECT_EQ(owed->second.trigger, expected.trigger);
      EXPECT_EQ(owed->second.resumed, expected.resumed);
    }
  }
}

// Without the cancel, a second sync request would merge into the running sync. Joining one that is
// about to stop would lose the request, so it gets an operation of its own in both kinds of slot.
TEST_F(OpSlots, RequestsNeverJoinAnOperationAskedToStop) {
  Account account;
  account.id = "acc-1";
  std::shared_ptr<Engine::SyncOp> stopped = occupy(engine->mail_slots, "acc-1", "sync");
  ASSERT_TRUE(engine->cancel_sync_op("acc-1", true, "stop_sync", ""));
  Engine::AcceptResult r = engine->accept_mail_op(account, "sync", "", "command", false);
  EXPECT_FALSE(r.merged);
  EXPECT_EQ(running("acc-1"), r.op);
  // The later preemption must not overwrite this reason with "preempted": completion uses
  // "stop_sync" to leave the account disabled.
  EXPECT_EQ(stopped->reason, "stop_sync");  // still ends as stopped
  // A sync stopped on request is not owed again, unlike one that was merely preempted.
  EXPECT_EQ(engine->owed_syncs.count("acc-1"), 0u);

  stopped = occupy(engine->dav_slots, "acc-1", "contacts_sync");
  ASSERT_TRUE(engine->cancel_sync_op("acc-1", false, "account_removed", ""));
  // engine.reset() empties the smart pointer before the destructor runs, so the lambda keeps the
  // raw pointer instead of going through engine.
  Engine* e = engine.get();  // the runner may end while the engine is destroyed
  r = engine->accept_dav_op(account, "calendar_sync", json::object(), "command",
                            [e](std::shared_ptr<Engine::SyncOp> op) {
                              e->finish_sync_op(op, false, "succeeded", json::object(), nullptr,
                                                nullptr);
                            });
  // Behind a live contacts sync this request would be owed and wait. The cancelled one no longer
  // counts, so the calendar sync takes the slot directly.
  EXPECT_FALSE(r.merged);
  EXPECT_EQ(running("acc-1", false), r.op);
}

TEST_F(OpSlots, ReceiptCarriesTheOperationThatTookTheRequest) {
  std::shared_ptr<Engine::SyncOp> held = occupy(engine->mail_slots, "acc-1", "sync_folder", false, "A");
  // A fixed time lets the whole receipt be compared as text; the JSON library writes object keys
  // in sorted order.
  held->accepted_at = 1700000000;
  Account account;
  account.id = "acc-1";
  // The request asks for folder "B" while "A" is syncing. The receipt must describe the operation
  // that really runs, so its scope, id and acceptance time are those of the held one.
  Engine::AcceptResult r = engine->accept_mail_op(account, "sync_folder", "B", "command", false);
  ASSERT_TRUE(r.merged);
  EXPECT_EQ(Engine::sync_accepted_receipt(r.op, r.merged).dump(),
            R"({"accepted_at":1700000000,"account_id":"acc-1","merged":true,"op_id":"op-held-acc-1","scope":"A","status":"accepted","type":"sync_folder"})");
}

TEST_F(OpSlots, DavRequestsJoinTheirKindWaitForTheOtherAndFinishWithoutStatus) {
  Account account = add_account("acc-1");
  std::shared_ptr<Engine::SyncOp> held = occupy(engine->dav_slots, "acc-1", "contacts_sync");
  std::vector<std::shared_ptr<Engine::SyncOp>> ran;
  std::mutex ran_mutex;
  // The operation waits until the test has seen it running.
  std::promise<void> seen_running;
  // A shared future, copied into the runner, can be waited on by more than one run. The owed sync
  // runs after the promise is set and passes straight through.
  std::shared_future<void> go = seen_running.get_future().share();
  // Apart from go, the runner refers to the test's locals, so both of its runs have to be over
  // before the test returns.
  auto runner = [&, go](std::shared_ptr<Engine::SyncOp> op) {
    go.wait();
    {
      std::lock_guard<std::mutex> lock(ran_mutex);
      ran.push_back(op);
    }
    engine->finish_sync_op(op, false, "succeeded", json{{"calendars", 2}}, nullptr,
                           json{{"calendar_count", 2}});
  };
  // A contacts request joins the contacts sync; a calendar request is owed
  // to the account, and a second one joins the owed one.
  Engine::AcceptResult joined = engine->accept_dav_op(account, "contacts_sync", json::object(), "command", runner);
  EXPECT_TRUE(joined.merged);
  EXPECT_FALSE(joined.owed);
  EXPECT_EQ(joined.op, held);
  Engine::AcceptResult owed =
      engine->accept_dav_op(account, "calendar_sync", json{{"days", 7}}, "command", runner);
  EXPECT_FALSE(owed.merged);
  // An owed DAV request already has an operation with an id, so the caller can follow it although
  // the slot still belongs to the contacts sync.
  EXPECT_TRUE(owed.owed);
  EXPECT_EQ(owed.op->type, "calendar_sync");
  EXPECT_NE(owed.op, held);
  EXPECT_EQ(Engine::sync_accepted_receipt(owed.op, owed.merged, owed.owed)["owed"], true);
  Engine::AcceptResult again =
      engine->accept_dav_op(account, "calendar_sync", json{{"days", 30}}, "command", runner);
  EXPECT_TRUE(again.merged);
  EXPECT_TRUE(again.owed);
  EXPECT_EQ(again.op, owed.op);
  // The first request's options stand: the 30 days of the joining request are dropped, not
  // combined with the 7.
  EXPECT_EQ(owed.op->options, (json{{"days", 7}}));
  // DAV requests wait their turn; unlike mail requests, they do not preempt a live operation of
  // another kind.
  EXPECT_FALSE(held->cancel);
  EXPECT_EQ(running("acc-1", false), held);

  // Another account's DAV slot is free; a busy mail slot does not matter.
  Account other = add_account("acc-2");
  occupy(engine->mail_slots, "acc-2", "sync");
  Engine::AcceptResult r =
      engine->accept_dav_op(other, "calendar_sync", json{{"days", 30}}, "command", runner);
  EXPECT_FALSE(r.merged);
  EXPECT_FALSE(r.owed);
  EXPECT_EQ(r.op->type, "calendar_sync");
  EXPECT_EQ(r.op->options, (json{{"days", 30}}));
  // Sequence numbers serve the mail slot's folder-refresh debts, so a DAV operation keeps 0.
  EXPECT_EQ(r.op->seq, 0u);
  EXPECT_EQ(inflight("acc-2")["op_id"], r.op->id);
  EXPECT_EQ(running("acc-2", false), r.op);
  // Until here the runner is blocked, which keeps the checks on the slot and the in-flight record
  // from racing with its completion.
  seen_running.set_value();
  json done = wait_finished(r.op->id);
  EXPECT_EQ(done["details"], (json{{"calendar_count", 2}}));
  EXPECT_EQ(done["result"], "succeeded");
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_EQ(running("acc-2", false), nullptr);
  EXPECT_TRUE(inflight("acc-2").is_null());
  // Passing false as the second argument of finish_sync_op marks a DAV operation, whose end leaves
  // the account status alone.
  EXPECT_TRUE(events_named("account_status").empty());
  Account stored;
  ASSERT_TRUE(engine->store.get_account("acc-2", stored));
  EXPECT_EQ(stored.status, "connected");

  // The contacts sync's end starts the owed calendar sync.
  EXPECT_TRUE(finished(owed.op->id).is_null());
  // The owed sync queues behind the held occupant, so the occupant has to be let go for it to get
  // through.
  release();
  engine->finish_sync_op(held, false, "succeeded", json::object(), nullptr, nullptr);
  EXPECT_EQ(wait_finished(owed.op->id)["result"], "succeeded");
  EXPECT_TRUE(eventually([&] { return running("acc-1", false) == nullptr; }));
  std::lock_guard<std::mutex> lock(ran_mutex);
  // Four requests were made with this runner, but the two that joined an operation started
  // nothing, leaving one run each for the owed sync and the other account's sync.
  EXPECT_EQ(ran.size(), 2u);
}

// An account removed while a DAV sync is owed to it: the owed sync still
// ends, cancelled, before the removal's wait for the account's operations
// returns.
TEST_F(OpSlots, AnOwedDavSyncEndsWithTheAccountsOperations) {
  Account account = add_account("acc-1");
  std::shared_ptr<Engine::SyncOp> held = occupy(engine->dav_slots, "acc-1", "calendar_sync");
  std::atomic<bool> saw_cancel{false};
  Engine* e = engine.get();
  Engine::AcceptResult owed = engine->accept_dav_op(account, "contacts_sync", json::object(), "command",
                                                    [e, &saw_cancel](std::shared_ptr<Engine::SyncOp> op) {
                                                      // The runner is called even though the operation is
                                                      // already cancelled, because it is the runner that
                                                      // finishes it. Skipping the call would leave the
                                                      // accepted operation without an end.
                                                      saw_cancel = op->cancel.load();
                                                      e->finish_sync_op(op, false, "cancelled", json::object(),
                                                                        nullptr, nullptr);
                                                    });
  ASSERT_TRUE(owed.owed);
  // Has to come before the cancel, which blocks until the account's operations have ended and
  // would otherwise wait on the held one.
  release();
  engine->cancel_account_ops("acc-1", "account_removed");
  // Looked up without waiting: the end must already be recorded when cancel_account_ops returns.
  EXPECT_EQ(finished(owed.op->id)["result"], "cancelled");
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(owed.op->reason, "account_removed");
  EXPECT_TRUE(held->cancel);
}

TEST_F(OpSlots, CancelMarksOnlyARunningOperationOfTheNamedSlot) {
  EXPECT_FALSE(engine->cancel_sync_op("acc-never", true, "stop_sync", ""));
  // Asking about an unknown account must not create a slot for it, as indexing the map with
  // operator[] would.
  EXPECT_EQ(engine->mail_slots.count("acc-never"), 0u);

  std::shared_ptr<Engine::SyncOp> mail = occupy(engine->mail_slots, "acc-1", "sync");
  std::shared_ptr<Engine::SyncOp> dav = occupy(engine->dav_slots, "acc-1", "calendar_sync");
  EXPECT_TRUE(engine->cancel_sync_op("acc-1", true, "stop_sync", ""));
  EXPECT_TRUE(mail->cancel);
  EXPECT_EQ(mail->reason, "stop_sync");
  EXPECT_FALSE(dav->cancel);

  {
    std::lock_guard<std::mutex> lock(engine->ops_mutex);
    // Empties the slot but keeps its map entry, so the last call covers an idle slot, as opposed
    // to the missing one at the start.
    engine->mail_slots["acc-1"].running.reset();
  }
  EXPECT_FALSE(engine->cancel_sync_op("acc-1", true, "stop_sync", ""));
}

TEST_F(OpSlots, FolderListRefreshWhileOneRunsOwesASecond) {
  Account account;
  account.id = "acc-1";
  std::shared_ptr<Engine::SyncOp> held = occupy(engine->mail_slots, "acc-1", "sync_folders");
  // Set by hand so that the recorded debt has a known value.
  engine->op_seq = 41;
  engine->request_folder_list_refresh(account);
  EXPECT_FALSE(held->cancel);
  // Through accept_mail_op this request would simply merge. Here a debt of 41 is noted as well,
  // because the running refresh may have listed the folders already. An operation settles it only
  // with a number above 41, so the refresh runs once more.
  EXPECT_EQ(engine->owed_folder_refresh["acc-1"], 41u);

  // Behind a full sync it preempts and owes the sync instead.
  account.id = "acc-2";
  std::shared_ptr<Engine::SyncOp> sync = occupy(engine->mail_slots, "acc-2", "sync");
  engine->request_folder_list_refresh(account);
  EXPECT_TRUE(sync->cancel);
  // No debt is needed, since the refresh itself has started; what is owed is the sync it pushed
  // aside.
  EXPECT_EQ(engine->owed_folder_refresh.count("acc-2"), 0u);
  EXPECT_EQ(running("acc-2")->trigger, "folder_op_failed");
  EXPECT_EQ(engine->owed_syncs["acc-2"].type, "sync");
}

TEST_F(OpSlots, CancellingAnAccountsOperationsWaitsForThemToEnd) {
  Account account = add_account("acc-1");
  occupy(engine->mail_slots, "acc-1", "sync_folder");
  Engine::AcceptResult r = engine->accept_mail_op(account, "sync", "", "command", false);
  // Both debts are planted after the acceptance, which may itself change them. Completion would
  // normally start such work, so they show that cancelling drops it.
  engine->owed_syncs["acc-1"] = Engine::OwedSync{"sync_folder", "INBOX", "schedule", false};
  engine->owed_folder_refresh["acc-1"] = 1;

  // The call blocks, so it runs on a thread of its own. Without launch::async it might be
  // deferred, and wait_for would then never report a timeout.
  std::future<void> cancelled = std::async(std::launch::async, [&] {
    engine->cancel_account_ops("acc-1", "account_removed");
  });
  // The operation cannot end before the one ahead of it in the slot.
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The mark is set before the wait begins, so the operation finds itself cancelled as soon as it
  // gets its turn.
  EXPECT_TRUE(r.op->cancel);
  release();
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  json done = finished(r.op->id);
  EXPECT_EQ(done["result"], "cancelled");
  EXPECT_EQ(done["error"]["message"], "sync cancelled");
  // Nothing owed was started.
  EXPECT_EQ(running("acc-1"), nullptr);
  EXPECT_EQ(engine->owed_syncs.count("acc-1"), 0u);
  EXPECT_EQ(engine->owed_folder_refresh.count("acc-1"), 0u);
  // An idle account returns at once.
  engine->cancel_account_ops("acc-idle", "account_removed");
}

TEST_F(OpSlots, RefusedThreadLeavesTheSlotAsItWasAndJoinable) {
  Account account = add_account("acc-1");
  Engine::AcceptResult first = engine->accept_mail_op(account, "sync", "", "command", false);
  wait_finished(first.op->id);  // its thread is the slot's last, not yet joined

  refuse_threads = 1;
  // The sync before it has ended, but its thread object is still in the slot. The failed attempt
  // must leave that thread there to be joined later.
  EXPECT_THROW(engine->accept_mail_op(account, "sync", "", "command", false), std::system_error);
  // Clears the count in case no thread was asked for, so that a refusal cannot spill over into a
  // later step.
  refuse_threads = 0;
  EXPECT_EQ(running("acc-1"), nullptr);
  // An in-flight record left behind would name an operation that never ran.
  EXPECT_EQ(inflight("acc-1"), json());

  // Behind a running operation: it is neither preempted nor replaced.
  std::shared_ptr<Engine::SyncOp> held = occupy(engine->mail_slots, "acc-2", "sync");
  account.id = "acc-2";
  refuse_threads = 1;
  // A rebuild normally preempts a running sync, so this request would show any cancelling done
  // before the thread was secured.
  EXPECT_THROW(engine->accept_mail_op(account, "rebuild", "", "command", false), std::system_error);
  refuse_threads = 0;
  EXPECT_FALSE(held->cancel);
  EXPECT_EQ(running("acc-2"), held);

  // The next request starts normally, after joining what went before.
  account.id = "acc-1";
  Engine::AcceptResult next = engine->accept_mail_op(account, "sync", "", "command", false);
  EXPECT_FALSE(next.merged);
  // "failed" is the sync's own result: it got a thread, ran and was recorded, which shows that the
  // slot still works.
  EXPECT_EQ(wait_finished(next.op->id)["result"], "failed");
}

TEST_F(OpSlots, ExceptionInAnOperationEndsItAsFailedAndFreesTheSlot) {
  Account account = add_account("acc-1");
  std::atomic<bool> thrown{false};
  engine->event_sink = [&](const json& e) {
    // exchange makes only the first account_status event throw; the && keeps other events from
    // using up that one throw. Throwing before the lock is taken leaves events_mutex out of it.
    if (e["event"] == "account_status" && !thrown.exchange(true)) throw std::runtime_error("sink broke");
    std::lock_guard<std::mutex> lock(events_mutex);
    events.push_back(e);
  };
  // Capturing starts before the request because the message is written by the operation's own
  // thread.
  testing::internal::CaptureStderr();
  Engine::AcceptResult r = engine->accept_mail_op(account, "sync", "", "command", false);
  json done = wait_finished(r.op->id);
  EXPECT_TRUE(eventually([&] { return running("acc-1") == nullptr; }));
  // Waits for the operation's thread, so its message is complete before the captured text is read
  // on the next line.
  engine->cancel_account_ops("acc-1", "test");  // the thread has ended
  EXPECT_NE(testing::internal::GetCapturedStderr().find("orvane: op worker failed: sink broke\n"),
            std::string::npos);
  EXPECT_EQ(done["result"], "failed");
  EXPECT_EQ(done["error"], (json{{"category", "local"},
                                 {"message", "internal error: sink broke"},
                                 {"retryable", false},
                                 {"owner", "acc-1"}}));
  EXPECT_EQ(done["counts"], json::object());
  // A later request is not taken in by the dead operation.
  EXPECT_FALSE(engine->accept_mail_op(account, "sync", "", "command", false).merged);
}

TEST_F(OpSlots, DestructionJoinsOperationsStartedWhileItWaits) {
  Account account = add_account("acc-1");
  // Keeps the operation accepted next from getting through until release(), so that it is still
  // pending when the engine is destroyed.
  block(engine->mail_slots, "acc-1");
  Engine::AcceptResult full = engine->accept_mail_op(account, "sync", "", "command", false);
  // Stopped by the client before the engine stops, it ends as asked, and
  // its completion accepts the Inbox sync the account is owed: an operation
  // born while the engine waits for its operations, cut short by the stop.
  engine->cancel_sync_op("acc-1", true, "stop_sync", "");
  {
    // The accepted operation already has a thread, so the owed entry is added under the lock that
    // guards these maps.
    std::lock_guard<std::mutex> lock(engine->ops_mutex);
    engine->owed_syncs["acc-1"] = Engine::OwedSync{"sync_folder", "INBOX", "schedule", false};
  }
  Engine* dying = engine.get();
  // Lets the operation go only once the destructor has set stop, which places its completion
  // inside the destructor's wait. It needs a separate thread, as reset() does not return while the
  // operation is blocked.
  std::thread releaser([&] {
    eventually([&] { return dying->stop.load(); });
    release();
  });
  engine.reset();
  releaser.join();

  // Opened after the engine is gone, so it reads what was really written to the database and not
  // the engine's state in memory.
  Store store(dir.file("engine.db"));
  std::string in;
  std::string last;
  store.sync_state_load("acc-1", in, last);
  // The Inbox sync, cut short by the stop, ended last: cancelled, with
  // nothing left in flight for the next start.
  json record = json::parse(last);
  EXPECT_EQ(record["type"], "sync_folder");
  // Shows that the last record belongs to the operation born during the wait and not to the
  // stopped full sync. The destructor therefore has to join operations that appear after it starts
  // waiting.
  EXPECT_NE(record["op_id"], full.op->id);
  EXPECT_EQ(record["result"], "cancelled");
  EXPECT_EQ(in, "");
}

}  // namespace
}  // namespace orvane
