/*
 * Checks message tags from edit to listing. An edit normalises its tags, applies removals and then
 * additions, and takes effect whole or not at all. The account-wide count and the paged listing
 * leave out deleted messages and other accounts, though tags_of still reads a deleted message's
 * rows. Paging hands the date and id of the last message back as the cursor for the next call.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "store/tests/message_fixture.h"

namespace orvane {
namespace {

class TagsTest : public MessageStoreTest {};

using Tags = std::vector<std::string>;

TEST_F(TagsTest, EditsNormaliseAndApplyRemovalsBeforeAdditions) {
  std::string id = put(message("INBOX", 1));
  // The first and third entries both trim to "Work" and merge, "work" stays apart because case
  // counts, and the blank entries are dropped.
  ASSERT_TRUE(store.set_message_tags(id, {"  Work\t", "work", "Work", " ", ""}, {}));
  EXPECT_EQ(store.tags_of(id), (Tags{"Work", "work"}));

  // "both" is in the two lists and ends up present, because removals run first; removing the
  // unknown "absent" is no error.
  ASSERT_TRUE(store.set_message_tags(id, {"both"}, {"both", "absent", "work"}));
  EXPECT_EQ(store.tags_of(id), (Tags{"Work", "both"}));

  // 70 characters are cut to 64 rather than refused.
  ASSERT_TRUE(store.set_message_tags(id, {std::string(70, 'x')}, {}));
  EXPECT_EQ(store.tags_of(id), (Tags{"Work", "both", std::string(64, 'x')}));
  EXPECT_TRUE(store.tags_of("msg-none").empty());
}

TEST_F(TagsTest, FailedEditChangesNothingAndReportsFalse) {
  std::string id = put(message("INBOX", 1));
  ASSERT_TRUE(store.set_message_tags(id, {"keep"}, {}));
  std::string err;
  // The trigger lets an edit fail partway, after other changes of the same call may already have
  // been made.
  ASSERT_TRUE(
      store.exec("CREATE TRIGGER no_bad BEFORE INSERT ON message_tags WHEN NEW.tag='bad' "
                 "BEGIN SELECT RAISE(ABORT,'refused'); END",
                 err))
      << err;
  EXPECT_FALSE(store.set_message_tags(id, {"fine", "bad"}, {"keep"}));
  EXPECT_EQ(store.tags_of(id), (Tags{"keep"}));
}

TEST_F(TagsTest, TagsMapHasEntriesOnlyForTaggedIds) {
  std::string a = put(message("INBOX", 1));
  std::string b = put(message("INBOX", 2));
  ASSERT_TRUE(store.set_message_tags(a, {"z", "a"}, {}));
  EXPECT_TRUE(store.tags_map({}).empty());
  // b exists without tags and "msg-none" doesn't exist; neither gets an entry.
  auto map = store.tags_map({a, b, "msg-none"});
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map[a], (Tags{"a", "z"}));
}

TEST_F(TagsTest, CountsAndPagesSeeOnlyLiveMessagesOfTheAccount) {
  std::string err;
  Account other;
  other.id = "acc-2";
  other.email = "other@example.org";
  ASSERT_TRUE(store.add_account(other, err)) << err;
  Message foreign = message("INBOX", 1);
  // Same folder and uid as a message of acc-1 below, so only the account tells them apart.
  foreign.account_id = "acc-2";
  ASSERT_TRUE(store.upsert_message(foreign));
  Message got;
  ASSERT_TRUE(store.get_message_by_uid("acc-2", "INBOX", 1, got));
  ASSERT_TRUE(store.set_message_tags(got.id, {"todo", "todo2"}, {}));

  std::vector<std::string> tagged;  // newest first, ties on the date by id
  for (int i = 1; i <= 7; ++i) {
    std::string id =
        put(message("INBOX", i, i <= 4 ? "2024-01-01T00:00:00Z" : "2024-02-01T00:00:00Z"));
    ASSERT_TRUE(store.set_message_tags(id, {"todo"}, {}));
    if (i <= 2) {
      ASSERT_TRUE(store.set_message_tags(id, {"alpha", "beta"}, {}));
    }
    tagged.push_back(id);
  }
  // Drops the seventh message, leaving two from February and four from January.
  std::string gone = tagged.back();
  ASSERT_TRUE(store.delete_message_local(gone));
  tagged.pop_back();
  std::sort(tagged.begin(), tagged.end(), [&](const std::string& x, const std::string& y) {
    return std::make_pair(epoch_of(x), x) > std::make_pair(epoch_of(y), y);
  });

  EXPECT_EQ(store.list_tags("acc-1"),
            (std::vector<std::pair<std::string, int64_t>>{{"todo", 6}, {"alpha", 2}, {"beta", 2}}));
  EXPECT_EQ(store.tags_of(gone), (Tags{"todo"}));  // the row stays behind

  std::vector<std::string> paged;
  // Epoch 0 with an empty id starts at the newest message.
  int64_t before_epoch = 0;
  std::string before_id;
  while (true) {
    int64_t total = -1;
    std::vector<Message> page =
        store.list_message_heads_by_tag("acc-1", "todo", before_epoch, before_id, 4, &total);
    // The total covers the whole tag, not what remains after the cursor.
    EXPECT_EQ(total, 6);
    for (const Message& m : page) paged.push_back(m.id);
    // Six messages give pages of 4 and 2. The first ends on a January message, so the id in the
    // cursor must split the tie without skipping or repeating one.
    if (page.size() < 4) break;
    before_id = page.back().id;
    before_epoch = epoch_of(before_id);
  }
  EXPECT_EQ(paged, tagged);
  int64_t total = -1;
  // The listing takes the tag as given: the leading blank isn't trimmed and matches nothing.
  EXPECT_TRUE(store.list_message_heads_by_tag("acc-1", " todo", 0, "", 10, &total).empty());
  EXPECT_EQ(total, 0);
}

}  // namespace
}  // namespace orvane
