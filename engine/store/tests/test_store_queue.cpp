#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "store/base/clock.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

QueueItem item(const std::string& id, const std::string& status = "pending",
               const std::string& account_id = "acc-1", int64_t created_at = 1000) {
  QueueItem q;
  q.id = id;
  q.account_id = account_id;
  q.kind = "set_flags";
  q.payload_json = "{}";
  q.status = status;
  q.created_at = created_at;
  return q;
}

QueueItem send_of(const std::string& id, const std::string& message_id, const std::string& status,
                  const std::string& account_id = "acc-1") {
  QueueItem q = item(id, status, account_id);
  q.kind = "send";
  q.payload_json = "{\"message_id\":\"" + message_id + "\",\"subject\":\"hi\"}";
  return q;
}

std::vector<std::string> ids_of(const std::vector<QueueItem>& items) {
  std::vector<std::string> out;
  for (const QueueItem& q : items) out.push_back(q.id);
  return out;
}

class QueueTest : public testing::Test {
 protected:
  std::string status_of(const std::string& id) {
    QueueItem q;
    return store.queue_get(id, q) ? q.status : "<absent>";
  }

  void seed_agent_send(const std::string& queue_id, const std::string& status) {
    std::string err;
    ASSERT_TRUE(
        store.exec("INSERT INTO agent_sends(id,agent_id,account_id,queue_id,status) "
                   "VALUES('ags-" +
                       queue_id + "','agt-1','acc-1','" + queue_id + "','" + status + "')",
                   err))
        << err;
  }

  TempDir dir;
  Store store{dir.file("queue.db")};
};

TEST_F(QueueTest, EnqueueFillsStatusAndTimeAndRefusesADuplicateId) {
  QueueItem q = item("op-1", "", "acc-1", 0);
  q.payload_json = "{\"uid\":7}";
  q.attempts = 2;
  q.next_retry = 55;
  q.last_error = "timeout";
  int64_t before = now_epoch();
  ASSERT_TRUE(store.enqueue(q));
  EXPECT_FALSE(store.enqueue(q));

  QueueItem got;
  ASSERT_TRUE(store.queue_get("op-1", got));
  EXPECT_EQ(got.status, "pending");
  EXPECT_GE(got.created_at, before);
  EXPECT_LE(got.created_at, now_epoch());
  EXPECT_EQ(got.account_id, "acc-1");
  EXPECT_EQ(got.kind, "set_flags");
  EXPECT_EQ(got.payload_json, "{\"uid\":7}");
  EXPECT_EQ(got.attempts, 2);
  EXPECT_EQ(got.next_retry, 55);
  EXPECT_EQ(got.last_error, "timeout");
  EXPECT_FALSE(store.queue_get("op-missing", got));
}

TEST_F(QueueTest, ListsOldestFirstThenInInsertionOrderAndFiltersByStatus) {
  ASSERT_TRUE(store.enqueue(item("op-c", "pending", "acc-1", 2000)));
  ASSERT_TRUE(store.enqueue(item("op-z", "held", "acc-1", 1000)));
  ASSERT_TRUE(store.enqueue(item("op-a", "pending", "acc-1", 1000)));
  EXPECT_EQ(ids_of(store.queue_list("")), (std::vector<std::string>{"op-z", "op-a", "op-c"}));
  EXPECT_EQ(ids_of(store.queue_list("pending")), (std::vector<std::string>{"op-a", "op-c"}));
  EXPECT_TRUE(store.queue_list("failed").empty());
}

