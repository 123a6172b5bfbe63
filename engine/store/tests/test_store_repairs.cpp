#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/base/body_text.h"
#include "store/base/date_parse.h"
#include "store/sql.h"
#include "store/tests/message_fixture.h"

namespace orvane {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class RepairsTest : public MessageStoreTest {
 protected:
  void exec(const std::string& sql) {
    std::string err;
    ASSERT_TRUE(store.exec(sql, err)) << err << "\n" << sql;
  }
  std::string snippet_of(const std::string& id) {
    Message m;
    EXPECT_TRUE(store.get_message(id, m));
    return m.snippet;
  }
  bool exists(const std::string& id) {
    Message m;
    return store.get_message(id, m);
  }
  // A sent message as the engine stores it before the server has it.
  Message placeholder(int64_t uid, const std::string& date, const std::string& folder = "Sent") {
    Message m = message(folder, uid, date);
    m.origin = MessageOrigin::sent_by_provider;
    m.subject = "Trip";
    m.from = "Me <ME@example.org>";
    m.body_text = "";
    m.message_id = "<local" + std::to_string(uid) + "@x>";
    m.seen = true;  // the engine stores its sent copy seen
    return m;
  }
  Message server_copy(int64_t uid, const std::string& date) {
    Message m = message("Sent", uid, date);
    m.subject = "Trip";
    m.from = "me@example.org";
    m.message_id = "<server" + std::to_string(uid) + "@x>";
    m.seen = true;  // and files it seen
    return m;
  }
};

TEST_F(RepairsTest, EpochRepairFixesOnlyReadableDatesAndLogsWhatChanged) {
  std::string stale = put(message("INBOX", 1, "2024-03-01T12:00:00Z"));
  std::string zero = put(message("INBOX", 2, "Tue, 02 Apr 2024 08:00:00 +0200"));
  std::string unreadable = put(message("INBOX", 3, "whenever"));
  std::string ignored = put(message("INBOX", 4, "2024-05-01T00:00:00Z"));
  put(message("INBOX", 5, "2024-06-01T00:00:00Z"));  // already right
  exec("UPDATE messages SET date_epoch=5 WHERE id IN ('" + stale + "','" + unreadable + "','" +
       ignored + "')");
  exec("UPDATE messages SET date_epoch=0 WHERE id='" + zero + "'");
  // A row the update leaves alone is not counted as repaired.
  exec("CREATE TEMP TRIGGER keep BEFORE UPDATE ON messages WHEN OLD.id='" + ignored +
       "' BEGIN SELECT RAISE(IGNORE); END");

  CaptureStderr();
  EXPECT_EQ(store.repair_message_epochs(), 2u);
  EXPECT_EQ(GetCapturedStderr(), "[store] repaired date_epoch on 2 message(s)\n");
  EXPECT_EQ(epoch_of(stale), date_epoch_strict("2024-03-01T12:00:00Z"));
  EXPECT_EQ(epoch_of(zero), date_epoch_strict("Tue, 02 Apr 2024 08:00:00 +0200"));
  EXPECT_EQ(epoch_of(unreadable), 5);
  EXPECT_EQ(epoch_of(ignored), 5);

  exec("DROP TRIGGER keep");
  CaptureStderr();
  EXPECT_EQ(store.repair_message_epochs(), 1u);
  EXPECT_EQ(store.repair_message_epochs(), 0u);
  EXPECT_EQ(GetCapturedStderr(), "[store] repaired date_epoch on 1 message(s)\n");
}

// The passes read on a small page cache; the searches and listings after
// them need the connection's large one back.
TEST_F(RepairsTest, PassesGiveTheConnectionItsCacheBack) {
  auto cache_size = [this] {
    Statement st(store.db, "PRAGMA cache_size");
    return st.next_row() ? st.int64(0) : 0;
  };
  const int64_t before = cache_size();
  ASSERT_LT(before, -2000);  // larger than SQLite's default
  put(message("INBOX", 1));
  store.repair_message_epochs();
  EXPECT_EQ(cache_size(), before);
  store.repair_snippets();
  EXPECT_EQ(cache_size(), before);
}

TEST_F(RepairsTest, SnippetRepairRederivesFromBodiesAndLeavesBodylessRowsAlone) {
  std::string text = put(message("INBOX", 1));
  Message html_only = message("INBOX", 2);
  html_only.body_text = "";
  html_only.body_html = "<p>Hello&nbsp;there</p>";
  std::string html = put(html_only);
  Message bodyless = message("INBOX", 3);
  bodyless.body_text = "";
  bodyless.snippet = "kept as it is";
  std::string empty = put(bodyless);
  std::string right = put(message("INBOX", 4));
  exec("UPDATE messages SET snippet='stale' WHERE id IN ('" + text + "','" + html + "')");

  CaptureStderr();
  EXPECT_EQ(store.repair_snippets(), 2u);
  EXPECT_EQ(store.repair_snippets(), 0u);
  EXPECT_EQ(GetCapturedStderr(), "[store] repaired snippet on 2 message(s)\n");
  EXPECT_EQ(snippet_of(text), make_snippet("body of 1", ""));
  EXPECT_EQ(snippet_of(html), make_snippet("", html_only.body_html));
  EXPECT_EQ(snippet_of(empty), "kept as it is");
  EXPECT_EQ(snippet_of(right), make_snippet("body of 4", ""));
}

TEST_F(RepairsTest, RowByRowRepairsLookOnlyAtMessagesAddedSinceTheyWereMarkedChecked) {
  std::string checked = put(message("INBOX", 1, "2024-03-01T12:00:00Z"));
  store.mark_repairs_checked();
  // Added by another store on the file whose repairs never ran, as an
  // older release's.
  std::string added;
  std::string encoded_id;
  {
    Store older(dir.file("messages.db"));
    Message encoded = message("INBOX", 3);
    encoded.subject = "=?UTF-8?B?w6k=?=";
    ASSERT_TRUE(older.upsert_message(message("INBOX", 2, "2024-03-02T12:00:00Z"), &added));
    ASSERT_TRUE(older.upsert_message(encoded, &encoded_id));
  }
  // Both rows go wrong behind the engine's back; only the one added after
  // the mark is read again.
  exec("UPDATE messages SET date_epoch=5, snippet='stale', subject='=?x?=' WHERE id IN ('" +
       checked + "','" + added + "')");

  CaptureStderr();
  EXPECT_EQ(store.repair_message_epochs(), 1u);
  EXPECT_EQ(store.repair_snippets(), 1u);
  GetCapturedStderr();
  EXPECT_EQ(epoch_of(added), date_epoch_strict("2024-03-02T12:00:00Z"));
  EXPECT_EQ(snippet_of(added), make_snippet("body of 2", ""));
  EXPECT_EQ(epoch_of(checked), 5);
  std::vector<std::string> unchecked;
  for (const Message& m : store.messages_with_encoded_headers()) unchecked.push_back(m.id);
  EXPECT_THAT(unchecked, testing::UnorderedElementsAre(added, encoded_id));

  store.mark_repairs_checked();
  EXPECT_EQ(store.repair_message_epochs(), 0u);
  EXPECT_TRUE(store.messages_with_encoded_headers().empty());
}

// Once the repairs ran, the mark follows the messages the store adds, alone
// or in a committed transaction, so the next start reads none of them
// again; a transaction rolled back leaves the mark where it was.
TEST_F(RepairsTest, AfterTheRepairsRanTheMarkFollowsTheMessagesTheStoreAdds) {
  put(message("INBOX", 1));
  store.mark_repairs_checked();
  auto mark = [&] { return count("SELECT value FROM store_meta WHERE key='repairs_checked_rowid'"); };
  auto last_rowid = [&] { return count("SELECT MAX(rowid) FROM messages"); };

  put(message("INBOX", 2));
  EXPECT_EQ(mark(), last_rowid());
  ASSERT_TRUE(store.begin_transaction(Store::Durability::refetchable));
  put(message("INBOX", 3));
  put(message("INBOX", 4));
  ASSERT_TRUE(store.commit_transaction());
  EXPECT_EQ(mark(), last_rowid());
  const int64_t committed = mark();
  ASSERT_TRUE(store.begin_transaction());
  put(message("INBOX", 5));
  ASSERT_TRUE(store.rollback_transaction());
  EXPECT_EQ(mark(), committed);
  put(message("INBOX", 6));
  EXPECT_EQ(mark(), last_rowid());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 5);

