/*
 * Checks how the store keeps snooze records, each test on a fresh database file. Records go in
 * through snooze_put and come back through snooze_get and snooze_list, while a direct row count
 * shows what the table really holds. The rule under test is the key: a lookup tries the message id
 * first and then the stable id, and an empty key matches nothing.
 */
#include <gtest/gtest.h>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

SnoozeRow snooze(const std::string& message_id, const std::string& stable_id,
                 int64_t due_at_ms = 1000, const std::string& account_id = "acc-1") {
  SnoozeRow s;
  s.message_id = message_id;
  s.stable_id = stable_id;
  s.account_id = account_id;
  s.due_at_ms = due_at_ms;
  return s;
}

std::vector<std::string> keys_of(const std::vector<SnoozeRow>& rows) {
  std::vector<std::string> out;
  for (const SnoozeRow& s : rows) out.push_back(s.message_id);
  return out;
}

class SnoozesTest : public testing::Test {
 protected:
  int64_t rows() {
    // Counts through the store's own connection, past the key lookup; -1 marks a failed read, so
    // it can't pass for an empty table.
    Statement st(store.db, "SELECT COUNT(*) FROM snoozes");
    return st.next_row() ? st.int64(0) : -1;
  }

  // Must stay above store, whose initialiser uses it; members are destroyed in reverse, so the
  // store closes first.
  TempDir dir;
  Store store{dir.file("snoozes.db")};
};

TEST_F(SnoozesTest, PutKeepsEveryFieldAndReplacesByMessageId) {
  SnoozeRow s = snooze("msg-1", "stable-1");
  s.from_folder = "INBOX";
  s.snoozed_folder = "Snoozed";
  s.preset = "tomorrow";
  s.subject = "稍后再看";
  s.status = "active";
  s.dead_reason = "gone";
  s.created_at_ms = 11;
  s.message_date_ms = 22;
  s.dead_at_ms = 33;
  ASSERT_TRUE(store.snooze_put(s));
  s.preset = "next_week";
  s.due_at_ms = 5000;
  ASSERT_TRUE(store.snooze_put(s));

  SnoozeRow got;
  ASSERT_TRUE(store.snooze_get("msg-1", got));
  EXPECT_EQ(got.account_id, "acc-1");
  EXPECT_EQ(got.stable_id, "stable-1");
  EXPECT_EQ(got.from_folder, "INBOX");
  EXPECT_EQ(got.snoozed_folder, "Snoozed");
  EXPECT_EQ(got.preset, "next_week");
  EXPECT_EQ(got.subject, "稍后再看");
  EXPECT_EQ(got.status, "active");
  EXPECT_EQ(got.dead_reason, "gone");
  EXPECT_EQ(got.due_at_ms, 5000);
  EXPECT_EQ(got.created_at_ms, 11);
  EXPECT_EQ(got.message_date_ms, 22);
  EXPECT_EQ(got.dead_at_ms, 33);
  EXPECT_EQ(rows(), 1);

  // A stable id alone is not enough: without a message id the put is refused and adds no row.
  EXPECT_FALSE(store.snooze_put(snooze("", "stable-2")));
  EXPECT_EQ(rows(), 1);
}

TEST_F(SnoozesTest, ListsEarliestDueFirstByAccount) {
  ASSERT_TRUE(store.snooze_put(snooze("msg-late", "", 3000)));
  ASSERT_TRUE(store.snooze_put(snooze("msg-early", "", 1000)));
  ASSERT_TRUE(store.snooze_put(snooze("msg-other", "", 2000, "acc-2")));
  EXPECT_EQ(keys_of(store.snooze_list("acc-1")),
            (std::vector<std::string>{"msg-early", "msg-late"}));
  // An empty account id lists every account, still by due time: 1000, 2000, 3000.
  EXPECT_EQ(keys_of(store.snooze_list("")),
            (std::vector<std::string>{"msg-early", "msg-other", "msg-late"}));
}

TEST_F(SnoozesTest, MessageIdKeyWinsAndStableKeyRemovesBoth) {
  ASSERT_TRUE(store.snooze_put(snooze("A", "S", 1000)));
  // This row's message id equals the first row's stable id, so the key "S" fits both.
  ASSERT_TRUE(store.snooze_put(snooze("S", "", 2000)));

  SnoozeRow got;
  ASSERT_TRUE(store.snooze_get("S", got));
  EXPECT_EQ(got.message_id, "S");
  ASSERT_TRUE(store.snooze_get("A", got));
  EXPECT_EQ(got.message_id, "A");

  // Removal doesn't stop at the message id match: it takes row "S" and also row "A" through its
  // stable id, so two rows become none.
  EXPECT_TRUE(store.snooze_remove("S"));
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(store.snooze_remove("S"));
}

TEST_F(SnoozesTest, StableKeyFindsARecordAndAnEmptyKeyFindsNothing) {
  ASSERT_TRUE(store.snooze_put(snooze("A", "S")));
  // An empty stable id is stored here so that a lookup with "" would have something to match by
  // mistake.
  ASSERT_TRUE(store.snooze_put(snooze("B", "")));

  SnoozeRow got;
  ASSERT_TRUE(store.snooze_get("S", got));
  EXPECT_EQ(got.message_id, "A");

  // A marker value: a failed get must leave the caller's record as it was.
  got.message_id = "untouched";
  EXPECT_FALSE(store.snooze_get("", got));
  EXPECT_FALSE(store.snooze_get("missing", got));
  EXPECT_EQ(got.message_id, "untouched");
  EXPECT_FALSE(store.snooze_remove(""));
  EXPECT_EQ(rows(), 2);
}

}  // namespace
}  // namespace orvane
