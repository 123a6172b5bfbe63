/*
 * Tests the engine object in-process, without a socket: what its constructor makes of a store left
 * by an earlier run, the form of its replies and events, how its destructor ends running
 * operations, and how its verdict on the store's health changes. Where a store must be prepared
 * beforehand, a Store in an inner scope writes it and is closed before the Engine opens the same
 * file. Results are then read through the engine's own store and its verdict.
 */
#include "runtime/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "store/tests/corrupt_page.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

const char* const kInterrupted = "引擎进程在同步进行中退出";

// The status is written in a second step, by id, so the returned Account does not carry it.
Account stored_account(Store& store, const std::string& id, const std::string& status) {
  Account a;
  a.id = id;
  a.email = id + "@example.org";
  std::string err;
  EXPECT_TRUE(store.add_account(a, err)) << err;
  EXPECT_TRUE(store.set_account_status(id, status, "", ""));
  return a;
}

// Parsing runs with exceptions off: stored text that is not JSON comes back as a discarded value.
// The in-flight text is handed out only to callers that ask for it.
json last_sync_of(Store& store, const std::string& id, std::string* inflight = nullptr) {
  std::string in;
  std::string last;
  store.sync_state_load(id, in, last);
  if (inflight) *inflight = in;
  return json::parse(last, nullptr, false);
}

// The constructor turns each in-flight record into a last-sync record and clears it. Separately,
// an account becomes "error" only if its status still says "syncing", so the two repairs are
// checked on accounts that need one, the other or both.
TEST(EngineStart, ClosesInterruptedSyncsAsAbortedAndUnsticksSyncingAccounts) {
  TempDir dir;
  std::string db = dir.file("engine.db");
  {
    Store store(db);
    stored_account(store, "acc-syncing", "syncing");
    stored_account(store, "acc-reauth", "needs_reauth");
    stored_account(store, "acc-stuck", "syncing");  // its record was written, its status not
    store.sync_state_save_inflight(
        "acc-syncing",
        R"({"account_id":"acc-syncing","accepted_at":5,"op_id":"op-1","progress":{"added":3,"folder":"INBOX","folder_index":1,"folders_total":1},"scope":"INBOX","trigger":"schedule","type":"sync_folder"})");
    store.sync_state_save_inflight("acc-reauth", R"({"op_id":"op-2","type":"rebuild"})");
    stored_account(store, "acc-calendar", "connected");
    store.sync_state_save_inflight("acc-calendar", R"({"op_id":"op-3","type":"calendar_sync"})");
    // No account is stored under this id: the sync state is saved by id alone, so a record can
    // outlast its account.
    store.sync_state_save_inflight("acc-gone", "not json");
  }
  Engine engine(db);

  std::string inflight;
  json rec = last_sync_of(engine.store, "acc-syncing", &inflight);
  EXPECT_EQ(inflight, "");
  // The nine keys are the eight compared below and finished_at; the in-flight record's accepted_at
  // and progress are not carried over under their own names.
  EXPECT_EQ(rec.size(), 9u);
  EXPECT_EQ(rec["account_id"], "acc-syncing");
  EXPECT_EQ(rec["op_id"], "op-1");
  EXPECT_EQ(rec["type"], "sync_folder");
  EXPECT_EQ(rec["trigger"], "schedule");
  EXPECT_EQ(rec["scope"], "INBOX");
  // The progress had 3 messages added, yet messages_added is 0 below; folders_total still says 1.
  EXPECT_EQ(rec["result"], "aborted");
  // The keys every record of its type has; nothing it did is known to have
  // ended but the folders it was to go through.
  EXPECT_EQ(rec["counts"], (json{{"folders_done", 0}, {"folders_total", 1}, {"messages_added", 0},
                                 {"messages_deleted", 0}, {"messages_not_returned", 0},
                                 {"messages_not_stored", 0}, {"messages_remaining", 0},
                                 {"messages_updated", 0}}));
  // The type decides which counts a record has: a calendar sync gets three keys of its own, all 0,
  // and none about folders or messages.
  EXPECT_EQ(last_sync_of(engine.store, "acc-calendar")["counts"],
            (json{{"calendars", 0}, {"events_deleted", 0}, {"events_fetched", 0}}));
  EXPECT_EQ(rec["error"], (json{{"category", "local"},
                                {"message", kInterrupted},
                                {"retryable", true},
                                {"owner", "acc-syncing"}}));
  EXPECT_GT(rec["finished_at"].get<int64_t>(), 0);
  Account a;
  ASSERT_TRUE(engine.store.get_account("acc-syncing", a));
  EXPECT_EQ(a.status, "error");
  EXPECT_EQ(a.status_reason, kInterrupted);
  EXPECT_EQ(a.status_category, "local");

  // This account had no in-flight record, so its status alone must lead the engine to it.
  ASSERT_TRUE(engine.store.get_account("acc-stuck", a));
  EXPECT_EQ(a.status, "error");
  EXPECT_EQ(a.status_reason, kInterrupted);

  // Another status stays; the record is written all the same.
  ASSERT_TRUE(engine.store.get_account("acc-reauth", a));
  EXPECT_EQ(a.status, "needs_reauth");
  EXPECT_EQ(last_sync_of(engine.store, "acc-reauth")["type"], "rebuild");

  // An account that no longer exists, whose record is not JSON: defaults.
  rec = last_sync_of(engine.store, "acc-gone", &inflight);
  EXPECT_EQ(inflight, "");
  EXPECT_EQ(rec["type"], "sync");
  EXPECT_EQ(rec["trigger"], "command");
  EXPECT_EQ(rec["op_id"], "");
  EXPECT_EQ(rec["scope"], "");
  // Even the unreadable record is used up, so the next start finds no sync to close a second time.
  EXPECT_TRUE(engine.store.sync_state_inflight_accounts().empty());
}

