/*
 * Checks that backfill_decoded_headers decodes stored subjects and senders in place and keeps the
 * full-text index in step with them. Each test gets a new store with one account and its INBOX,
 * fills it through put with undecoded texts, runs the backfill and reads the outcome both from the
 * messages and from msg_fts by direct SQL. The return value must be the number of messages
 * changed, and a further run must change none.
 */
#include "message/header_backfill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/fts_text.h"
#include "store/sql.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

class HeaderBackfillTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store.store_error, "");
    std::string err;
    Account a;
    a.id = "acc-1";
    a.email = "me@example.org";
    ASSERT_TRUE(store.add_account(a, err)) << err;
    Folder f;
    f.account_id = "acc-1";
    f.path = "INBOX";
    ASSERT_TRUE(store.upsert_folder(f));
  }

  // Stores a message as an earlier release did: header texts undecoded.
  std::string put(int64_t uid, const std::string& subject, const std::string& from) {
    Message m;
    m.account_id = "acc-1";
    m.folder_path = "INBOX";
    m.uid = uid;
    m.subject = subject;
    m.from = from;
    m.to = "me@example.org";
    m.date_iso = "Mon, 01 Jan 2024 10:00:00 +0000";
    m.body_text = "body " + std::to_string(uid);
    EXPECT_TRUE(store.upsert_message(m));
    Message got;
    // m was stored without an id, so the one the store gave it is looked up by uid; each message
    // of a test therefore needs a uid of its own.
    EXPECT_TRUE(store.get_message_by_uid("acc-1", "INBOX", uid, got));
    return got.id;
  }

  Message stored(const std::string& id) {
    Message m;
    EXPECT_TRUE(store.get_message(id, m));
    return m;
  }

  // The subject columns of the message's full-text rows.
  std::vector<std::string> fts_subjects(const std::string& id) {
    Statement st(store.db, "SELECT subject FROM msg_fts WHERE message_id=?");
    st.bind_all(id);
    std::vector<std::string> out;
    while (st.next_row()) out.push_back(st.text(0));
    return out;
  }

  std::vector<std::string> search(const std::string& words) {
    Statement st(store.db, "SELECT message_id FROM msg_fts WHERE msg_fts MATCH ?");
    st.bind_all(fts_build_query(words));
    std::vector<std::string> out;
    while (st.next_row()) out.push_back(st.text(0));
    return out;
  }

  // Autocommit is 0 while SQLite is inside a transaction. Beginning and committing one more then
  // shows that the store itself agrees that none is open.
  bool no_transaction_left_open() {
    if (sqlite3_get_autocommit(store.db) == 0) return false;
    bool began = store.begin_transaction();
    if (began) store.commit_transaction();
    return began;
  }

  // Must stay above store: the store takes its path from it, and members are destroyed in reverse
  // order, so the store goes before the directory.
  TempDir dir;
  Store store{dir.file("backfill.db")};
};

TEST_F(HeaderBackfillTest, RewritesEncodedSubjectsAndSendersWithTheirFullTextRows) {
  std::string gb = put(1, "=?gb2312?B?xOM=?= =?gb2312?B?usM=?=", "Alice <alice@example.org>");
  std::string sender = put(2, "Plain", "=?utf-8?B?5byg5LiJ?= <zhang@example.org>");
  std::string stray = put(3, "=?utf-8?B?5L*2g,5aW9?= again", "=?gbk?B?xOO6ww==?= <ni@example.org>");
  std::string not_a_word = put(4, "Is 1 =? 2", "Bob <bob@example.org>");
  std::string plain = put(5, "Nothing to do", "Carol <carol@example.org>");
  // Nothing matches yet, so the hits further down can only come from rows the backfill rewrote.
  ASSERT_TRUE(search("你好").empty());

  // Rows are counted, not header texts: four texts are decoded here, but stray holds two of them.
  EXPECT_EQ(backfill_decoded_headers(store), 3u);
  EXPECT_TRUE(no_transaction_left_open());

  EXPECT_EQ(stored(gb).subject, "你好");
  EXPECT_EQ(stored(sender).subject, "Plain");
  EXPECT_EQ(stored(sender).from, "张三 <zhang@example.org>");
  EXPECT_EQ(stored(stray).subject, "你好 again");
  EXPECT_EQ(stored(stray).from, "你好 <ni@example.org>");
  EXPECT_EQ(stored(not_a_word).subject, "Is 1 =? 2");
  EXPECT_EQ(stored(plain).subject, "Nothing to do");

  // Exactly one element: the new full-text row must take the place of the old one, not join it.
  EXPECT_THAT(fts_subjects(gb), testing::ElementsAre(fts_segment_text("你好")));
  EXPECT_THAT(search("你好"), testing::UnorderedElementsAre(gb, stray));
  EXPECT_THAT(search("张三"), testing::ElementsAre(sender));
  EXPECT_THAT(fts_subjects(not_a_word), testing::ElementsAre("Is 1 =? 2"));

  // The second start changes nothing; the row whose "=?" is no word is read
  // again and left as it is.
  EXPECT_EQ(backfill_decoded_headers(store), 0u);
  std::vector<Message> pending = store.messages_with_encoded_headers();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, not_a_word);
  EXPECT_EQ(stored(gb).subject, "你好");
  EXPECT_EQ(fts_subjects(gb).size(), 1u);
}

TEST_F(HeaderBackfillTest, NothingToDecode) {
  put(1, "Hello", "Alice <alice@example.org>");
  EXPECT_EQ(backfill_decoded_headers(store), 0u);
  EXPECT_TRUE(no_transaction_left_open());
}

}  // namespace
}  // namespace orvane