  // Rows gone wrong behind the engine's back are not read again.
  exec("UPDATE messages SET date_epoch=5, snippet='stale', subject='=?x?='");
  EXPECT_EQ(store.repair_message_epochs(), 0u);
  EXPECT_EQ(store.repair_snippets(), 0u);
  EXPECT_TRUE(store.messages_with_encoded_headers().empty());
}

// A repair whose writes the store refused leaves the mark where it was and
// does not let it follow what the engine adds next: the rows it could not
// mend are read again at the next start, which mends them.
TEST_F(RepairsTest, ARepairThatCouldNotWriteLeavesItsRowsForTheNextStart) {
  const std::string stale = put(message("INBOX", 1, "2024-03-01T12:00:00Z"));
  exec("UPDATE messages SET date_epoch=5 WHERE id='" + stale + "'");
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF date_epoch ON messages BEGIN SELECT "
       "RAISE(ABORT, 'disk full'); END");
  const std::string mark = "SELECT COUNT(*) FROM store_meta WHERE key='repairs_checked_rowid'";
  EXPECT_EQ(store.repair_message_epochs(), 0u);
  store.mark_repairs_checked();
  put(message("INBOX", 2));
  EXPECT_EQ(count(mark), 0);
  EXPECT_EQ(epoch_of(stale), 5);

  exec("DROP TRIGGER refuse");
  Store next_start(dir.file("messages.db"));
  CaptureStderr();
  EXPECT_EQ(next_start.repair_message_epochs(), 1u);
  GetCapturedStderr();
  next_start.mark_repairs_checked();
  EXPECT_EQ(epoch_of(stale), date_epoch_strict("2024-03-01T12:00:00Z"));
  EXPECT_EQ(count(mark), 1);
  EXPECT_EQ(next_start.repair_message_epochs(), 0u);
}

