// The queue pass: which items it claims, the order it works them in, and
// the failure policy with its events. The account's server refuses every
// connection, so no item here reaches a server.

#include <stdexcept>

#include "runtime/tests/op_test_engine.h"
#include "store/base/clock.h"
#include "transport/vault.h"

namespace orvane {
namespace {

// The password stored for acc-1 takes its items past the credential check, so each test sees the
// failure of the item's own work. Tests about a missing account or credential name another account
// id instead.
class QueuePass : public OpTestEngine {
 protected:
  void SetUp() override {
    OpTestEngine::SetUp();
    add_account("acc-1");
    ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "pw").ok);
  }

  // The defaults make an item that is due at once, since a next_retry of 0 lies in the past. A
  // failed ASSERT here ends only this helper, not the test that called it, so the test runs on
  // without the item.
  void enqueue(const std::string& id, const std::string& kind, const std::string& payload = "{}",
               const std::string& status = "pending", int64_t next_retry = 0,
               const std::string& account_id = "acc-1") {
    QueueItem q;
    q.id = id;
    q.account_id = account_id;
    q.kind = kind;
    q.payload_json = payload;
    q.status = status;
    q.next_retry = next_retry;
    ASSERT_TRUE(engine->store.enqueue(q));
  }

  // Reads the stored row afresh, so a copy taken before a pass does not show what the pass
  // changed. It returns a value and so cannot use ASSERT: for an unknown id the check fails and a
  // default item comes back.
  QueueItem item(const std::string& id) {
    QueueItem q;
    EXPECT_TRUE(engine->store.queue_get(id, q)) << id;
    return q;
  }

  // The queue ids of the queue_changed events so far, in order.
  std::vector<std::string> changed_ids() {
    std::vector<std::string> ids;
    for (const json& e : events_named("queue_changed")) ids.push_back(e["queue_id"]);
    return ids;
  }
};

// The four due items all fail here and each leaves one queue_changed event, so the order of the
// events is the order of work: both sends first, then the others as they were queued. q-held has a
// due time of 0 and is kept out by its status alone, q-later by its time alone.
TEST_F(QueuePass, ClaimsOnlyDueItemsAndWorksSendsFirst) {
  enqueue("q-move", "move");
  enqueue("q-send-1", "send");
  enqueue("q-flags", "set_flags");
  enqueue("q-send-2", "send");
  enqueue("q-held", "move", "{}", "held", 0);
  enqueue("q-later", "move", "{}", "pending", now_epoch() + 3600);

  engine->process_queue_once();
  EXPECT_EQ(changed_ids(),
            (std::vector<std::string>{"q-send-1", "q-send-2", "q-move", "q-flags"}));
  EXPECT_EQ(item("q-held").status, "held");
  EXPECT_EQ(item("q-later").status, "pending");
  EXPECT_EQ(item("q-later").attempts, 0);
}

// Waits double from 30 seconds: 30, 60, 120 and 240 after the first four attempts. The fifth
// failure is final and sets next_retry back to 0.
TEST_F(QueuePass, UnknownKindIsRetriedWithGrowingBackoffThenFailed) {
  enqueue("q-1", "no_such_kind");
  for (int32_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    // The pass reads the clock somewhere between this reading and the one in the upper bound, so
    // next_retry is held to a range and not to one value.
    const int64_t before = now_epoch();
    engine->process_queue_once();
    QueueItem q = item("q-1");
    EXPECT_EQ(q.status, "pending");
    EXPECT_EQ(q.attempts, n + 1);
    EXPECT_EQ(q.last_error, "unknown queue kind");
    EXPECT_GE(q.next_retry, before + (int64_t{30} << n));
    EXPECT_LE(q.next_retry, now_epoch() + (int64_t{30} << n));
    EXPECT_EQ(events_named("queue_changed").back(),
              (json{{"attempts", n + 1}, {"queue_id", "q-1"}, {"status", "pending"}}));
    engine->process_queue_once();  // not due yet
    EXPECT_EQ(item("q-1").attempts, n + 1);
    // Makes the item due again without waiting. The attempt count has to be written back as n + 1,
    // because the next wait and the final failure depend on it.
    ASSERT_TRUE(engine->store.queue_update("q-1", "pending", n + 1, 0, q.last_error));
  }
  engine->process_queue_once();
  QueueItem q = item("q-1");
  EXPECT_EQ(q.status, "failed");
  EXPECT_EQ(q.attempts, 5);
  EXPECT_EQ(q.next_retry, 0);
  EXPECT_EQ(events_named("queue_changed").back(), (json{{"queue_id", "q-1"}, {"status", "failed"}}));
  EXPECT_TRUE(events_named("folder_op_failed").empty());  // nothing to undo for such a kind
  // A failed item is not claimed again, although its next_retry of 0 would count as due.
  engine->process_queue_once();
  EXPECT_EQ(item("q-1").attempts, 5);
}

// acc-gone is never added to the store. The item is settled before any work on it counts as an
// attempt, so attempts stays 0.
TEST_F(QueuePass, ItemOfARemovedAccountFailsWithoutAnAttemptOrEvent) {
  enqueue("q-1", "move", "{}", "pending", 0, "acc-gone");
  engine->process_queue_once();
  QueueItem q = item("q-1");
  EXPECT_EQ(q.status, "failed");
  EXPECT_EQ(q.attempts, 0);
  EXPECT_EQ(q.last_error, "account no longer exists");
  EXPECT_TRUE(events.empty());
}

