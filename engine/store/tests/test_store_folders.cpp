/*
 * Checks the folder rows of a Store: upserting, listing, wiping, renaming and deleting them, and
 * what each does to the messages inside. SetUp adds account acc-1 first, because upsert_folder
 * refuses a folder of an unknown account. The tests lay down folders with add_folder and messages
 * with add_message, run the store operation, and compare the outcome through paths(),
 * message_folders() and count(). Messages go in by raw SQL, so some tests call
 * refresh_folder_counts to bring the folder totals in line before the operation under test.
 */
#include <gtest/gtest.h>

#include <map>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

class FoldersTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    Account a;
    a.id = "acc-1";
    a.email = "me@example.org";
    ASSERT_TRUE(store.add_account(a, err)) << err;
  }

  bool add_folder(const std::string& path, const std::string& special_use = "") {
    Folder f;
    f.account_id = "acc-1";
    f.path = path;
    f.special_use = special_use;
    return store.upsert_folder(f);
  }

  // Gives each message exactly one row in attachments, msg_fts and message_participants, so after
  // a delete the count in each of those tables should equal the number of messages left. The
  // msg_fts row takes the rowid of its message. Values are spliced into the SQL as they stand and
  // must not contain a single quote. A failed assertion here leaves only this helper; the calling
  // test runs on.
  void add_message(const std::string& id, const std::string& folder, int uid, bool seen = false,
                   const std::string& origin = "server") {
    std::string err;
    ASSERT_TRUE(store.exec(
        "INSERT INTO messages(id,account_id,folder_path,uid,seen,origin) VALUES('" + id +
            "','acc-1','" + folder + "'," + std::to_string(uid) + "," + (seen ? "1" : "0") +
            ",'" + origin + "');"
            "INSERT INTO attachments(id,message_id) VALUES('att-" +
            id + "','" + id +
            "');"
            "INSERT INTO msg_fts(rowid,message_id,subject) SELECT rowid,id,'s' FROM messages "
            "WHERE id='" +
            id +
            "';"
            "INSERT INTO message_participants(message_id,account_id,participant) VALUES('" +
            id + "','acc-1','p@x');",
        err))
        << err;
  }

  // Returns -1 when the statement gives no row, so a query that did not run cannot pass for a
  // count of zero.
  int64_t count(const std::string& sql) {
    Statement st(store.db, sql);
    return st.next_row() ? st.int64(0) : -1;
  }

  // Folder of each message id.
  std::map<std::string, std::string> message_folders() {
    std::map<std::string, std::string> out;
    Statement st(store.db, "SELECT id,folder_path FROM messages");
    while (st.next_row()) out[st.text(0)] = st.text(1);
    return out;
  }

  // Keeps the order list_folders gives, so comparing against a vector checks the order as well as
  // the set.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const Folder& f : store.list_folders("acc-1")) out.push_back(f.path);
    return out;
  }

  // Declared before store, whose path is taken from it; members are built in this order and
  // destroyed in reverse.
  TempDir dir;
  Store store{dir.file("folders.db")};
};

TEST_F(FoldersTest, UpsertKeepsIdCountsAndWatermarkOfAnExistingFolder) {
  ASSERT_TRUE(add_folder("INBOX"));
  Folder first;
  ASSERT_TRUE(store.get_folder("acc-1", "INBOX", first));
  // rfind from position 0 can match only at the start, so this is a prefix test. add_folder sets
  // no id, which means the store made this one.
  EXPECT_EQ(first.id.rfind("fld-", 0), 0u) << first.id;
  EXPECT_EQ(first.account_id, "acc-1");

  add_message("m1", "INBOX", 1);
  add_message("m2", "INBOX", 2, true);
  // The last two flags differ so that swapping them in storage would show in the checks below.
  ASSERT_TRUE(store.set_folder_watermark("acc-1", "INBOX", 50, 40, 9000, true, false));

  Folder again;
  // The id and the unread count of 99 must both be ignored by the upsert, while special_use,
  // uidvalidity and highest_uid must be taken over.
  again.id = "fld-other";
  again.account_id = "acc-1";
  again.path = "INBOX";
  again.special_use = "\\Inbox";
  again.uidvalidity = 7;
  again.highest_uid = 2;
  again.unread = 99;
  ASSERT_TRUE(store.upsert_folder(again));

  Folder got;
  ASSERT_TRUE(store.get_folder("acc-1", "INBOX", got));
  EXPECT_EQ(got.id, first.id);
  EXPECT_EQ(got.special_use, "\\Inbox");
  EXPECT_EQ(got.uidvalidity, 7);
  EXPECT_EQ(got.highest_uid, 2);
  EXPECT_EQ(got.total, 2);  // recounted from the messages, not taken from the record
  // m1 is unseen and m2 is seen, which makes one unread.
  EXPECT_EQ(got.unread, 1);
  EXPECT_EQ(got.wm_uidnext, 50);
  EXPECT_EQ(got.wm_exists, 40);
  EXPECT_EQ(got.wm_modseq, 9000);
  EXPECT_TRUE(got.wm_condstore);
  EXPECT_FALSE(got.wm_qresync);
  EXPECT_TRUE(got.wm_valid);

  ASSERT_TRUE(store.set_folder_uidvalidity("acc-1", "INBOX", 8, 0));
  ASSERT_TRUE(store.get_folder("acc-1", "INBOX", got));
  EXPECT_EQ(got.uidvalidity, 8);
  EXPECT_EQ(got.highest_uid, 0);
  EXPECT_TRUE(store.set_folder_uidvalidity("acc-1", "Nowhere", 1, 1));  // no row: still true
}

