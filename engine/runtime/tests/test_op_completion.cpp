// Completion of operations: the last-sync record, the release of the
// slot, owed work, the account status, polling and held queue items.

#include "runtime/tests/op_test_engine.h"

namespace orvane {
namespace {

class OpCompletion : public OpTestEngine {
 protected:
  // A pretend operation that owns the account's mail slot; operations the
  // completion accepts wait behind it until release().
  std::shared_ptr<Engine::SyncOp> owner(const std::string& account_id, const std::string& type,
                                        const std::string& trigger = "command") {
    std::shared_ptr<Engine::SyncOp> op = occupy(engine->mail_slots, account_id, type);
    op->trigger = trigger;
    return op;
  }

  Account stored(const std::string& id) {
    Account a;
    EXPECT_TRUE(engine->store.get_account(id, a));
    return a;
  }

  static json failure(const std::string& category, const std::string& message) {
    return json{{"category", category}, {"message", message}, {"retryable", true}, {"owner", "a"}};
  }
};

TEST_F(OpCompletion, SuccessRecordsConnectsAndReleasesHeldItems) {
  add_account("acc-1", "syncing");
  QueueItem held;
  held.id = "q-1";
  held.account_id = "acc-1";
  held.kind = "set_flags";
  held.payload_json = "{}";
  held.status = "held";
  held.next_retry = 4102444800;
  ASSERT_TRUE(engine->store.enqueue(held));
  std::shared_ptr<Engine::SyncOp> op = owner("acc-1", "sync", "schedule");
  const json counts{{"folders_done", 3}, {"folders_total", 3}, {"messages_added", 5},
                    {"messages_deleted", 0}, {"messages_updated", 1}};

  engine->finish_sync_op(op, true, "succeeded", counts, nullptr, nullptr);
  EXPECT_EQ(running("acc-1"), nullptr);
  json record = last_sync("acc-1");
  EXPECT_EQ(record.size(), 9u);
  EXPECT_EQ(record["account_id"], "acc-1");
  EXPECT_EQ(record["op_id"], op->id);
  EXPECT_EQ(record["type"], "sync");
  EXPECT_EQ(record["scope"], "");
  EXPECT_EQ(record["trigger"], "schedule");
  EXPECT_EQ(record["result"], "succeeded");
  EXPECT_EQ(record["counts"], counts);
  EXPECT_TRUE(record["error"].is_null());
  EXPECT_TRUE(inflight("acc-1").is_null());
  EXPECT_EQ(stored("acc-1").status, "connected");
  // Released, then worked by the pass that ends the completion: the
  // account has no credential stored, so the item fails at once.
  QueueItem item;
  ASSERT_TRUE(engine->store.queue_get("q-1", item));
  EXPECT_EQ(item.status, "failed");
  EXPECT_EQ(item.last_error, "no credential stored for account");

  std::vector<std::string> names;
  for (const json& e : events) names.push_back(e["event"]);
  EXPECT_EQ(names, (std::vector<std::string>{"account_status", "queue_changed", "sync_finished",
                                             "send_result", "folder_op_failed"}));
  EXPECT_EQ(events[0]["data"],
            (json{{"account_id", "acc-1"}, {"status", "connected"}, {"reason", "schedule"}}));
  EXPECT_EQ(events[1]["data"],
            (json{{"account_id", "acc-1"}, {"released", 1}, {"status", "released"}}));
  EXPECT_EQ(events[2]["data"], record);
}

TEST_F(OpCompletion, PreemptedOperationLeavesSlotStatusAndOwedWorkToItsSuccessor) {
  add_account("acc-1", "syncing");
  auto preempted = std::make_shared<Engine::SyncOp>();
  preempted->id = "op-old";
  preempted->account_id = "acc-1";
  preempted->type = "sync";
  std::shared_ptr<Engine::SyncOp> successor = owner("acc-1", "sync_folder");
  engine->owed_syncs["acc-1"] = Engine::OwedSync{"sync", "", "command", true};

  engine->finish_sync_op(preempted, true, "succeeded", json::object(), nullptr, nullptr);
  EXPECT_EQ(running("acc-1"), successor);
  EXPECT_EQ(engine->owed_syncs.count("acc-1"), 1u);
  EXPECT_EQ(stored("acc-1").status, "syncing");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "sync_finished");
}

TEST_F(OpCompletion, FailureSetsTheStatusFromTheErrorCategory) {
  struct Case {
    json error;
    const char* status;
    const char* reason;
    const char* category;
  } cases[] = {
      {failure("auth", "IMAP login rejected by server"), "needs_reauth",
       "IMAP login rejected by server", "auth"},
      {failure("server", "folder sync incomplete"), "error", "folder sync incomplete", "server"},
      {nullptr, "error", "", "network"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "acc-" + std::to_string(++n);
    SCOPED_TRACE(id);
    add_account(id, "syncing");
    engine->finish_sync_op(owner(id, "sync"), true, "failed", json::object(), c.error, nullptr);
    Account a = stored(id);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.status_reason, c.reason);
    EXPECT_EQ(a.status_category, c.category);
    json status_event = events_named("account_status").back();
    EXPECT_EQ(status_event,
              (json{{"account_id", id}, {"status", c.status}, {"reason", c.reason}}));
  }
  // Cancelled and preempted results leave the status alone.
  add_account("acc-x", "syncing");
  engine->finish_sync_op(owner("acc-x", "sync"), true, "cancelled", json::object(),
                         failure("local", "sync cancelled"), nullptr);
  EXPECT_EQ(stored("acc-x").status, "syncing");
}

TEST_F(OpCompletion, StoppedOperationLeavesTheAccountDisabled) {
  for (const char* before : {"syncing", "disabled"}) {
    SCOPED_TRACE(before);
    const std::string id = std::string("acc-") + before;
    add_account(id, before);
    std::shared_ptr<Engine::SyncOp> op = owner(id, "sync");
    op->reason = "stop_sync";
    op->cancel = true;
    engine->finish_sync_op(op, true, "cancelled", json::object(),
                           failure("local", "sync stopped by stop_sync"), nullptr);
    Account a = stored(id);
    EXPECT_EQ(a.status, "disabled");
    EXPECT_EQ(a.status_reason, std::string(before) == "syncing" ? "stopped by client" : "");
  }
  EXPECT_TRUE(events_named("account_status").empty());
}

TEST_F(OpCompletion, RefreshDebtIsSettledOnlyByALaterSuccessfulListing) {
  // A full sync numbered after the debt that succeeded has listed the
  // folders: the debt is settled and the owed sync starts at once.
  add_account("acc-1");
  std::shared_ptr<Engine::SyncOp> sync = owner("acc-1", "sync");
  engine->owed_folder_refresh["acc-1"] = sync->seq - 1;
  engine->owed_syncs["acc-1"] = Engine::OwedSync{"sync_folder", "INBOX", "schedule", false};
  engine->finish_sync_op(sync, true, "succeeded", json::object(), nullptr, nullptr);
  ASSERT_TRUE(running("acc-1"));
  EXPECT_EQ(running("acc-1")->type, "sync_folder");
  EXPECT_EQ(running("acc-1")->scope, "INBOX");
  EXPECT_EQ(running("acc-1")->trigger, "schedule");
  EXPECT_EQ(engine->owed_folder_refresh.count("acc-1"), 0u);
  EXPECT_EQ(engine->owed_syncs.count("acc-1"), 0u);

  // The same sync failing: the refresh runs first and the owed sync waits.
  add_account("acc-2");
  sync = owner("acc-2", "sync");
  engine->owed_folder_refresh["acc-2"] = sync->seq - 1;
  engine->owed_syncs["acc-2"] = Engine::OwedSync{"sync", "", "command", true};
  engine->finish_sync_op(sync, true, "failed", json::object(), failure("network", "down"), nullptr);
  ASSERT_TRUE(running("acc-2"));
  EXPECT_EQ(running("acc-2")->type, "sync_folders");
  EXPECT_EQ(running("acc-2")->trigger, "folder_op_failed");
  EXPECT_EQ(engine->owed_syncs.count("acc-2"), 1u);

  // A refresh whose debt arose while it ran (the debt is not older than the
  // refresh itself) runs again, even after succeeding.
  add_account("acc-3");
  std::shared_ptr<Engine::SyncOp> refresh = owner("acc-3", "sync_folders");
  engine->owed_folder_refresh["acc-3"] = refresh->seq;
  engine->finish_sync_op(refresh, true, "succeeded", json::object(), nullptr, nullptr);
  ASSERT_TRUE(running("acc-3"));
  EXPECT_NE(running("acc-3"), refresh);
  EXPECT_EQ(running("acc-3")->type, "sync_folders");
}

// A mail sync its per-folder limit cut short is followed at once by the
// next run, an operation of its own, while it makes headway: a rebuild by
// a sync (it never drops the account's mail again), a folder's sync by the
// same folder's.
TEST_F(OpCompletion, ASyncThatLeftMessagesIsFollowedAtOnceWhileItMakesHeadway) {
  struct Case {
    const char* type;
    const char* scope;
    const char* result;
    int added, remaining;
    const char* next_type;  // nullptr: nothing follows
  };
  const Case cases[] = {
      {"sync", "", "succeeded", 2000, 13000, "sync"},
      {"rebuild", "", "succeeded", 2000, 500, "sync"},
      {"sync_folder", "INBOX", "succeeded", 2000, 1, "sync_folder"},
      {"sync", "", "succeeded", 2000, 0, nullptr},     // complete
      {"sync", "", "succeeded", 0, 13000, nullptr},    // stored nothing it asked for
      {"sync", "", "failed", 2000, 13000, nullptr},
      {"sync", "", "cancelled", 2000, 13000, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string account = "acc-" + std::to_string(++n);
    add_account(account, "syncing");
    std::shared_ptr<Engine::SyncOp> op = owner(account, c.type, "schedule");
    op->scope = c.scope;
    const json counts{{"messages_added", c.added}, {"messages_remaining", c.remaining}};
    engine->finish_sync_op(op, true, c.result, counts,
                           std::string(c.result) == "failed" ? failure("network", "down") : nullptr,
                           nullptr);
    std::shared_ptr<Engine::SyncOp> next = running(account);
    if (c.next_type == nullptr) {
      EXPECT_EQ(next, nullptr) << c.type << " " << c.result << " " << c.added << " " << c.remaining;
      continue;
    }
    ASSERT_NE(next, nullptr) << c.type;
    EXPECT_NE(next->id, op->id);
    EXPECT_EQ(next->type, c.next_type);
    EXPECT_EQ(next->scope, c.scope);
    EXPECT_EQ(next->trigger, "continuation");
  }
}

TEST_F(OpCompletion, ScheduledOperationThatLeftTheAccountUnusableEndsItsPolling) {
  add_account("acc-1", "syncing");
  add_account("acc-2", "syncing");
  engine->enable_background_poll("acc-1", 600, 0);
  engine->enable_background_poll("acc-2", 600, 0);
  engine->finish_sync_op(owner("acc-1", "sync", "schedule"), true, "failed", json::object(),
                         failure("auth", "IMAP login rejected by server"), nullptr);
  engine->finish_sync_op(owner("acc-2", "sync", "command"), true, "failed", json::object(),
                         failure("auth", "IMAP login rejected by server"), nullptr);
  EXPECT_EQ(engine->background_poll_interval("acc-1"), 0);
  EXPECT_EQ(engine->background_poll_interval("acc-2"), 600);
}

}  // namespace
}  // namespace orvane