TEST(EngineStart, UnopenableDatabaseLeavesAnErrorAndNoThrow) {
  TempDir dir;
  // SQLite creates a missing file but not missing directories, so this open fails.
  Engine engine(dir.file("missing/dir/engine.db"));
  EXPECT_NE(engine.store.store_error, "");
  EXPECT_TRUE(engine.store.list_accounts().empty());
  // A recorded good verdict must not cover up a store that failed to open: the answer is false,
  // not true and not empty.
  engine.adopt_recorded_verdict(true);
  EXPECT_EQ(engine.store_verdict(), false);
}

TEST(EngineReplies, EnvelopesAndUtf8Repair) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape. The byte 0xff can never occur in UTF-8; ok() replaces it with U+FFFD, the bytes EF BF
  // BD.
  const std::string bad = "a\xff" "b";
  json ok = Engine::ok("r1", json{{"text", bad}, {"n", 3}});
  EXPECT_EQ(ok["id"], "r1");
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["result"]["text"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ok["result"]["n"], 3);

  // Unlike ok(), fail() keeps the message's bytes as they are. The repair comes when the reply is
  // written out, so a reply has to go through json_dump_safe: the library's plain dump throws on
  // invalid UTF-8 by default.
  json fail = Engine::fail("r2", "network", bad, true, "acc-1");
  EXPECT_EQ(fail, (json{{"id", "r2"},
                        {"ok", false},
                        {"error",
                         {{"category", "network"},
                          {"message", bad},
                          {"retryable", true},
                          {"owner", "acc-1"}}}}));
  EXPECT_EQ(json_dump_safe(fail).find('\xff'), std::string::npos);
}

TEST(EngineEvents, EmitReachesTheSinkWithRepairedDataAndIsDroppedWithoutOne) {
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  engine.emit("folder_changed", json{{"x", 1}});  // no sink: nothing happens

  std::vector<json> seen;
  // seen is read right after emit with no waiting, so the sink has to be called before emit
  // returns.
  engine.event_sink = [&](const json& e) { seen.push_back(e); };
  engine.emit("folder_changed", json{{"path", "In\xfe" "box"}});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (json{{"event", "folder_changed"}, {"data", {{"path", "In\xEF\xBF\xBD" "box"}}}}));
}

TEST(EngineAccounts, LastSyncIsTheStoredRecordOrNull) {
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  Account a = stored_account(engine.store, "acc-1", "connected");
  EXPECT_TRUE(engine.account_json_with_last_sync(a)["last_sync"].is_null());  // no row

  // Text that does not parse and a stored JSON null both look like a missing row, so a reader
  // meets a single form of "no last sync".
  for (const char* text : {"", "not json", "null"}) {
    engine.store.sync_state_save_last("acc-1", text);
    EXPECT_TRUE(engine.account_json_with_last_sync(a)["last_sync"].is_null()) << text;
  }
  engine.store.sync_state_save_last("acc-1", R"({"result":"succeeded"})");
  json view = engine.account_json_with_last_sync(a);
  EXPECT_EQ(view["last_sync"], (json{{"result", "succeeded"}}));
  EXPECT_EQ(view["id"], "acc-1");
}