// Bulk imports of earlier releases stored encoded subjects and senders as
// they came, and the mark may have passed their rows: until the repairs
// are first marked checked, the imported rows are read again whatever the
// mark says.
TEST_F(RepairsTest, EncodedHeadersOfEarlierImportsAreReadOnceMore) {
  Message imported = message("INBOX", -7);
  imported.subject = "=?ISO-8859-1?Q?R=E9union?= plan";
  imported.origin = MessageOrigin::import;
  const std::string id = put(imported);
  Message synced = message("INBOX", 3);
  synced.subject = "=?x?= stays";
  put(synced);
  ASSERT_TRUE(store.add_import_item("imp-1", "message", id));
  exec("INSERT INTO store_meta(key,value) VALUES('repairs_checked_rowid','999') ON CONFLICT(key) "
       "DO UPDATE SET value='999'");
  std::vector<std::string> found;
  for (const Message& m : store.messages_with_encoded_headers()) found.push_back(m.id);
  EXPECT_EQ(found, std::vector<std::string>{id});
  store.mark_repairs_checked();
  EXPECT_TRUE(store.messages_with_encoded_headers().empty());
}

TEST_F(RepairsTest, OneServerCopyReplacesOnlyTheOlderOfTwoPlaceholders) {
  std::string older = put(placeholder(-2, "2024-05-01T10:00:00Z"));
  std::string newer = put(placeholder(-1, "2024-05-01T10:05:00Z"));
  put(server_copy(7, "2024-05-01T10:01:00Z"));
  ASSERT_EQ(counts("Sent"), std::make_pair(int64_t{3}, int64_t{0}));

  EXPECT_EQ(store.repair_sent_placeholders(), 1u);
  EXPECT_FALSE(exists(older));
  EXPECT_TRUE(exists(newer));
  EXPECT_EQ(counts("Sent"), std::make_pair(int64_t{2}, int64_t{0}));
}

