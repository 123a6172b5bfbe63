// The poll table and the two poll calls; the poll loop itself is tested
// through the engine program (test_sync_commands).

#include <limits>

#include "runtime/tests/op_test_engine.h"
#include "store/base/clock.h"

namespace orvane {
namespace {

using Poller = OpTestEngine;

TEST_F(Poller, IntervalsAreHeldWithinTheirLimits) {
  struct Case {
    int64_t interval;
    int64_t fast;
    int64_t want_interval;
    int64_t want_fast;
  } cases[] = {
      {1, -3, 5, 0},         {100000, 0, 3600, 0}, {60, 2, 60, 5},
      {60, 4000, 60, 3600},  {5, 5, 5, 5},         {3600, 30, 3600, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.fast));
    const int64_t before = now_epoch();
    engine->enable_background_poll("acc-1", c.interval, c.fast);
    const int64_t after = now_epoch();
    std::lock_guard<std::mutex> lock(engine->poll_mutex);
    const Engine::PollEntry& e = engine->poll_entries["acc-1"];
    EXPECT_EQ(e.interval, c.want_interval);
    EXPECT_EQ(e.fast_interval, c.want_fast);
    EXPECT_GE(e.next_due, before + c.want_interval);
    EXPECT_LE(e.next_due, after + c.want_interval);
    if (c.want_fast == 0) {
      EXPECT_EQ(e.fast_next, std::numeric_limits<int64_t>::max());
    } else {
      EXPECT_GE(e.fast_next, before + c.want_fast);
      EXPECT_LE(e.fast_next, after + c.want_fast);
    }
  }
  EXPECT_EQ(engine->background_poll_interval("acc-1"), 3600);
  EXPECT_EQ(engine->background_poll_interval("acc-other"), 0);
  engine->disable_background_poll("acc-1");
  EXPECT_EQ(engine->background_poll_interval("acc-1"), 0);
  engine->disable_background_poll("acc-1");  // nothing left to remove
}

// An account added while the engine stops must not undo the stop: the
// queue worker would then never end and the engine never exit.
TEST_F(Poller, TheFirstPollStartedDuringAStopLeavesTheStopInPlace) {
  engine->stop.store(true, std::memory_order_release);
  engine->enable_background_poll("acc-1", 60, 0);
  EXPECT_TRUE(engine->stop.load(std::memory_order_acquire));
}

TEST_F(Poller, PollsAskForScheduledSyncsOfUsableAccountsOnly) {
  add_account("acc-ok");
  add_account("acc-disabled", "disabled");
  add_account("acc-reauth", "needs_reauth");
  for (const char* id : {"acc-ok", "acc-disabled", "acc-reauth"}) block(engine->mail_slots, id);
  Folder inbox;
  inbox.account_id = "acc-ok";
  inbox.path = "Posteingang";
  inbox.special_use = "\\Inbox";
  ASSERT_TRUE(engine->store.upsert_folder(inbox));

  EXPECT_TRUE(engine->poll_account("acc-ok"));
  std::shared_ptr<Engine::SyncOp> sync = running("acc-ok");
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->type, "sync");
  EXPECT_EQ(sync->trigger, "schedule");
  EXPECT_TRUE(engine->fast_poll_account("acc-ok"));
  std::shared_ptr<Engine::SyncOp> fast = running("acc-ok");
  ASSERT_NE(fast, sync);  // the Inbox sync preempts the full one, which is owed
  EXPECT_EQ(fast->type, "sync_folder");
  EXPECT_EQ(fast->scope, "Posteingang");
  EXPECT_EQ(fast->trigger, "schedule");
  EXPECT_TRUE(engine->owed_syncs["acc-ok"].resumed);

  for (const char* id : {"acc-disabled", "acc-reauth", "acc-gone"}) {
    EXPECT_FALSE(engine->poll_account(id)) << id;
    EXPECT_FALSE(engine->fast_poll_account(id)) << id;
    EXPECT_EQ(running(id), nullptr) << id;
  }

  // Without a stored Inbox the fast poll asks for nothing, and goes on.
  add_account("acc-no-inbox");
  EXPECT_TRUE(engine->fast_poll_account("acc-no-inbox"));
  EXPECT_EQ(running("acc-no-inbox"), nullptr);
}

}  // namespace
}  // namespace orvane
