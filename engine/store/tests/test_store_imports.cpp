/*
 * Checks the import records of a Store: sessions, which are created once and then change only in
 * state and counts, and items, which record what a session has taken in. An item is identified by
 * session, kind and reference together. The items test creates no sessions, and add_import_item
 * accepts its ids all the same.
 */
#include <gtest/gtest.h>

#include "store/base/clock.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

class ImportsTest : public testing::Test {
 protected:
  TempDir dir;
  Store store{dir.file("imports.db")};
};

TEST_F(ImportsTest, SessionsAreCreatedOnceAndUpdateOnlyStateAndCounts) {
  ImportSession s;
  s.id = "imp-1";
  s.account_id = "acc-1";
  s.account_created = true;
  int64_t before = now_epoch();
  ASSERT_TRUE(store.create_import_session(s));
  EXPECT_FALSE(store.create_import_session(s));

  ImportSession got;
  ASSERT_TRUE(store.get_import_session("imp-1", got));
  // The test set neither state nor created_at: a new session starts as active and is stamped with
  // the current time.
  EXPECT_EQ(got.state, "active");
  EXPECT_TRUE(got.account_created);
  EXPECT_GE(got.created_at, before);
  int64_t created_at = got.created_at;

  ImportSession change = got;
  // These first three changes must be dropped by the update; the state and the four counts must be
  // kept.
  change.account_id = "acc-other";
  change.account_created = false;
  change.created_at = 5;
  change.state = "finished";
  change.folders_declared = 3;
  change.messages_accepted = 40;
  change.messages_skipped = 2;
  change.drafts_imported = 1;
  ASSERT_TRUE(store.update_import_session(change));
  ASSERT_TRUE(store.get_import_session("imp-1", got));
  EXPECT_EQ(got.account_id, "acc-1");
  EXPECT_TRUE(got.account_created);
  EXPECT_EQ(got.created_at, created_at);
  EXPECT_EQ(got.state, "finished");
  EXPECT_EQ(got.folders_declared, 3);
  EXPECT_EQ(got.messages_accepted, 40);
  EXPECT_EQ(got.messages_skipped, 2);
  EXPECT_EQ(got.drafts_imported, 1);

  change.id = "imp-never";
  // True does not mean a row was found: an update for an unknown id succeeds, and the lookup after
  // it shows that no row was created.
  EXPECT_TRUE(store.update_import_session(change));
  ImportSession untouched;
  untouched.id = "kept";
  EXPECT_FALSE(store.get_import_session("imp-never", untouched));
  EXPECT_EQ(untouched.id, "kept");
}

TEST_F(ImportsTest, ItemsAreKeptOncePerTripleAndListedInByteOrder) {
  // The second a also returns true but adds nothing, so three references are listed. B is 0x42, a
  // is 0x61 and 中 starts with 0xE4, which gives their order.
  for (const char* ref : {"a", "B", "中", "a"}) {
    EXPECT_TRUE(store.add_import_item("imp-1", "message", ref)) << ref;
  }
  ASSERT_TRUE(store.add_import_item("imp-1", "draft", "z"));
  ASSERT_TRUE(store.add_import_item("imp-2", "message", "c"));

  EXPECT_EQ(store.import_items("imp-1", "message"), (std::vector<std::string>{"B", "a", "中"}));
  EXPECT_TRUE(store.has_import_item("imp-1", "message", "a"));
  // z was stored for imp-1 as a draft. This lookup differs in kind and the next one in session,
  // and either is enough to miss.
  EXPECT_FALSE(store.has_import_item("imp-1", "message", "z"));
  EXPECT_FALSE(store.has_import_item("imp-2", "draft", "z"));
  EXPECT_TRUE(store.import_items("imp-3", "message").empty());
}

}  // namespace
}  // namespace orvane
