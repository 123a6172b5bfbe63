/*
 * Checks how the store fills an empty plain body from the HTML body, for one message by id or for
 * a batch. The tests store messages that have HTML but no plain text, run the heal, then look at
 * the stored body and at what search finds. Body and search index have to change together, and a
 * message that is already filled, or yields no text, must not count as healed.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/base/body_text.h"
#include "store/tests/message_fixture.h"

namespace orvane {
namespace {

class BodyHealTest : public MessageStoreTest {
 protected:
  // Stores a message with an empty plain body and returns its id, looked up by account, folder and
  // uid because upsert_message doesn't hand it back here.
  std::string put_html(int64_t uid, const std::string& date, const std::string& html,
                       const std::string& account = "acc-1") {
    Message m = message("INBOX", uid, date);
    m.account_id = account;
    m.body_text = "";
    m.body_html = html;
    EXPECT_TRUE(store.upsert_message(m));
    Message got;
    EXPECT_TRUE(store.get_message_by_uid(account, "INBOX", uid, got));
    return got.id;
  }
  std::string body_of(const std::string& id) {
    Message m;
    EXPECT_TRUE(store.get_message(id, m));
    return m.body_text;
  }
  // Number of search hits in acc-1 only; messages of other accounts don't show up in it.
  size_t found(const std::string& query) {
    return store.search("acc-1", query, "", "", "", 0, 0, -1, -1, 0, "", nullptr).size();
  }
};

TEST_F(BodyHealTest, FillsAnEmptyPlainBodyFromHtmlAndMakesItSearchable) {
  const std::string html = "<p>Quarterly <b>figures</b></p><p>attached</p>";
  std::string id = put_html(1, "2024-01-01T00:00:00Z", html);
  // Before the heal the word stands only in the HTML, and search doesn't find it there.
  ASSERT_EQ(found("figures"), 0u);

  EXPECT_TRUE(store.heal_body_text(id));
  EXPECT_EQ(body_of(id), derive_body_text("", html));
  EXPECT_EQ(found("figures"), 1u);
  EXPECT_FALSE(store.heal_body_text(id));  // nothing left to fill
}

TEST_F(BodyHealTest, LeavesMessagesWithNothingToFillAlone) {
  std::string with_text = put(message("INBOX", 1));
  Message bare = message("INBOX", 2);
  bare.body_text = "";
  std::string empty = put(bare);
  // Has HTML, but no text is left once the tags and the blank are gone, so the heal must report
  // false.
  std::string tags_only = put_html(3, "2024-01-01T00:00:00Z", "<p> </p>");
  for (const std::string& id : {with_text, empty, tags_only, std::string("msg-none")}) {
    EXPECT_FALSE(store.heal_body_text(id)) << id;
  }
  EXPECT_EQ(body_of(with_text), "body of 1");
  EXPECT_EQ(body_of(tags_only), "");
}

TEST_F(BodyHealTest, AFailedIndexRefreshLeavesTheBodyEmpty) {
  std::string id = put_html(1, "2024-01-01T00:00:00Z", "<p>words</p>");
  std::string err;
  // Created after the message is stored, so that the heal is what runs into it. The index write
  // fails, and the new body must be undone with it.
  ASSERT_TRUE(store.exec("CREATE TEMP TRIGGER no_fts BEFORE INSERT ON msg_fts_content BEGIN "
                         "SELECT RAISE(ABORT,'refused'); END",
                         err))
      << err;
  EXPECT_FALSE(store.heal_body_text(id));
  EXPECT_EQ(body_of(id), "");
}

TEST_F(BodyHealTest, BatchHealsNewestFirstUpToTheLimitPerAccount) {
  add_other_account("acc-2");
  std::string oldest = put_html(1, "2024-01-01T00:00:00Z", "<p>one</p>");
  std::string middle = put_html(2, "2024-02-01T00:00:00Z", "<p>two</p>");
  std::string newest = put_html(3, "2024-03-01T00:00:00Z", "<p>three</p>");
  // Newest of all, but in another account, so the batch for acc-1 must pass it over.
  std::string theirs = put_html(1, "2024-04-01T00:00:00Z", "<p>four</p>", "acc-2");

  EXPECT_EQ(store.heal_body_text_batch("acc-1", 0), 0);
  EXPECT_EQ(store.heal_body_text_batch("acc-1", -1), 0);
  // With a limit of 2, March and February are filled and January waits for a later batch.
  EXPECT_EQ(store.heal_body_text_batch("acc-1", 2), 2);
  EXPECT_EQ(body_of(oldest), "");
  EXPECT_EQ(body_of(middle), "two");
  EXPECT_EQ(body_of(newest), "three");
  EXPECT_EQ(body_of(theirs), "");
  // An empty account covers all accounts. Two messages are still unfilled, "one" and "four", so
  // the result is 2 although the limit is 25.
  EXPECT_EQ(store.heal_body_text_batch("", 25), 2);
  EXPECT_EQ(body_of(oldest), "one");
  EXPECT_EQ(body_of(theirs), "four");
  EXPECT_EQ(store.heal_body_text_batch("", 25), 0);
}

}  // namespace
}  // namespace orvane