TEST_F(RepairsTest, EachPlaceholderTakesTheBestUnusedCopy) {
  // The oldest placeholder goes first and takes the copy with its
  // Message-ID, though another comes earlier and is nearer; that one is
  // left for the second placeholder, which no other copy would match.
  std::string first = put(placeholder(-2, "2024-05-01T10:00:00Z"));
  std::string second = put(placeholder(-1, "2024-05-01T10:30:00Z"));
  put(server_copy(8, "2024-05-01T10:31:00Z"));
  Message same_id = server_copy(7, "2024-05-01T12:45:00Z");
  same_id.message_id = "<local-2@x>";
  put(same_id);
  put(server_copy(9, "2024-05-01T13:00:00Z"));  // too far for differing ids
  EXPECT_EQ(store.repair_sent_placeholders(), 2u);
  EXPECT_FALSE(exists(first));
  EXPECT_FALSE(exists(second));
  EXPECT_EQ(counts("Sent"), std::make_pair(int64_t{3}, int64_t{0}));
}

// Two sends of one subject seconds apart, and only the first's copy is on
// the server: it goes to the first's placeholder by its Message-ID, and
// the second's stays. A copy of a message the store holds elsewhere under
// the same Message-ID is that message, no copy of a send. The placeholder
// a copy replaces hands it its tags and the agent it was sent for.
TEST_F(RepairsTest, CopiesGoToTheirOwnPlaceholdersAndTakeOverTagsAndAgent) {
  Message ann = placeholder(-2, "2024-05-01T10:00:00Z");
  ann.origin_agent = "helper";
  const std::string ann_id = put(ann);
  ASSERT_TRUE(store.set_message_tags(ann_id, {"trip"}, {}));
  const std::string bob_id = put(placeholder(-1, "2024-05-01T10:00:02Z"));
  Message copy = server_copy(7, "2024-05-01T10:00:00Z");
  copy.message_id = ann.message_id;
  const std::string copy_id = put(copy);
  Message carol = server_copy(8, "2024-05-01T10:00:02Z");
  carol.message_id = "<carol@x>";
  put(carol);
  Message carol_inbox = message("INBOX", 3);
  carol_inbox.message_id = "<carol@x>";
  put(carol_inbox);

  EXPECT_EQ(store.repair_sent_placeholders(), 1u);
  EXPECT_FALSE(exists(ann_id));
  EXPECT_TRUE(exists(bob_id));
  EXPECT_EQ(store.tags_of(copy_id), std::vector<std::string>{"trip"});
  EXPECT_TRUE(store.tags_of(ann_id).empty());
  Message taken;
  ASSERT_TRUE(store.get_message(copy_id, taken));
  EXPECT_EQ(taken.origin_agent, "helper");
}