TEST(EngineStop, DestructorCancelsRunningOperationsAndJoinsTheirThreads) {
  TempDir dir;
  auto op = std::make_shared<Engine::SyncOp>();
  // Declared outside the engine's scope, because the thread writes to it while the engine is being
  // destroyed.
  std::atomic<bool> saw_cancel{false};
  {
    Engine engine(dir.file("engine.db"));
    // Declared after the engine, so the lock is released before the engine's destructor starts.
    std::lock_guard<std::mutex> lock(engine.ops_mutex);
    Engine::OpSlot& slot = engine.mail_slots["acc-1"];
    slot.running = op;
    // The thread ends only once cancel is set, so the destructor must set it before joining;
    // joining first would wait forever, and destroying a thread still joinable would end the
    // process.
    slot.last_thread = std::thread([op, &saw_cancel] {
      while (!op->cancel.load(std::memory_order_acquire)) std::this_thread::yield();
      saw_cancel = true;
    });
  }
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(op->cancel);
}

// Polls the verdict until it is want, for at most 10 s.
bool verdict_becomes(Engine& engine, std::optional<bool> want) {
  // 400 tries 25 ms apart make up the 10 s.
  for (int i = 0; i < 400; ++i) {
    if (engine.store_verdict() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(EngineHealth, VerdictNeverWaitsForTheStoreAndIsFoundAgainWhenOld) {
  TempDir dir;
  const std::string db = dir.file("engine.db");
  Engine engine(db);
  EXPECT_EQ(engine.store_verdict(), true);  // a small store is checked before the engine serves

  // A writer holding the store does not hold up the answer.
  ASSERT_TRUE(engine.store.begin_transaction());
  // Asked on another thread while this one keeps the transaction open. The wait stands before the
  // commit, as an answer that came only after it would prove nothing.
  auto answer = std::async(std::launch::async, [&engine] { return engine.store_verdict(); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answer.get(), true);
  ASSERT_TRUE(engine.store.commit_transaction());

  // Damage found by a later check replaces the verdict.
  std::string err;
  // Moves the log's pages into the database file and empties the log; otherwise a copy of the page
  // in the log could be read in place of the damaged one.
  ASSERT_TRUE(engine.store.exec("PRAGMA wal_checkpoint(TRUNCATE);", err)) << err;
  ASSERT_TRUE(testing::corrupt_first_index_page(db));
  EXPECT_EQ(engine.store_verdict(), true) << "answered from the last verdict until it is old";
  // With an age limit of zero every verdict is already old, so a new check is due. The old answer
  // may still be given while it runs, hence the polling.
  engine.health_recheck_after = std::chrono::seconds(0);
  EXPECT_TRUE(verdict_becomes(engine, false));
}

// A damaged store that opens is never called healthy, not even for the
// first moments: a small one is judged, and its damage reported on
// standard error, before the engine is built.
TEST(EngineHealth, DamageOfASmallStoreIsFoundBeforeTheEngineServes) {
  TempDir dir;
  const std::string db = dir.file("engine.db");
  {
    Store store(db);
    std::string err;
    ASSERT_TRUE(store.exec("PRAGMA wal_checkpoint(TRUNCATE);", err)) << err;
  }
  ASSERT_TRUE(testing::corrupt_first_index_page(db));
  ::testing::internal::CaptureStderr();
  // The capture has to start before this line, since the report is written while the engine is
  // being built. The verdict is then read once, without polling, as it must already be there.
  Engine engine(db);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(engine.store_verdict(), false);
  EXPECT_NE(err.find("orvane_engine: local store corrupt or unreadable: "), std::string::npos)
      << err;
}

// A store too large to check at start-up has no verdict until its check
// ends; a recorded verdict serves meanwhile, and the check's own replaces
// it. Once a verdict is found, a recorded one changes nothing.
TEST(EngineHealth, RecordedVerdictServesOnlyUntilTheCheckEnds) {
  TempDir dir;
  const std::string db = dir.file("engine.db");
  {
    Store store(db);
    std::string err;
    // The blob of 9 << 20, or 9,437,184, zero bytes makes the store too large for the check at
    // start-up, and the checkpoint brings it into the database file itself.
    ASSERT_TRUE(store.exec("CREATE TABLE padding(b BLOB); INSERT INTO padding VALUES "
                           "(zeroblob(9 << 20)); PRAGMA wal_checkpoint(TRUNCATE);",
                           err))
        << err;
  }
  Engine engine(db);
  // The check may or may not have ended by now, so both no verdict and true are accepted.
  EXPECT_NE(engine.store_verdict(), false);
  engine.adopt_recorded_verdict(false);
  // Whether the recorded false came before or after the check ended, the check's own true must
  // win.
  EXPECT_TRUE(verdict_becomes(engine, true));
  engine.adopt_recorded_verdict(false);
  EXPECT_EQ(engine.store_verdict(), true);
}

}  // namespace
}  // namespace orvane
