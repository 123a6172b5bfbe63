/*
 * Checks the two texts the store keeps per account: the in-flight sync record and the last
 * finished one. A sync saves its in-flight record, updates the progress inside it, and ends by
 * saving the last record, which empties the in-flight one. The operation id guards both later
 * steps, so an operation that has been replaced can't alter its successor's record.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

class SyncStateTest : public testing::Test {
 protected:
  // Gives JSON null when the account has no record and a discarded value when the text doesn't
  // parse, since exceptions are off; neither equals an expected object, so the comparison fails
  // instead of throwing.
  json inflight_of(const std::string& account_id) {
    std::string inflight, last;
    if (!store.sync_state_load(account_id, inflight, last)) return nullptr;
    return json::parse(inflight, nullptr, false);
  }

  TempDir dir;
  Store store{dir.file("sync.db")};
};

TEST_F(SyncStateTest, LoadOfAnUnknownAccountLeavesTheOutTextsAlone) {
  std::string inflight = "keep", last = "keep";
  EXPECT_FALSE(store.sync_state_load("acc-1", inflight, last));
  EXPECT_EQ(inflight, "keep");
  EXPECT_EQ(last, "keep");
  EXPECT_TRUE(store.sync_state_inflight_accounts().empty());
}

TEST_F(SyncStateTest, ProgressGoesOnlyIntoTheRecordOfTheSameOperation) {
  store.sync_state_save_inflight("acc-1", R"({"op_id":"sync-1","type":"full","progress":{"n":1}})");

  // The record belongs to sync-1, so progress from sync-2 is refused and n stays 1.
  EXPECT_FALSE(store.sync_state_update_inflight_progress("acc-1", "sync-2", json{{"n", 9}}));
  EXPECT_EQ(inflight_of("acc-1"),
            json::parse(R"({"op_id":"sync-1","type":"full","progress":{"n":1}})"));

  EXPECT_TRUE(store.sync_state_update_inflight_progress("acc-1", "sync-1", json{{"n", 2}}));
  EXPECT_EQ(inflight_of("acc-1"),
            json::parse(R"({"op_id":"sync-1","type":"full","progress":{"n":2}})"));
}

TEST_F(SyncStateTest, ProgressNeedsAnInFlightObject) {
  // No row exists for the account yet; the cases below have a row whose text is empty, cut short,
  // or valid JSON that isn't an object.
  EXPECT_FALSE(store.sync_state_update_inflight_progress("acc-1", "sync-1", json::object()));
  for (const char* text : {"", "{\"op_id\":\"sync-1\"", "[\"sync-1\"]"}) {
    store.sync_state_save_inflight("acc-1", text);
    EXPECT_FALSE(store.sync_state_update_inflight_progress("acc-1", "sync-1", json::object()))
        << text;
    std::string inflight, last;
    ASSERT_TRUE(store.sync_state_load("acc-1", inflight, last));
    // The refused update must not rewrite the text, even when it is unusable.
    EXPECT_EQ(inflight, text);
  }
}

TEST_F(SyncStateTest, SavingTheLastRecordEmptiesTheInFlightOne) {
  store.sync_state_save_inflight("acc-1", R"({"op_id":"sync-1"})");
  store.sync_state_save_inflight("acc-2", R"({"op_id":"sync-2"})");
  std::vector<std::string> accounts = store.sync_state_inflight_accounts();
  // Sorted here so that the test doesn't depend on the order the store returns.
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"acc-1", "acc-2"}));

  // Without an operation id the in-flight record is emptied whatever operation it names.
  store.sync_state_save_last("acc-1", R"({"op_id":"sync-1","ok":true})");
  std::string inflight, last;
  ASSERT_TRUE(store.sync_state_load("acc-1", inflight, last));
  EXPECT_EQ(inflight, "");
  EXPECT_EQ(last, R"({"op_id":"sync-1","ok":true})");
  // acc-1 still has its row, but an empty in-flight text doesn't count as a sync under way.
  EXPECT_EQ(store.sync_state_inflight_accounts(), (std::vector<std::string>{"acc-2"}));

  // A new in-flight record keeps the last one.
  store.sync_state_save_inflight("acc-1", R"({"op_id":"sync-3"})");
  ASSERT_TRUE(store.sync_state_load("acc-1", inflight, last));
  EXPECT_EQ(inflight, R"({"op_id":"sync-3"})");
  EXPECT_EQ(last, R"({"op_id":"sync-1","ok":true})");

  // An operation that ends after its successor took over leaves the
  // successor's in-flight record; its own it empties.
  store.sync_state_save_last("acc-1", R"({"op_id":"sync-1","late":true})", "sync-1");
  ASSERT_TRUE(store.sync_state_load("acc-1", inflight, last));
  EXPECT_EQ(inflight, R"({"op_id":"sync-3"})");
  EXPECT_EQ(last, R"({"op_id":"sync-1","late":true})");
  store.sync_state_save_last("acc-1", R"({"op_id":"sync-3"})", "sync-3");
  ASSERT_TRUE(store.sync_state_load("acc-1", inflight, last));
  EXPECT_EQ(inflight, "");

  // The first record of an account may be a last-sync one.
  store.sync_state_save_last("acc-3", "{}");
  ASSERT_TRUE(store.sync_state_load("acc-3", inflight, last));
  EXPECT_EQ(inflight, "");
  EXPECT_EQ(last, "{}");
}

}  // namespace
}  // namespace orvane