// acc-2 exists but has no stored password. Unlike a removed account this costs one attempt, and
// unlike an unknown kind it is final at the first. The send_result event comes even though the
// item is a move, and takes the place of queue_changed.
TEST_F(QueuePass, MissingCredentialFailsAtOnceWithASendResult) {
  add_account("acc-2");
  enqueue("q-1", "move", R"({"dest_folder":"Archive"})", "pending", 0, "acc-2");
  engine->process_queue_once();
  QueueItem q = item("q-1");
  EXPECT_EQ(q.status, "failed");
  EXPECT_EQ(q.attempts, 1);
  EXPECT_EQ(q.last_error, "no credential stored for account");
  EXPECT_TRUE(events_named("queue_changed").empty());
  EXPECT_EQ(events_named("send_result"),
            (std::vector<json>{{{"queue_id", "q-1"},
                                {"reason", "no credential stored for account"},
                                {"result", "failed"}}}));
  // dest_folder is taken from the item's payload.
  EXPECT_EQ(events_named("folder_op_failed"),
            (std::vector<json>{{{"account_id", "acc-2"},
                                {"dest_folder", "Archive"},
                                {"error", "no credential stored for account"},
                                {"kind", "move"}}}));
}

// This failure allows two attempts, where an unknown kind gets five. One folder_op_failed event
// comes out of both passes together.
TEST_F(QueuePass, FlagsOfAMessageNotStoredAreRetriedOnceThenFailed) {
  enqueue("q-1", "set_flags", R"({"message_id":"msg-none","folder":"INBOX","seen":true})");
  engine->process_queue_once();
  QueueItem q = item("q-1");
  EXPECT_EQ(q.status, "pending");
  EXPECT_EQ(q.last_error, "message not found locally");
  ASSERT_TRUE(engine->store.queue_update("q-1", "pending", 1, 0, q.last_error));
  engine->process_queue_once();
  EXPECT_EQ(item("q-1").status, "failed");
  EXPECT_EQ(item("q-1").attempts, 2);
  EXPECT_EQ(events_named("folder_op_failed").size(), 1u);
}

// The first payload does not parse, the second parses but is an array. Both leave the delete
// without a message_id, which is final at the first attempt.
TEST_F(QueuePass, PayloadThatIsNotAnObjectReadsAsAnEmptyOne) {
  enqueue("q-1", "delete", "not json");
  enqueue("q-2", "delete", "[1,2]");
  // A delete that names no message can never be checked on the server.
  engine->process_queue_once();
  EXPECT_EQ(events_named("queue_changed"),
            (std::vector<json>{{{"queue_id", "q-1"}, {"status", "failed"}},
                               {{"queue_id", "q-2"}, {"status", "failed"}}}));
  for (const char* id : {"q-1", "q-2"}) EXPECT_EQ(item(id).last_error, "message not found locally");
}

// A fault inside one item's work fails that item like any failure and the
// rest of the batch is still worked; a fault outside any item's work ends
// the pass and gives the unsettled items back instead of leaving them
// claimed until the next start.
TEST_F(QueuePass, FaultsFailOneItemOrGiveTheBatchBack) {
  // With this message stored, the delete in q-1 gets as far as its folder_changed event, where the
  // sink below throws.
  Message local;
  local.account_id = "acc-1";
  local.folder_path = "INBOX";
  local.uid = -5;
  std::string id;
  ASSERT_TRUE(engine->store.upsert_message(local, &id));
  enqueue("q-1", "delete", R"({"message_id":")" + id + R"("})");
  enqueue("q-2", "delete", R"({"message_id":"msg-none"})");
  // The copy keeps the recording sink callable once event_sink is replaced, so events other than
  // folder_changed are still collected for changed_ids.
  auto sink = engine->event_sink;
  engine->event_sink = [&](const json& e) {
    if (e["event"] == "folder_changed") throw std::runtime_error("sink broke");
    sink(e);
  };
  engine->process_queue_once();
  QueueItem q = item("q-1");
  EXPECT_EQ(q.status, "pending");
  EXPECT_EQ(q.attempts, 1);
  EXPECT_EQ(q.last_error, "internal error: sink broke");
  EXPECT_EQ(changed_ids(), (std::vector<std::string>{"q-1", "q-2"}));

  enqueue("q-3", "no_such_kind");
  enqueue("q-4", "no_such_kind");
  engine->event_sink = [&](const json& e) {
    if (e["event"] == "queue_changed") throw std::runtime_error("sink broke");
  };
  // Keeps q-1 out of the next pass, so that q-3 is the first of the new items to raise
  // queue_changed.
  ASSERT_TRUE(engine->store.queue_update("q-1", "pending", 1, now_epoch() + 600, q.last_error));
  // The throw now comes from announcing q-3's result, outside the item's work, so it leaves the
  // pass. q-4 was claimed in the same batch but not begun, and goes back to pending with no
  // attempt counted.
  EXPECT_THROW(engine->process_queue_once(), std::runtime_error);
  EXPECT_EQ(item("q-3").status, "pending");  // its update was stored before the event
  EXPECT_EQ(item("q-3").attempts, 1);
  EXPECT_EQ(item("q-4").status, "pending");
  EXPECT_EQ(item("q-4").attempts, 0);
  EXPECT_TRUE(engine->store.queue_list("processing").empty());
}

}  // namespace
}  // namespace orvane