TEST_F(RepairsTest, PlaceholdersThatAreNotTheAccountsSentMailStay) {
  add_folder("Archive", "");
  add_folder("Gesendet", "\\\\sent");
  Message foreign = placeholder(-1, "2024-05-01T10:00:00Z");
  foreign.from = "someone@else.org";
  std::string not_mine = put(foreign);
  std::string elsewhere = put(placeholder(-2, "2024-05-01T10:00:00Z", "Archive"));
  Message with_body = placeholder(-3, "2024-05-01T10:00:00Z");
  with_body.body_text = "kept";
  std::string has_body = put(with_body);
  // The user's own sent mail brought in by an import stands for no copy.
  Message imported = placeholder(-5, "2024-05-01T10:00:00Z");
  imported.origin = MessageOrigin::import;
  std::string import = put(imported);
  for (int64_t uid = 7; uid <= 10; ++uid) put(server_copy(uid, "2024-05-01T10:00:00Z"));
  Message archived = server_copy(11, "2024-05-01T10:00:00Z");
  archived.folder_path = "Archive";
  put(archived);

  EXPECT_EQ(store.repair_sent_placeholders(), 0u);
  for (const std::string& id : {not_mine, elsewhere, has_body, import}) EXPECT_TRUE(exists(id));

  // A folder marked Sent by its special use counts as well as the
  // account's configured one.
  std::string gesendet = put(placeholder(-4, "2024-05-01T10:00:00Z", "Gesendet"));
  EXPECT_EQ(store.repair_sent_placeholders(), 1u);
  EXPECT_FALSE(exists(gesendet));
}

TEST_F(RepairsTest, TheConfiguredSentFolderCountsWithoutASpecialUse) {
  std::string err;
  Account a;
  a.id = "acc-2";
  a.email = "Two@Example.org";
  a.sent_folder = "Gesendete Objekte";
  ASSERT_TRUE(store.add_account(a, err)) << err;
  Folder f;
  f.account_id = "acc-2";
  f.path = "Gesendete Objekte";
  ASSERT_TRUE(store.upsert_folder(f));
  Message p = placeholder(-1, "2024-05-01T10:00:00Z", "Gesendete Objekte");
  p.account_id = "acc-2";
  p.from = "two@example.org";
  ASSERT_TRUE(store.upsert_message(p));
  Message copy = server_copy(3, "2024-05-01T10:00:00Z");
  copy.account_id = "acc-2";
  copy.folder_path = "Gesendete Objekte";
  copy.from = "<TWO@example.org>";
  ASSERT_TRUE(store.upsert_message(copy));

  EXPECT_EQ(store.repair_sent_placeholders(), 1u);
  Message gone;
  EXPECT_FALSE(store.get_message_by_uid("acc-2", "Gesendete Objekte", -1, gone));
}

TEST_F(RepairsTest, OrphanRowsLoseEmptyLeftoversAndGetTheirFolderBack) {
  // A local leftover with an attachment row, alone in a vanished folder.
  Message leftover = message("Gone", -3);
  leftover.body_text = "";
  std::string gone = put(leftover);
  ASSERT_TRUE(store.add_attachment_full(gone, "a.txt", "text/plain", 1, "", false, ""));
  // Two server rows and an empty local one in another vanished folder.
  put(message("Lost", 5));
  Message unread = message("Lost", 6);
  put(unread);
  Message seen = message("Lost", 7);
  seen.seen = true;
  put(seen);
  Message empty_local = message("Lost", -1);
  empty_local.body_text = "";
  std::string lost_empty = put(empty_local);
  // A local row with content, and an import even without any: the user's
  // mail, never a leftover.
  Message local_text = message("Drafts", -2);
  std::string kept = put(local_text);
  Message bare_import = message("Drafts", -3);
  bare_import.body_text = "";
  bare_import.origin = MessageOrigin::import;
  std::string kept_import = put(bare_import);

  EXPECT_EQ(store.reconcile_orphan_rows(), 4);  // two deleted, two folders back
  EXPECT_FALSE(exists(gone));
  EXPECT_FALSE(exists(lost_empty));
  EXPECT_TRUE(exists(kept));
  EXPECT_TRUE(exists(kept_import));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
  Folder f;
  EXPECT_FALSE(store.get_folder("acc-1", "Gone", f));
  EXPECT_EQ(counts("Lost"), std::make_pair(int64_t{3}, int64_t{2}));
  EXPECT_EQ(counts("Drafts"), std::make_pair(int64_t{2}, int64_t{2}));
  EXPECT_EQ(store.reconcile_orphan_rows(), 0);
}

}  // namespace
}  // namespace orvane