TEST_F(QueueTest, ClaimTakesDueItemsInQueueOrderUpToTheLimit) {
  int64_t now = 5000;
  QueueItem later = item("op-2", "pending", "acc-1", 1001);
  later.next_retry = now + 1;
  ASSERT_TRUE(store.enqueue(item("op-1", "pending", "acc-1", 1000)));
  ASSERT_TRUE(store.enqueue(later));
  QueueItem due_now = item("op-3", "pending", "acc-1", 1002);
  due_now.next_retry = now;
  ASSERT_TRUE(store.enqueue(due_now));
  ASSERT_TRUE(store.enqueue(item("op-4", "pending", "acc-1", 1003)));

  EXPECT_TRUE(store.queue_claim_due(now, 0).empty());
  std::vector<QueueItem> claimed = store.queue_claim_due(now, 2);
  EXPECT_EQ(ids_of(claimed), (std::vector<std::string>{"op-1", "op-3"}));
  for (const QueueItem& q : claimed) EXPECT_EQ(q.status, "processing");
  EXPECT_EQ(status_of("op-1"), "processing");
  EXPECT_EQ(status_of("op-2"), "pending");
  EXPECT_EQ(status_of("op-3"), "processing");
  EXPECT_EQ(status_of("op-4"), "pending");

  EXPECT_EQ(ids_of(store.queue_claim_due(now, 1)), (std::vector<std::string>{"op-4"}));
  EXPECT_TRUE(store.queue_claim_due(now, 10).empty());  // already processing: not again
  EXPECT_EQ(ids_of(store.queue_claim_due(now + 1, 10)), (std::vector<std::string>{"op-2"}));
}

