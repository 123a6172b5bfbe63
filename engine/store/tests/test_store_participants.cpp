/*
 * Checks the index that maps each message to the lower-cased addresses in its From, To and Cc. Two
 * paths fill it: upserting a message rewrites that message's keys, and a chunked backfill covers
 * rows that got into the table without them. The backfill keeps its position and its done marker
 * in store_meta, so both outlive the Store object. Participant pages are then read by exact key,
 * newest first, with the last message of one page as the cursor for the next.
 */
#include <gtest/gtest.h>

#include "store/tests/message_fixture.h"

namespace orvane {
namespace {

class ParticipantsTest : public MessageStoreTest {
 protected:
  // No DISTINCT here, so a key stored twice for one message would show up twice and fail the
  // comparison.
  std::vector<std::string> keys_of(const std::string& id) {
    std::vector<std::string> out;
    Statement st(store.db,
                 "SELECT participant FROM message_participants WHERE message_id=? AND "
                 "account_id='acc-1' ORDER BY participant");
    st.bind_all(id);
    while (st.next_row()) out.push_back(st.text(0));
    return out;
  }

  // The "<absent>" result tells a missing row from one that holds an empty value.
  std::string meta(const std::string& key) {
    Statement st(store.db, "SELECT value FROM store_meta WHERE key=?");
    st.bind_all(key);
    return st.next_row() ? st.text(0) : "<absent>";
  }
};

TEST_F(ParticipantsTest, UpsertWritesTheKeysOfFromToAndCcAndReplacesThemLater) {
  Message m = message("INBOX", 1);
  m.from = "Alice <ALICE.ONE>";
  m.to = "bob.two, Alice <alice.one>";
  m.cc = "";
  // Alice stands in both From and To in different case, yet gives one key.
  std::string id = put(m);
  EXPECT_EQ(keys_of(id), (std::vector<std::string>{"alice.one", "bob.two"}));

  m.to = "carol.three";
  m.cc = "Dan <DAN.FOUR>, bob.two";
  ASSERT_TRUE(store.upsert_message(m));
  EXPECT_EQ(keys_of(id),
            (std::vector<std::string>{"alice.one", "bob.two", "carol.three", "dan.four"}));
  // bob.two now came from Cc alone, so it goes with dan.four, while alice.one stays through From.
  m.cc = "";
  ASSERT_TRUE(store.upsert_message(m));
  EXPECT_EQ(keys_of(id), (std::vector<std::string>{"alice.one", "carol.three"}));
}

TEST_F(ParticipantsTest, ParticipantPagesListTheAccountsMessagesOfAKeyAcrossFolders) {
  std::vector<std::string> expected;  // newest first
  for (int i = 5; i >= 1; --i) {
    Message m =
        message(i % 2 ? "INBOX" : "Sent", i, "2024-01-0" + std::to_string(i) + "T00:00:00Z");
    m.to = "Team <team@x>";
    expected.push_back(put(m));
  }
  put(message("INBOX", 9));  // without the key

  std::vector<std::string> seen;
  int64_t before_epoch = 0;
  std::string before_id;
  while (true) {
    // Starts at -1 so that a call that leaves the total unset is noticed.
    int64_t total = -1;
    std::vector<Message> page =
        store.list_participant_heads("acc-1", "team@x", before_epoch, before_id, 2, &total);
    EXPECT_EQ(total, 5);
    for (const Message& m : page) {
      EXPECT_EQ(m.body_text, "");
      seen.push_back(m.id);
    }
    // Five matches in pages of two come as 2, 2 and 1, and the short page ends the loop.
    if (page.size() < 2) break;
    before_id = page.back().id;
    before_epoch = epoch_of(before_id);
  }
  EXPECT_EQ(seen, expected);
  int64_t total = -1;
  // The lookup does not fold case: callers must pass the key lower-cased.
  EXPECT_TRUE(store.list_participant_heads("acc-1", "TEAM@X", 0, "", 10, &total).empty());
  EXPECT_EQ(total, 0);
}

TEST_F(ParticipantsTest, BackfillWorksInChunksAndResumesFromItsCursorAfterARestart) {
  std::string err;
  // Plain SQL bypasses upsert_message, so these 4500 rows start without keys.
  ASSERT_TRUE(
      store.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<4500) "
                 "INSERT INTO messages(id,account_id,folder_path,uid,from_addr,to_addrs) "
                 "SELECT 'msg-'||i,'acc-1','INBOX',i,'P'||i||' <P'||i||'@X>','shared@x' FROM n",
                 err))
      << err;
  auto rowid_of = [&](const std::string& id) {
    return count("SELECT rowid FROM messages WHERE id='" + id + "'");
  };

  EXPECT_FALSE(store.participants_index_complete());
  EXPECT_EQ(meta("participants_cursor"), "<absent>");
  EXPECT_EQ(store.backfill_participants_chunk(2000), 2000);
  EXPECT_EQ(meta("participants_cursor"), std::to_string(rowid_of("msg-2000")));
  EXPECT_EQ(keys_of("msg-2000"), (std::vector<std::string>{"p2000@x", "shared@x"}));
  EXPECT_TRUE(keys_of("msg-2001").empty());

  {
    // A second Store on the same file has only the stored cursor to go by, and must continue at
    // msg-2001.
    Store reopened(dir.file("messages.db"));
    EXPECT_EQ(reopened.backfill_participants_chunk(2000), 2000);
    EXPECT_FALSE(reopened.participants_index_complete());
  }
  EXPECT_EQ(keys_of("msg-4000"), (std::vector<std::string>{"p4000@x", "shared@x"}));
  EXPECT_TRUE(keys_of("msg-4001").empty());

  // Only 500 rows are left, and a chunk shorter than its limit marks the index complete.
  EXPECT_EQ(store.backfill_participants_chunk(2000), 500);
  EXPECT_TRUE(store.participants_index_complete());
  EXPECT_EQ(meta("participants_cursor"), std::to_string(rowid_of("msg-4500")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_participants"), 9000);

  ASSERT_TRUE(store.exec("DELETE FROM message_participants", err));
  EXPECT_EQ(store.backfill_participants_chunk(2000), 0);  // done is final
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_participants"), 0);
}

TEST_F(ParticipantsTest, BackfillOfAnEmptyTableMarksTheIndexComplete) {
  EXPECT_EQ(store.backfill_participants_chunk(2000), 0);
  EXPECT_TRUE(store.participants_index_complete());
  EXPECT_EQ(meta("participants_index_v1"), "done");
  EXPECT_EQ(meta("participants_cursor"), "<absent>");
}

TEST_F(ParticipantsTest, BackfillJoinsAnOpenTransactionWithoutCommittingIt) {
  put(message("INBOX", 1));
  ASSERT_TRUE(store.begin_transaction());
  // The chunk's keys, cursor and marker must all vanish with the rollback; a commit inside it
  // would leave them behind.
  EXPECT_EQ(store.backfill_participants_chunk(10), 1);
  ASSERT_TRUE(store.rollback_transaction());
  EXPECT_FALSE(store.participants_index_complete());
  EXPECT_EQ(meta("participants_cursor"), "<absent>");
}

}  // namespace
}  // namespace orvane