// The refusal must also leave no row behind, hence the listing after it.
TEST_F(FoldersTest, UpsertForAnUnknownAccountIsRefused) {
  Folder f;
  f.account_id = "acc-none";
  f.path = "INBOX";
  EXPECT_FALSE(store.upsert_folder(f));
  EXPECT_TRUE(store.list_folders("acc-none").empty());
}

TEST_F(FoldersTest, ListIsInByteOrderOfPath) {
  for (const char* p : {"b", "\xE4\xB8\xAD", "B", "a", "INBOX"}) ASSERT_TRUE(add_folder(p));
  EXPECT_EQ(paths(), (std::vector<std::string>{"B", "INBOX", "a", "b", "\xE4\xB8\xAD"}));
  Folder f;
  // Lookup is case-sensitive, so inbox does not find INBOX.
  EXPECT_FALSE(store.get_folder("acc-1", "inbox", f));
}

// delete_folder takes the folder row alone; delete_folder_with_messages is the call that also
// removes the contents.
TEST_F(FoldersTest, DeleteFolderReportsWhetherARowWent) {
  ASSERT_TRUE(add_folder("Old"));
  add_message("m1", "Old", 1);
  EXPECT_TRUE(store.delete_folder("acc-1", "Old"));
  EXPECT_FALSE(store.delete_folder("acc-1", "Old"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);  // messages stay
}

TEST_F(FoldersTest, WipeRemovesOnlyThatFoldersMessagesWithTheirRows) {
  ASSERT_TRUE(add_folder("A"));
  ASSERT_TRUE(add_folder("B"));
  add_message("a1", "A", 1);
  add_message("a2", "A", 2);
  add_message("b1", "B", 1);
  // Fills in the counts of A first, so the zeros checked later must come from the wipe.
  store.refresh_folder_counts("acc-1", "A");
  ASSERT_TRUE(store.wipe_folder_messages("acc-1", "A"));
  Folder a;
  ASSERT_TRUE(store.get_folder("acc-1", "A", a));
  EXPECT_EQ(a.total, 0);
  EXPECT_EQ(a.unread, 0);
  EXPECT_EQ(message_folders(), (std::map<std::string, std::string>{{"b1", "B"}}));
  // One row is left in each side table, the one belonging to b1.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_participants"), 1);
  // The wipe empties A but keeps its folder row.
  EXPECT_EQ(paths(), (std::vector<std::string>{"A", "B"}));
}

// Seven messages go in and four stay. The two with origin server go, seen or not, and filed goes
// because place_message gave it UID 9. The sign or size of a UID does not settle it: imported
// stays with 5, between the dropped 3 and 7.
TEST_F(FoldersTest, WipingServerCopiesKeepsWhatOnlyThisStoreHoldsAndDropsTheWatermark) {
  ASSERT_TRUE(add_folder("A"));
  add_message("server", "A", 7);
  add_message("other", "A", 3, /*seen=*/true);
  // Imports stay whatever their UIDs: one the server gives too, one above
  // every UID it gave.
  add_message("imported", "A", 5, false, "import");
  add_message("imported-high", "A", 1800000000, false, "import");
  add_message("sent", "A", -1700000000, false, "sent");
  add_message("moved", "A", -3, false, "moved");
  // The queue placed it under the UID the server gave it: a server copy.
  add_message("filed", "A", -5, false, "moved");
  ASSERT_TRUE(store.place_message("filed", "A", 9));
  // Sets a watermark first, so that wm_valid being false afterwards is the work of the wipe.
  ASSERT_TRUE(store.set_folder_watermark("acc-1", "A", 8, 2, 40, true, true));
  store.refresh_folder_counts("acc-1", "A");

  ASSERT_TRUE(store.wipe_folder_server_copies("acc-1", "A"));
  EXPECT_EQ(message_folders(), (std::map<std::string, std::string>{{"imported", "A"},
                                                                   {"imported-high", "A"},
                                                                   {"sent", "A"},
                                                                   {"moved", "A"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_participants"), 4);
  Folder a;
  ASSERT_TRUE(store.get_folder("acc-1", "A", a));
  EXPECT_FALSE(a.wm_valid);
  EXPECT_EQ(a.total, 4);
  // All four survivors are unseen, so unread equals total; the one seen message, other, was
  // dropped.
  EXPECT_EQ(a.unread, 4);
}

TEST_F(FoldersTest, RenameMovesTheSubtreeWithItsMessages) {
  // Both the slash and the dot count as separators, so Work/2024 and Work.Old belong to Work.
  // Workshop only shares its first letters and must stay put.
  for (const char* p : {"Work", "Work/2024", "Work.Old", "Workshop", "INBOX"})
    ASSERT_TRUE(add_folder(p));
  add_message("w", "Work", 1);
  add_message("w24", "Work/2024", 1);
  add_message("wo", "Work.Old", 1);
  add_message("ws", "Workshop", 1);
  // Stores a total of 1 on the child before the rename. Nothing recounts explicitly afterwards, so
  // the later check shows the count survived the move.
  store.refresh_folder_counts("acc-1", "Work/2024");
  Folder before;
  ASSERT_TRUE(store.get_folder("acc-1", "Work/2024", before));

  ASSERT_TRUE(store.rename_folder("acc-1", "Work", "Jobs"));
  // The dot (0x2E) sorts before the slash (0x2F), which puts Jobs.Old ahead of Jobs/2024.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"INBOX", "Jobs", "Jobs.Old", "Jobs/2024", "Workshop"}));
  EXPECT_EQ(message_folders(),
            (std::map<std::string, std::string>{
                {"w", "Jobs"}, {"w24", "Jobs/2024"}, {"wo", "Jobs.Old"}, {"ws", "Workshop"}}));
  Folder after;
  ASSERT_TRUE(store.get_folder("acc-1", "Jobs/2024", after));
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.total, 1);  // the row moved with its counts
}

TEST_F(FoldersTest, RenameIsRefusedWithNothingChangedOnAnyClash) {
  for (const char* p : {"Work", "Work/2024", "Jobs/2024", "Other"}) ASSERT_TRUE(add_folder(p));
  add_message("w", "Work", 1);
  add_message("w24", "Work/2024", 1);
  const auto folders_before = paths();
  const auto messages_before = message_folders();

  struct Case {
    const char* from;
    const char* to;
  };
  // In the last case Jobs itself is free and only a child clashes, so the whole subtree has to be
  // checked, not just the top folder.
  const Case refused[] = {
      {"Work", "Other"},     // the new path exists
      {"Work", "Work"},      // onto itself
      {"Missing", "Fresh"},  // nothing to rename
      {"Work", "Jobs"},      // Work/2024 would land on the existing Jobs/2024
  };
  // Comparing after every case also ensures that each one starts from the same untouched folders.
  for (const Case& c : refused) {
    EXPECT_FALSE(store.rename_folder("acc-1", c.from, c.to)) << c.from << " -> " << c.to;
    EXPECT_EQ(paths(), folders_before);
    EXPECT_EQ(message_folders(), messages_before);
  }
}

TEST_F(FoldersTest, DeleteWithMessagesTakesTheSubtreeButNotLookalikes) {
  // A.B and A/C lie under A by either separator; AB has none after the A and is a separate folder.
  for (const char* p : {"A", "A.B", "A/C", "AB"}) ASSERT_TRUE(add_folder(p));
  add_message("a", "A", 1);
  add_message("ab", "A.B", 1);
  add_message("ac", "A/C", 1);
  add_message("lookalike", "AB", 1);

  EXPECT_FALSE(store.delete_folder_with_messages("acc-1", "Missing"));
  // No folder is called A. with the dot, so this must fail and not be taken as a prefix that
  // matches A.B.
  EXPECT_FALSE(store.delete_folder_with_messages("acc-1", "A."));
  ASSERT_TRUE(store.delete_folder_with_messages("acc-1", "A"));
  EXPECT_EQ(paths(), (std::vector<std::string>{"AB"}));
  EXPECT_EQ(message_folders(), (std::map<std::string, std::string>{{"lookalike", "AB"}}));
  // The single row left in each table is that of lookalike, so the side rows of the whole subtree
  // went too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_participants"), 1);
}

}  // namespace
}  // namespace orvane