// Writes of one resource go in the order they were made: an item is not
// claimed while an earlier one of its resource (same account and href) is
// being worked elsewhere or waits for its retry; one failed for good no
// longer holds it back. Items claimed together are worked in order.
TEST_F(QueueTest, ClaimKeepsTheWritesOfAResourceInOrder) {
  const int64_t now = 5000;
  auto write = [](const std::string& id, const std::string& href, const std::string& account = "acc-1") {
    QueueItem q = item(id, "pending", account);
    q.kind = "cal_update";
    q.payload_json = json{{"calendar_id", "cal-1"}, {"href", href}}.dump();
    return q;
  };
  const struct {
    const char* name;
    const char* first_status;  // of the first write of /c/x.ics
    int64_t first_retry;
    std::vector<std::string> claimed;
  } cases[] = {
      {"both due: claimed together, in order", "pending", 0, {"op-x1", "op-x2", "op-y", "op-x-other"}},
      {"the first waits for its retry", "pending", now + 30, {"op-y", "op-x-other"}},
      {"the first worked by another pass", "processing", 0, {"op-y", "op-x-other"}},
      {"the first failed for good", "failed", 0, {"op-x2", "op-y", "op-x-other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Store s(d.file("order.db"));
    QueueItem first = write("op-x1", "/c/x.ics");
    first.status = c.first_status;
    first.next_retry = c.first_retry;
    ASSERT_TRUE(s.enqueue(first));
    ASSERT_TRUE(s.enqueue(write("op-x2", "/c/x.ics")));
    ASSERT_TRUE(s.enqueue(write("op-y", "/c/y.ics")));
    ASSERT_TRUE(s.enqueue(write("op-x-other", "/c/x.ics", "acc-2")));
    ASSERT_TRUE(s.enqueue(item("op-mail")));
    std::vector<std::string> want = c.claimed;
    want.push_back("op-mail");
    EXPECT_EQ(ids_of(s.queue_claim_due(now, 10)), want);
    EXPECT_EQ(ids_of(s.queue_resource_items("acc-1", "/c/x.ics")), (std::vector<std::string>{"op-x1", "op-x2"}));
  }
}

// Each flag change carries all the flags as the user left them, so the
// changes of one message (same store id, or same Message-ID) reach the
// server in the order they were made: a later one is not claimed while an
// earlier one waits for its retry, is worked elsewhere or is held, nor in
// the same batch. Other messages' changes go on meanwhile.
TEST_F(QueueTest, ClaimKeepsTheFlagChangesOfAMessageInOrder) {
  const int64_t now = 5000;
  auto flags = [](const std::string& id, const std::string& message, const std::string& header) {
    QueueItem q = item(id);
    q.payload_json = json{{"message_id", message}, {"header_message_id", header}, {"seen", true}}.dump();
    return q;
  };
  const struct {
    const char* name;
    const char* first_status;  // of the first change of msg-a
    int64_t first_retry;
    std::vector<std::string> claimed;
  } cases[] = {
      {"both due: the first alone", "pending", 0, {"op-a1", "op-b", "op-a-other"}},
      {"the first waits for its retry", "pending", now + 30, {"op-b", "op-a-other"}},
      {"the first worked by another pass", "processing", 0, {"op-b", "op-a-other"}},
      {"the first held", "held", 0, {"op-b", "op-a-other"}},
      {"the first failed for good", "failed", 0, {"op-a2", "op-b", "op-a-other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Store s(d.file("order.db"));
    QueueItem first = flags("op-a1", "msg-a", "<a@x>");
    first.status = c.first_status;
    first.next_retry = c.first_retry;
    ASSERT_TRUE(s.enqueue(first));
    // The same message stored again under a new id: found by its Message-ID.
    ASSERT_TRUE(s.enqueue(flags("op-a2", "msg-a-again", "<a@x>")));
    ASSERT_TRUE(s.enqueue(flags("op-b", "msg-b", "")));
    QueueItem other = flags("op-a-other", "msg-a", "<a@x>");
    other.account_id = "acc-2";
    ASSERT_TRUE(s.enqueue(other));
    EXPECT_EQ(ids_of(s.queue_claim_due(now, 10)), c.claimed);
  }
}

// No move of a message goes while a move of it made earlier is unsettled
// (a try cut off after its copy leaves the message in both folders): it
// waits, the message found by its store id or its Message-ID.
// A flag change goes on (the copy takes it), an earlier flag change holds
// back only flag changes, and other messages' changes go on meanwhile. A
// sent message's copy still to be filed in Sent holds back its moves too.
TEST_F(QueueTest, ClaimHoldsTheChangesOfAMessageBehindAnEarlierMove) {
  const int64_t now = 5000;
  auto change = [](const std::string& id, const std::string& kind, const std::string& message) {
    QueueItem q = item(id);
    q.kind = kind;
    q.payload_json = json{{"message_id", message}, {"header_message_id", "<" + message + "@x>"},
                          {"src_folder", "INBOX"}, {"dest_folder", "Archive"}}
                         .dump();
    return q;
  };
  // The later changes of msg-a: a move, and a flag change of it stored
  // again under a new id; then a move of msg-b.
  const struct {
    const char* first_kind;  // of the first change of msg-a
    const char* first_status;
    std::vector<std::string> claimed;
  } cases[] = {
      {"move", "pending", {"op-flags", "op-b"}},
      {"move", "processing", {"op-flags", "op-b"}},
      {"move", "failed", {"op-move", "op-flags", "op-b"}},
      {"set_flags", "pending", {"op-move", "op-b"}},
      {"file_sent_copy", "pending", {"op-flags", "op-b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first_kind) + " " + c.first_status);
    TempDir d;
    Store s(d.file("moves.db"));
    QueueItem first = change("op-first", c.first_kind, "a");
    if (first.kind == "file_sent_copy")
      first.payload_json = json{{"folder", "Sent"}, {"message_id", "<a@x>"}, {"text", "..."}}.dump();
    first.status = c.first_status;
    first.next_retry = now + 30;
    ASSERT_TRUE(s.enqueue(first));
    ASSERT_TRUE(s.enqueue(change("op-move", "move", "a")));
    QueueItem again = change("op-flags", "set_flags", "a-again");
    again.payload_json = json{{"message_id", "a-again"}, {"header_message_id", "<a@x>"}}.dump();
    ASSERT_TRUE(s.enqueue(again));
    ASSERT_TRUE(s.enqueue(change("op-b", "move", "b")));
    EXPECT_EQ(ids_of(s.queue_claim_due(now, 10)), c.claimed);
  }
}

// A rename or delete of a folder waits for the changes of messages made
// before it in that folder or below (a move's destination included), and
// is not claimed with them; later changes, and those of other folders or
// accounts, hold nothing back.
TEST_F(QueueTest, ClaimKeepsAFolderChangeAfterEarlierChangesOfItsMessages) {
  const int64_t now = 5000;
  auto of_kind = [](const std::string& id, const std::string& kind, const json& payload,
                    int64_t created_at, const std::string& account_id = "acc-1") {
    QueueItem q = item(id, "pending", account_id, created_at);
    q.kind = kind;
    q.payload_json = payload.dump();
    return q;
  };
  const struct {
    const char* name;
    QueueItem earlier;                 // a change made before the folder changes
    std::vector<std::string> claimed;  // at the first claim
    std::vector<std::string> held;     // the folder changes that wait for it
  } cases[] = {
      {"a move out of the deleted folder",
       of_kind("op-m", "move", {{"src_folder", "Old"}, {"dest_folder", "INBOX"}}, 100),
       {"op-m", "op-rename", "op-other"}, {"op-delete"}},
      {"a move into a sub-folder of the renamed one",
       of_kind("op-m", "move", {{"src_folder", "INBOX"}, {"dest_folder", "Proj/2024"}}, 100),
       {"op-m", "op-delete", "op-other"}, {"op-rename"}},
      {"a flag change in the renamed folder",
       of_kind("op-m", "set_flags", {{"folder", "Proj"}, {"message_id", "msg-1"}}, 100),
       {"op-m", "op-delete", "op-other"}, {"op-rename"}},
      {"a delete in the deleted folder", of_kind("op-m", "delete", {{"folder", "Old"}}, 100),
       {"op-m", "op-rename", "op-other"}, {"op-delete"}},
      {"a move between both",
       of_kind("op-m", "move", {{"src_folder", "Old"}, {"dest_folder", "Proj"}}, 100),
       {"op-m", "op-other"}, {"op-rename", "op-delete"}},
      {"a flag change of another folder",
       of_kind("op-m", "set_flags", {{"folder", "Project"}, {"message_id", "msg-1"}}, 100),
       {"op-m", "op-rename", "op-delete", "op-other"}, {}},
      {"of another account",
       of_kind("op-m", "move", {{"src_folder", "Old"}, {"dest_folder", "Proj"}}, 100, "acc-2"),
       {"op-m", "op-rename", "op-delete", "op-other"}, {}},
      {"made after them",
       of_kind("op-m", "move", {{"src_folder", "Old"}, {"dest_folder", "Proj"}}, 3000),
       {"op-rename", "op-delete", "op-other", "op-m"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Store s(d.file("folders.db"));
    ASSERT_TRUE(s.enqueue(c.earlier));
    ASSERT_TRUE(s.enqueue(of_kind("op-rename", "rename_folder",
                                  {{"old_path", "Proj"}, {"new_path", "Work"}}, 1000)));
    ASSERT_TRUE(s.enqueue(of_kind("op-delete", "delete_folder", {{"folder", "Old"}}, 1000)));
    ASSERT_TRUE(s.enqueue(of_kind("op-other", "delete_folder", {{"folder", "Spare"}}, 1000)));
    EXPECT_EQ(ids_of(s.queue_claim_due(now, 10)), c.claimed);
    if (c.held.empty()) continue;
    // The change failed and waits for its retry: still held back. Given
    // up, it holds nothing back any more.
    ASSERT_TRUE(s.queue_update("op-m", "pending", 1, now + 30, "SELECT failed"));
    EXPECT_TRUE(s.queue_claim_due(now, 10).empty());
    ASSERT_TRUE(s.queue_update("op-m", "failed", 5, 0, "SELECT failed"));
    EXPECT_EQ(ids_of(s.queue_claim_due(now, 10)), c.held);
  }
}

TEST_F(QueueTest, ClaimNeverTakesHeldOrFailedItems) {
  ASSERT_TRUE(store.enqueue(item("op-h", "held")));
  ASSERT_TRUE(store.enqueue(item("op-f", "failed")));
  EXPECT_TRUE(store.queue_claim_due(now_epoch() + 100000, 10).empty());
  EXPECT_EQ(status_of("op-h"), "held");
  EXPECT_EQ(status_of("op-f"), "failed");
}

TEST_F(QueueTest, ConcurrentClaimsNeverShareAnItem) {
  const int kItems = 150;
  ASSERT_TRUE(store.begin_transaction());
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(store.enqueue(item("op-" + std::to_string(i), "pending", "acc-1", 1000 + i)));
  }
  ASSERT_TRUE(store.commit_transaction());
  std::vector<std::string> taken[2];
  auto claimer = [&](std::vector<std::string>& mine) {
    for (;;) {
      std::vector<QueueItem> batch = store.queue_claim_due(now_epoch(), 3);
      if (batch.empty()) return;
      for (const QueueItem& q : batch) mine.push_back(q.id);
    }
  };
  std::thread a(claimer, std::ref(taken[0]));
  std::thread b(claimer, std::ref(taken[1]));
  a.join();
  b.join();

  std::set<std::string> all(taken[0].begin(), taken[0].end());
  for (const std::string& id : taken[1])
    EXPECT_TRUE(all.insert(id).second) << id << " claimed twice";
  EXPECT_EQ(all.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(taken[0].size() + taken[1].size(), static_cast<size_t>(kItems));
}

TEST_F(QueueTest, ResetProcessingReturnsItsCount) {
  ASSERT_TRUE(store.enqueue(item("op-1")));
  ASSERT_TRUE(store.enqueue(item("op-2")));
  ASSERT_TRUE(store.enqueue(item("op-3", "held")));
  ASSERT_EQ(store.queue_claim_due(now_epoch(), 10).size(), 2u);

  EXPECT_EQ(store.queue_reset_processing(), 2);
  EXPECT_TRUE(store.queue_list("processing").empty());
  EXPECT_EQ(ids_of(store.queue_list("pending")), (std::vector<std::string>{"op-1", "op-2"}));
  EXPECT_EQ(status_of("op-3"), "held");
  EXPECT_EQ(store.queue_reset_processing(), 0);
}

// A send the engine stopped in the middle of may have been delivered: it
// is never made pending (and sent again) by a restart.
TEST_F(QueueTest, ResetProcessingFailsASendWhoseMessageWasGoingOut) {
  const struct {
    const char* id;
    const char* submission;
    const char* status;
    int attempts;
    const char* error;
  } cases[] = {
      {"op-untouched", "", "pending", 1, "earlier error"},
      {"op-going-out", "sending", "failed", 2, "delivery status unknown"},
      {"op-accepted", "accepted", "pending", 1, "earlier error"},
  };
  for (const auto& c : cases) {
    QueueItem q = send_of(c.id, std::string("<") + c.id + "@x>", "pending");
    q.attempts = 1;
    q.last_error = "earlier error";
    ASSERT_TRUE(store.enqueue(q));
  }
  ASSERT_EQ(store.queue_claim_due(now_epoch(), 10).size(), 3u);
  for (const auto& c : cases) {
    if (*c.submission) {
      ASSERT_TRUE(store.queue_set_submission(c.id, c.submission));
    }
  }

  EXPECT_EQ(store.queue_reset_processing(), 3);
  for (const auto& c : cases) {
    QueueItem q;
    ASSERT_TRUE(store.queue_get(c.id, q));
    EXPECT_EQ(q.status, c.status) << c.id;
    EXPECT_EQ(q.attempts, c.attempts) << c.id;
    EXPECT_EQ(q.last_error, c.error) << c.id;
    EXPECT_EQ(q.submission, c.submission) << c.id;
  }
  // Only an item a pass holds takes a mark.
  EXPECT_FALSE(store.queue_set_submission("op-accepted", "sending"));
  EXPECT_EQ(store.queue_reset_processing(), 0);

  // A client's retry lets a message in doubt go out again only when the
  // client says so; the marks of the others stay.
  auto submission_of = [&](const char* id) {
    QueueItem q;
    EXPECT_TRUE(store.queue_get(id, q));
    return q.submission;
  };
  ASSERT_TRUE(store.queue_reset_idle("op-going-out"));
  EXPECT_EQ(submission_of("op-going-out"), "sending");
  for (const auto& c : cases) {
    ASSERT_TRUE(store.queue_reset_idle(c.id, /*resend=*/true));
    EXPECT_EQ(submission_of(c.id), std::string(c.submission) == "sending" ? "resend" : c.submission);
  }
  // Failed again, it may still have gone out the first time.
  ASSERT_TRUE(store.queue_update("op-going-out", "failed", 1, 0, "connection refused"));
  QueueItem found;
  EXPECT_TRUE(store.queue_find_send_by_message_id("acc-1", "<op-going-out@x>", found));
}

TEST_F(QueueTest, UnclaimGivesBackOnlyAClaimedItemKeepingItsSchedule) {
  QueueItem retried = item("op-1");
  retried.attempts = 2;
  ASSERT_TRUE(store.enqueue(retried));
  ASSERT_TRUE(store.enqueue(item("op-2")));
  ASSERT_EQ(store.queue_claim_due(now_epoch(), 10).size(), 2u);
  ASSERT_TRUE(store.queue_update("op-2", "failed", 5, 0, "gave up"));

  EXPECT_TRUE(store.queue_unclaim("op-1"));
  QueueItem q;
  ASSERT_TRUE(store.queue_get("op-1", q));
  EXPECT_EQ(q.status, "pending");
  EXPECT_EQ(q.attempts, 2);
  // An item settled meanwhile keeps what its pass decided.
  EXPECT_FALSE(store.queue_unclaim("op-2"));
  EXPECT_EQ(status_of("op-2"), "failed");
  EXPECT_FALSE(store.queue_unclaim("op-1"));
}

TEST_F(QueueTest, ReleaseHeldTouchesOneAccountAndLeavesWaitingAgentSendsHeld) {
  QueueItem migrated = item("op-migrated", "held");
  migrated.next_retry = 9999;
  ASSERT_TRUE(store.enqueue(migrated));
  ASSERT_TRUE(store.enqueue(send_of("op-agent-held", "<a@x>", "held")));
  ASSERT_TRUE(store.enqueue(send_of("op-agent-confirm", "<b@x>", "held")));
  ASSERT_TRUE(store.enqueue(send_of("op-agent-released", "<c@x>", "held")));
  ASSERT_TRUE(store.enqueue(item("op-other", "held", "acc-2")));
  ASSERT_TRUE(store.enqueue(item("op-failed", "failed")));
  seed_agent_send("op-agent-held", "held");
  seed_agent_send("op-agent-confirm", "awaiting_confirmation");
  // Its agent send was released already, so the queue item may go.
  seed_agent_send("op-agent-released", "released");

  EXPECT_EQ(store.queue_release_held("acc-1"), 2);
  QueueItem q;
  ASSERT_TRUE(store.queue_get("op-migrated", q));
  EXPECT_EQ(q.status, "pending");
  EXPECT_EQ(q.next_retry, 0);
  EXPECT_EQ(status_of("op-agent-released"), "pending");
  EXPECT_EQ(status_of("op-agent-held"), "held");
  EXPECT_EQ(status_of("op-agent-confirm"), "held");
  EXPECT_EQ(status_of("op-other"), "held");
  EXPECT_EQ(status_of("op-failed"), "failed");
  EXPECT_EQ(store.queue_release_held("acc-1"), 0);
}

TEST_F(QueueTest, UpdateKeepsTheOperationAndRemoveReportsWhetherARowWent) {
  ASSERT_TRUE(store.enqueue(send_of("op-1", "<m@x>", "processing")));
  ASSERT_TRUE(store.queue_update("op-1", "pending", 3, 777, "server said no"));
  QueueItem q;
  ASSERT_TRUE(store.queue_get("op-1", q));
  EXPECT_EQ(q.status, "pending");
  EXPECT_EQ(q.attempts, 3);
  EXPECT_EQ(q.next_retry, 777);
  EXPECT_EQ(q.last_error, "server said no");
  EXPECT_EQ(q.kind, "send");
  EXPECT_EQ(q.payload_json, "{\"message_id\":\"<m@x>\",\"subject\":\"hi\"}");
  EXPECT_EQ(q.created_at, 1000);

  EXPECT_TRUE(store.queue_update("op-missing", "failed", 1, 0, ""));
  EXPECT_TRUE(store.queue_get("op-1", q));
  EXPECT_FALSE(store.queue_remove("op-missing"));
  EXPECT_TRUE(store.queue_remove("op-1"));
  EXPECT_FALSE(store.queue_get("op-1", q));
}

// A client's retry or drop of an item a pass is working would let the pass
// send it a second time, or report a drop while it goes out.
TEST_F(QueueTest, ClientRetryAndDropLeaveAProcessingItemAlone) {
  for (const char* status : {"pending", "held", "failed", "processing"}) {
    SCOPED_TRACE(status);
    std::string id = std::string("op-") + status;
    QueueItem stored = item(id, status);
    stored.attempts = 5;
    stored.next_retry = 999;
    stored.last_error = "earlier failure";
    ASSERT_TRUE(store.enqueue(stored));
    bool idle = std::string(status) != "processing";
    EXPECT_EQ(store.queue_reset_idle(id), idle);
    QueueItem q;
    ASSERT_TRUE(store.queue_get(id, q));
    EXPECT_EQ(q.status, idle ? "pending" : "processing");
    EXPECT_EQ(q.attempts, idle ? 0 : 5);
    EXPECT_EQ(q.next_retry, idle ? 0 : 999);
    EXPECT_EQ(q.last_error, idle ? "" : "earlier failure");
    EXPECT_EQ(store.queue_remove_idle(id), idle);
    EXPECT_EQ(store.queue_get(id, q), !idle);
  }
  EXPECT_FALSE(store.queue_reset_idle("op-missing"));
  EXPECT_FALSE(store.queue_remove_idle("op-missing"));
}

TEST_F(QueueTest, RemoveAllTakesTheListedItemsTogether) {
  for (const char* id : {"op-1", "op-2", "op-3"}) ASSERT_TRUE(store.enqueue(item(id)));
  EXPECT_TRUE(store.queue_remove_all({"op-1", "op-3", "op-missing"}));
  EXPECT_EQ(ids_of(store.queue_list("")), std::vector<std::string>{"op-2"});
  EXPECT_TRUE(store.queue_remove_all({}));
}

TEST_F(QueueTest, FindSendSeesOnlyUnfinishedSendsOfTheAccount) {
  QueueItem flags = item("op-flags", "pending");
  flags.payload_json = "{\"message_id\":\"<m@x>\"}";
  QueueItem damaged = send_of("op-damaged", "<m@x>", "pending");
  damaged.payload_json = "{\"message_id\":\"<m@x>\"";
  for (const QueueItem& q :
       {send_of("op-held", "<m@x>", "held"), send_of("op-failed", "<m@x>", "failed"),
        send_of("op-other-acc", "<m@x>", "pending", "acc-2"), flags, damaged,
        send_of("op-other-msg", "<n@x>", "pending"), send_of("op-match", "<m@x>", "processing")}) {
    ASSERT_TRUE(store.enqueue(q)) << q.id;
  }

  QueueItem out;
  ASSERT_TRUE(store.queue_find_send_by_message_id("acc-1", "<m@x>", out));
  EXPECT_EQ(out.id, "op-match");
  EXPECT_FALSE(store.queue_find_send_by_message_id("acc-1", "<m@x>", out, "op-match"));
  EXPECT_FALSE(store.queue_find_send_by_message_id("acc-1", "<none@x>", out));
  EXPECT_FALSE(store.queue_find_send_by_message_id("acc-3", "<m@x>", out));

  ASSERT_TRUE(store.queue_remove("op-match"));
  EXPECT_FALSE(store.queue_find_send_by_message_id("acc-1", "<m@x>", out));
}

// Once a message went out, its other sends that no pass holds leave the
// queue; one a pass is working on, a held one, another account's and
// another message's stay.
TEST_F(QueueTest, SettleSentRemovesTheIdleSendsOfTheMessageAlone) {
  QueueItem flags = item("op-flags", "pending");
  flags.payload_json = "{\"message_id\":\"m@x\"}";
  for (const QueueItem& q :
       {send_of("op-sent", "m@x", "processing"), send_of("op-failed", "m@x", "failed"),
        send_of("op-pending", "m@x", "pending"), send_of("op-working", "m@x", "processing"),
        send_of("op-held", "m@x", "held"), send_of("op-other-acc", "m@x", "failed", "acc-2"),
        send_of("op-other-msg", "n@x", "failed"), flags})
    ASSERT_TRUE(store.enqueue(q)) << q.id;
  EXPECT_EQ(store.queue_settle_sent("acc-1", "m@x", "op-sent"),
            (std::vector<std::string>{"op-failed", "op-pending"}));
  EXPECT_EQ(ids_of(store.queue_list("")),
            (std::vector<std::string>{"op-sent", "op-working", "op-held", "op-other-acc",
                                      "op-other-msg", "op-flags"}));
  EXPECT_TRUE(store.queue_settle_sent("acc-1", "m@x", "op-sent").empty());
}

// Changes queued by an earlier release take the look of the row they name
// at start-up, and a flag change or delete its UID where the row lies in
// the item's folder under the UIDVALIDITY it recorded; an item that has a
// look, whose row is gone, or that is no message change stays as it was.
TEST_F(QueueTest, RecordLooksGivesEarlierChangesTheLookOfTheirRow) {
  Account account;
  account.id = "acc-1";
  account.email = "me@example.org";
  std::string err;
  ASSERT_TRUE(store.add_account(account, err)) << err;
  Folder inbox;
  inbox.account_id = "acc-1";
  inbox.path = "INBOX";
  inbox.uidvalidity = 7;
  ASSERT_TRUE(store.upsert_folder(inbox));
  Message m;
  m.id = "msg-1";
  m.account_id = "acc-1";
  m.folder_path = "INBOX";
  m.uid = 42;
  m.message_id = "<r@x>";
  m.subject = "Report v1";
  m.from = "Ann <ann@example.org>";
  m.date_iso = "Wed, 05 Mar 2025 10:00:00 +0000";
  std::string stored;
  ASSERT_TRUE(store.upsert_message(m, &stored));
  ASSERT_EQ(stored, "msg-1");
  const std::string look =
      R"("look":{"date":"Wed, 05 Mar 2025 10:00:00 +0000","from":"Ann <ann@example.org>","subject":"Report v1"})";
  struct Case {
    const char* id;
    const char* kind;
    std::string payload;
    std::string after;
  };
  const Case cases[] = {
      {"op-delete", "delete", R"({"folder":"INBOX","message_id":"msg-1","uidvalidity":7})",
       R"({"folder":"INBOX",)" + look + R"(,"message_id":"msg-1","uid":42,"uidvalidity":7})"},
      {"op-elsewhere", "set_flags", R"({"folder":"Archive","message_id":"msg-1","uidvalidity":7})",
       R"({"folder":"Archive",)" + look + R"(,"message_id":"msg-1","uidvalidity":7})"},
      {"op-old-epoch", "set_flags", R"({"folder":"INBOX","message_id":"msg-1","uidvalidity":6})",
       R"({"folder":"INBOX",)" + look + R"(,"message_id":"msg-1","uidvalidity":6})"},
      {"op-move", "move", R"({"message_id":"msg-1","src_folder":"INBOX","uid":3,"uidvalidity":7})",
       "{" + look + R"(,"message_id":"msg-1","src_folder":"INBOX","uid":3,"uidvalidity":7})"},
      {"op-looked", "delete", R"({"folder":"INBOX","look":{},"message_id":"msg-1","uid":-1})",
       R"({"folder":"INBOX","look":{},"message_id":"msg-1","uid":-1})"},
      {"op-row-gone", "delete", R"({"folder":"INBOX","message_id":"msg-2","uidvalidity":7})",
       R"({"folder":"INBOX","message_id":"msg-2","uidvalidity":7})"},
      {"op-send", "send", R"({"message_id":"msg-1"})", R"({"message_id":"msg-1"})"},
  };
  for (const Case& c : cases) {
    QueueItem q = item(c.id);
    q.kind = c.kind;
    q.payload_json = c.payload;
    ASSERT_TRUE(store.enqueue(q)) << c.id;
  }
  EXPECT_EQ(store.queue_record_looks(), 4);
  for (const Case& c : cases) {
    QueueItem q;
    ASSERT_TRUE(store.queue_get(c.id, q)) << c.id;
    EXPECT_EQ(json::parse(q.payload_json), json::parse(c.after)) << c.id;
  }
  EXPECT_EQ(store.queue_record_looks(), 0);
}

TEST_F(QueueTest, DamagedStoredPayloadStillGivesAValidView) {
  ASSERT_TRUE(store.enqueue(item("op-1")));
  std::string err;
  ASSERT_TRUE(
      store.exec("UPDATE op_queue SET payload_json='{\"to\":[\"a@x\"' WHERE id='op-1'", err))
      << err;
  QueueItem q;
  ASSERT_TRUE(store.queue_get("op-1", q));
  json view = queue_json(q);
  EXPECT_EQ(view["payload"], json::object());
  EXPECT_NO_THROW(view.dump());
}

}  // namespace
}  // namespace orvane
