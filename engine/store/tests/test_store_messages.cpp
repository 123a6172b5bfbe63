/*
 * Checks the calls that write messages: upserts, flag changes, moves, deletes, UID placement and
 * header rewrites, alone and inside transactions. A message is spread over its own row, a
 * full-text row, participant rows and the counts in its folder's row, so the tests look at several
 * of these after a write to see that they still agree. Failures are forced with SQL triggers that
 * abort one part of a write, after which the earlier state must be found intact. Most steps build
 * on rows left by the steps before them, so their order within a test matters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "store/base/body_text.h"
#include "store/base/clock.h"
#include "store/base/date_parse.h"
#include "store/tests/message_fixture.h"

namespace orvane {
namespace {

class StoreMessagesTest : public MessageStoreTest {
 protected:
  // Gives -1 when no row has the id, which can't be mistaken for a stored time.
  int64_t landed_at_of(const std::string& id) {
    Statement st(store.db, "SELECT landed_at FROM messages WHERE id=?");
    st.bind_all(id);
    return st.next_row() ? st.int64(0) : -1;
  }
  // Full-text rows of the message that match the query, under its rowid.
  int64_t fts_hits(const std::string& id, const std::string& match) {
    // The join asks for both the same rowid and the same message id, so a full-text row left under
    // a wrong rowid counts as missing. If the query yields no row the result is -1, which fails a
    // check for 0 as well as one for 1.
    Statement st(store.db,
                 "SELECT COUNT(*) FROM msg_fts f JOIN messages m ON m.rowid=f.rowid WHERE "
                 "m.id=? AND f.message_id=m.id AND msg_fts MATCH ?");
    st.bind_all(id, match);
    return st.next_row() ? st.int64(0) : -1;
  }
  // The folder's counts as the folder row holds them and as a recount gives.
  void expect_counts_exact(const std::string& path) {
    // SUM over no rows is NULL in SQL, so COALESCE makes an empty folder recount as 0 unseen. The
    // term seen=0 is 1 for an unseen row and 0 otherwise.
    Statement st(store.db,
                 "SELECT COUNT(*), COALESCE(SUM(seen=0),0) FROM messages WHERE "
                 "account_id='acc-1' AND folder_path=?");
    st.bind_all(path);
    ASSERT_TRUE(st.next_row());
    // The pair is the total first, then the unseen.
    EXPECT_EQ(counts(path), std::make_pair(st.int64(0), st.int64(1))) << path;
  }
};

TEST_F(StoreMessagesTest, SecondUpsertOfAKeyRewritesContentButKeepsIdAndLandingTime) {
  // The clock is read before and after the write, so the landing time can be checked as a range
  // without a fixed clock.
  int64_t before = now_epoch();
  Message m = message("INBOX", 7);
  m.subject = "first words";
  std::string id = put(m);
  // rfind with start 0 can match at the very beginning only, so this checks that the generated id
  // starts with msg-.
  ASSERT_EQ(id.rfind("msg-", 0), 0u) << id;
  int64_t landed = landed_at_of(id);
  EXPECT_GE(landed, before);
  EXPECT_LE(landed, now_epoch());

  Message again = message("INBOX", 7);
  again.id = "msg-fresh";  // an id no row has: the row's own id wins
  again.subject = "second words";
  // A landing time offered with a rewrite is ignored; the row keeps the one from its insert.
  again.landed_at = 5;
  again.flagged = true;
  ASSERT_TRUE(store.upsert_message(again));

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  Message got;
  ASSERT_TRUE(store.get_message(id, got));
  EXPECT_EQ(got.subject, "second words");
  EXPECT_TRUE(got.flagged);
  EXPECT_EQ(landed_at_of(id), landed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 1);
  // The new subject must be searchable and the old one gone, which shows that the full-text row
  // was replaced and not added to.
  EXPECT_EQ(fts_hits(id, "second"), 1);
  EXPECT_EQ(fts_hits(id, "first"), 0);
  EXPECT_EQ(counts("INBOX"), std::make_pair(int64_t{1}, int64_t{1}));
}

TEST_F(StoreMessagesTest, GivenIdAndLandingTimeAreStoredOnInsert) {
  Message m = message("INBOX", 1);
  m.id = "msg-mine";
  // Unlike on a rewrite, a landing time and an id that come with a new row are taken as they are.
  m.landed_at = 1700000000;
  EXPECT_EQ(put(m), "msg-mine");
  EXPECT_EQ(landed_at_of("msg-mine"), 1700000000);
}

TEST_F(StoreMessagesTest, EmptySnippetIsDerivedAndAGivenOneKeptVerbatim) {
  Message derived = message("INBOX", 1);
  // With the plain text empty, the snippet has to come from the HTML body.
  derived.body_text = "";
  derived.body_html = "<p>Hello &amp; welcome</p>";
  Message kept = message("INBOX", 2);
  kept.snippet = "  exactly this  ";
  Message got;
  ASSERT_TRUE(store.get_message(put(derived), got));
  EXPECT_EQ(got.snippet, make_snippet("", derived.body_html));
  // Guards the comparison above, which two empty strings would also pass.
  EXPECT_FALSE(got.snippet.empty());
  ASSERT_TRUE(store.get_message(put(kept), got));
  EXPECT_EQ(got.snippet, "  exactly this  ");
}

TEST_F(StoreMessagesTest, DateEpochComesFromTheTextAndAnUnreadableDateKeepsTheStoredOne) {
  Message m = message("INBOX", 1, "2024-03-01T12:00:00Z");
  std::string id = put(m);
  EXPECT_EQ(epoch_of(id), date_epoch_strict("2024-03-01T12:00:00Z"));

  // A rewrite whose date can't be read leaves the message where it was.
  m.date_iso = "not a date";
  ASSERT_TRUE(store.upsert_message(m));
  EXPECT_EQ(epoch_of(id), date_epoch_strict("2024-03-01T12:00:00Z"));
  Message got;
  ASSERT_TRUE(store.get_message(id, got));
  // The date text is stored as given even when it can't be read; only the epoch used for sorting
  // stays behind.
  EXPECT_EQ(got.date_iso, "not a date");

  m.date_iso = "Tue, 02 Apr 2024 08:00:00 +0200";
  ASSERT_TRUE(store.upsert_message(m));
  EXPECT_EQ(epoch_of(id), date_epoch_strict("Tue, 02 Apr 2024 08:00:00 +0200"));

  // A new row with an unreadable date lands at the time of writing.
  int64_t before = now_epoch();
  std::string fresh = put(message("INBOX", 2, "garbage"));
  EXPECT_GE(epoch_of(fresh), before);
  EXPECT_LE(epoch_of(fresh), now_epoch());
}

TEST_F(StoreMessagesTest, RecordNamingAnotherRowsIdIsRefusedWithNothingChanged) {
  std::string a = put(message("INBOX", 1));
  std::string b = put(message("INBOX", 2));

  // Key and id point at two different rows, so accepting this record would mix them up.
  Message onto_a = message("INBOX", 1);  // a's key with b's id
  onto_a.id = b;
  onto_a.subject = "hijack";
  EXPECT_FALSE(store.upsert_message(onto_a));

  Message new_key = message("INBOX", 3);  // a new key with b's id
  new_key.id = b;
  new_key.subject = "hijack";
  EXPECT_FALSE(store.upsert_message(new_key));

  Message got;
  ASSERT_TRUE(store.get_message(a, got));
  EXPECT_EQ(got.subject, "subject 1");
  ASSERT_TRUE(store.get_message(b, got));
  EXPECT_EQ(got.subject, "subject 2");
  // The UID shows that b was not moved to the new key 3 either.
  EXPECT_EQ(got.uid, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 2);
  EXPECT_EQ(counts("INBOX"), std::make_pair(int64_t{2}, int64_t{2}));
}

// A Sent folder's mail shows the flags the server holds, as any folder's
// does: another client may mark a sent message unread there, and so may
// the user here, whose change the server then takes.
TEST_F(StoreMessagesTest, SentFolderKeepsTheFlagsEveryPathGives) {
  std::string sent = put(message("Sent", 1));
  Message got;
  ASSERT_TRUE(store.get_message(sent, got));
  EXPECT_FALSE(got.seen);

  // The flags go in the order seen, flagged, answered, deleted, draft.
  ASSERT_TRUE(store.set_flags(sent, true, true, false, false, false));
  ASSERT_TRUE(store.get_message(sent, got));
  EXPECT_TRUE(got.seen);
  EXPECT_TRUE(got.flagged);
  ASSERT_TRUE(store.set_flags(sent, false, true, false, false, false));
  ASSERT_TRUE(store.get_message(sent, got));
  EXPECT_FALSE(got.seen);

  // The move must not mark the message as seen just because its target is Sent.
  std::string inbox = put(message("INBOX", 9));
  ASSERT_TRUE(store.move_message_local(inbox, "Sent"));
  ASSERT_TRUE(store.get_message(inbox, got));
  EXPECT_FALSE(got.seen);
  EXPECT_EQ(counts("Sent"), std::make_pair(int64_t{2}, int64_t{2}));
}

TEST_F(StoreMessagesTest, FolderCountsFollowEveryChange) {
  add_folder("Archive", "");
  // INBOX starts with 3 messages, 2 of them unseen, and Archive with 1 unseen.
  std::string a = put(message("INBOX", 1));
  std::string b = put(message("INBOX", 2));
  Message seen = message("INBOX", 3);
  seen.seen = true;
  std::string c = put(seen);
  std::string d = put(message("Archive", 1));

  // Each step, then the recount both folders must agree with.
  const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
      {"upsert marks seen",
       [&] {
         Message m = message("INBOX", 1);
         m.seen = true;
         return store.upsert_message(m);
       }},
      {"upsert marks unseen", [&] { return store.upsert_message(message("INBOX", 3)); }},
      {"flag seen", [&] { return store.set_flags(b, true, false, false, false, false); }},
      {"flag unseen", [&] { return store.set_flags(a, false, false, false, false, false); }},
      {"move", [&] { return store.move_message_local(c, "Archive"); }},
      {"move with clash", [&] { return store.move_message_local(a, "Archive"); }},
      {"delete", [&] { return store.delete_message_local(b); }},
      {"delete fully", [&] { return store.delete_message_fully(d); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(step());
    expect_counts_exact("INBOX");
    expect_counts_exact("Archive");
  }
  EXPECT_EQ(counts("INBOX"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(counts("Archive"), std::make_pair(int64_t{2}, int64_t{2}));
}

TEST_F(StoreMessagesTest, WriteWhoseCountUpdateFailsIsUndone) {
  std::string id = put(message("INBOX", 1));
  std::string err;
  // The first message is stored before the trigger exists. From then on any update of a folder row
  // aborts, so a write that has to change the counts can't complete.
  ASSERT_TRUE(store.exec(
      "CREATE TRIGGER frozen BEFORE UPDATE ON folders BEGIN SELECT RAISE(ABORT,'frozen'); END",
      err))
      << err;
  EXPECT_FALSE(store.upsert_message(message("INBOX", 2)));
  EXPECT_FALSE(store.set_flags(id, true, false, false, false, false));
  EXPECT_FALSE(store.delete_message_local(id));
  Message got;
  ASSERT_TRUE(store.get_message(id, got));
  EXPECT_FALSE(got.seen);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 1);
  // The stored message has two participant rows; more would be left over from the refused upsert,
  // fewer would be lost to the refused delete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_participants"), 2);
}

// Inside a transaction the writes of a message join it: one refused
// before it changed anything leaves the others to commit, and one that
// fails part-way makes the commit undo the whole transaction, so neither
// leaves half a message behind.
TEST_F(StoreMessagesTest, InsideATransactionAMessageFailingPartWayFailsTheCommit) {
  const std::string kept = put(message("INBOX", 1));
  add_folder("Frozen", "");
  std::string err;
  // The trigger is limited to the folder Frozen, so writes to INBOX in the same transaction still
  // succeed.
  ASSERT_TRUE(store.exec("CREATE TRIGGER frozen BEFORE UPDATE ON folders WHEN NEW.path='Frozen' "
                         "BEGIN SELECT RAISE(ABORT,'frozen'); END",
                         err))
      << err;
  for (bool part_way : {false, true}) {
    SCOPED_TRACE(part_way ? "failing part-way" : "refused before writing");
    ASSERT_TRUE(store.begin_transaction(Store::Durability::refetchable));
    // The good write comes first, so the commit decides its fate: UID 2 is kept in the first
    // round, UID 3 is undone in the second.
    ASSERT_TRUE(store.upsert_message(message("INBOX", part_way ? 3 : 2)));
    Message refused = part_way ? message("Frozen", 1) : message("INBOX", 9);
    if (!part_way) refused.id = kept;  // the id of another row
    EXPECT_FALSE(store.upsert_message(refused));
    EXPECT_EQ(store.commit_transaction(), !part_way);
  }
  // UID 1 from the start and UID 2 from the first round remain, with two participant rows each,
  // hence the 4 below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder_path='INBOX' AND uid IN (1,2)"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_participants"), 4);
  expect_counts_exact("INBOX");
  expect_counts_exact("Frozen");
}

TEST_F(StoreMessagesTest, SetFlagsWritesAllFiveAndAcceptsAnUnknownId) {
  std::string id = put(message("INBOX", 1));
  // Neighbouring flags get opposite values, so two of them swapped in the call or in the row would
  // show.
  ASSERT_TRUE(store.set_flags(id, true, false, true, false, true));
  Message got;
  ASSERT_TRUE(store.get_message(id, got));
  EXPECT_EQ((std::vector<bool>{got.seen, got.flagged, got.answered, got.deleted, got.draft}),
            (std::vector<bool>{true, false, true, false, true}));
  // A flag change for an id that isn't there counts as success, unlike a local move of one.
  EXPECT_TRUE(store.set_flags("msg-none", true, true, true, true, true));
}

// A moved row waits under a local UID for the one the server gives it:
// with its old UID it would be taken for the target's message of that UID.
TEST_F(StoreMessagesTest, LocalMoveTakesALocalUidBelowEveryUidOfTheTarget) {
  add_folder("Archive", "");
  std::string id = put(message("INBOX", 42));
  ASSERT_TRUE(store.set_message_tags(id, {"keep"}, {}));
  ASSERT_TRUE(store.add_attachment_full(id, "a.txt", "text/plain", 1, "", false, ""));
  ASSERT_TRUE(store.move_message_local(id, "Archive"));
  Message got;
  ASSERT_TRUE(store.get_message(id, got));
  EXPECT_EQ(got.folder_path, "Archive");
  // Archive held no messages, so the first local UID is -1. Tags and attachments still belong to
  // the row because its id does not change.
  EXPECT_EQ(got.uid, -1);
  EXPECT_TRUE(got.has_attachments);
  EXPECT_EQ(store.tags_of(id), std::vector<std::string>{"keep"});

  // The new UID is one below the lowest in the target, or -1 if that lowest is above zero: a
  // lowest of 5 gives -1, -2 gives -3 and 0 gives -1. In each case the target also holds 42, the
  // UID the mover comes with.
  struct Case {
    const char* name;
    std::vector<int64_t> target_uids;
    int64_t expected_uid;
  } cases[] = {
      {"positive only", {5, 42}, -1},
      {"smallest negative", {-2, 42}, -3},
      {"zero", {0, 42}, -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each case keeps the UIDs of one case out of the next.
    std::string folder = "T" + std::to_string(n++);
    add_folder(folder, "");
    for (int64_t uid : c.target_uids) put(message(folder, uid));
    std::string mover = put(message("INBOX", 42));  // the previous mover left INBOX
    ASSERT_TRUE(store.move_message_local(mover, folder));
    ASSERT_TRUE(store.get_message(mover, got));
    EXPECT_EQ(got.folder_path, folder);
    EXPECT_EQ(got.uid, c.expected_uid);
  }
}

// Two sent copies of one second would otherwise meet on one row.
TEST_F(StoreMessagesTest, UnusedLocalUidIsTheWantedOneWhileItIsFree) {
  add_folder("Sent", "");
  put(message("Sent", -1000));
  put(message("Sent", 7));
  put(message("Sent", -1002));
  // A wanted UID that is free comes back unchanged, though the folder holds others near it.
  EXPECT_EQ(store.unused_local_uid("acc-1", "Sent", -999), -999);
  // -1000 is taken, so the answer lies one below the folder's lowest UID, -1002. The gap at -1001
  // is not used.
  EXPECT_EQ(store.unused_local_uid("acc-1", "Sent", -1000), -1003);
  // A UID is taken only within its own account and folder, so the same number is free in these
  // two.
  EXPECT_EQ(store.unused_local_uid("acc-1", "INBOX", -1000), -1000);
  EXPECT_EQ(store.unused_local_uid("acc-other", "Sent", -1000), -1000);
}

TEST_F(StoreMessagesTest, LocalMoveToItsOwnFolderOrOfAnUnknownMessage) {
  std::string err;
  ASSERT_TRUE(store.exec(
      "INSERT INTO messages(id,account_id,folder_path,uid,seen) VALUES('msg-s','acc-1','Sent',1,0)",
      err))
      << err;
  EXPECT_TRUE(store.move_message_local("msg-s", "Sent"));
  Message got;
  ASSERT_TRUE(store.get_message("msg-s", got));
  EXPECT_FALSE(got.seen);  // nothing changed, not even the seen flag
  EXPECT_FALSE(store.move_message_local("msg-none", "INBOX"));
}

// The UID the server names for a row is its own: a second row of the same
// message there goes, another message's row that holds it by mistake steps
// aside to a local UID and stays.
TEST_F(StoreMessagesTest, PlacedMessageTakesTheServersUid) {
  add_folder("Archive", "");
  // Takes the message by value and returns the changed copy, so it can wrap the fixture's call in
  // one expression.
  auto with_id = [](Message m, const std::string& message_id) {
    m.message_id = message_id;
    return m;
  };
  // The same row is placed again in each case, so a case starts from the folder and UID the one
  // before it left. That is why the refused last case still expects INBOX and 43.
  const std::string moved = put(with_id(message("INBOX", 42), "<moved@x>"));
  const std::string twin = put(with_id(message("Archive", 9), "<moved@x>"));
  const std::string other = put(with_id(message("Archive", 10), "<other@x>"));
  const std::string bare = put(message("Archive", 11));  // no Message-ID

  struct Case {
    const char* name;
    std::string folder;
    int64_t uid;
    bool ok;
    std::string then_folder;  // where the row is afterwards, and under which UID
    int64_t then_uid;
  } cases[] = {
      {"into another folder, onto a row of the same message", "Archive", 9, true, "Archive", 9},
      {"onto another message's row", "Archive", 10, true, "Archive", 10},
      {"onto a row without a Message-ID", "Archive", 11, true, "Archive", 11},
      {"a free UID, back in its first folder", "INBOX", 43, true, "INBOX", 43},
      {"a UID below 1", "Archive", 0, false, "INBOX", 43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first case the twin is removed and in the next two the holder steps aside, so the
    // folder counts are compared with a recount after each placement.
    EXPECT_EQ(store.place_message(moved, c.folder, c.uid), c.ok);
    Message got;
    ASSERT_TRUE(store.get_message(moved, got));
    EXPECT_EQ(got.folder_path, c.then_folder);
    EXPECT_EQ(got.uid, c.then_uid);
    expect_counts_exact("INBOX");
    expect_counts_exact("Archive");
  }
  Message got;
  EXPECT_FALSE(store.get_message(twin, got));
  // Without a Message-ID nothing shows that bare is the same message, so it is kept like the other
  // one. A negative UID marks the local place both were moved to.
  for (const std::string& id : {other, bare}) {
    ASSERT_TRUE(store.get_message(id, got));
    EXPECT_EQ(got.folder_path, "Archive");
    EXPECT_LT(got.uid, 0);
  }
  EXPECT_FALSE(store.place_message("msg-none", "INBOX", 3));
}

// A message has exactly one full-text row while it exists: a write or a
// delete whose full-text part fails is undone whole.
TEST_F(StoreMessagesTest, WriteOrDeleteWhoseFullTextPartFailsIsUndone) {
  Message m = message("INBOX", 1);
  m.body_text = "original words";
  const std::string id = put(m);
  std::string err;
  // The trigger sits on the table in which the full-text index keeps its rows. A rewrite and both
  // kinds of delete have to remove the old row there, so all three run into it.
  ASSERT_TRUE(store.exec("CREATE TEMP TRIGGER no_delete BEFORE DELETE ON msg_fts_content BEGIN "
                         "SELECT RAISE(ABORT,'refused'); END",
                         err))
      << err;
  m.body_text = "rewritten words";
  EXPECT_FALSE(store.upsert_message(m));
  EXPECT_FALSE(store.delete_message_local(id));
  EXPECT_FALSE(store.delete_message_fully(id));
  // The first trigger goes, so that the next refusal can come only from the insert of a new
  // full-text row.
  ASSERT_TRUE(store.exec("DROP TRIGGER no_delete; CREATE TEMP TRIGGER no_insert BEFORE INSERT ON "
                         "msg_fts_content BEGIN SELECT RAISE(ABORT,'refused'); END",
                         err))
      << err;
  EXPECT_FALSE(store.upsert_message(message("INBOX", 2)));

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 1);
  EXPECT_EQ(fts_hits(id, "original"), 1);
  Message got;
  ASSERT_TRUE(store.get_message(id, got));
  EXPECT_EQ(got.body_text, "original words");
}

TEST_F(StoreMessagesTest, DeletesRemoveTheRelatedRowsAndReportAsDocumented) {
  std::string local = put(message("INBOX", 1));
  std::string full = put(message("INBOX", 2));
  // Both messages get an attachment, so each of the four tables checked below held a row for them
  // before the delete.
  for (const std::string& id : {local, full}) {
    ASSERT_TRUE(store.add_attachment_full(id, "a.pdf", "application/pdf", 10, "/x", false, ""));
  }

  EXPECT_TRUE(store.delete_message_local(local));
  EXPECT_TRUE(store.delete_message_fully(full));
  for (const std::string& id : {local, full}) {
    SCOPED_TRACE(id);
    // Each entry is a table name plus the start of a condition, which the loop completes with the
    // id.
    for (const char* table :
         {"messages WHERE id", "msg_fts WHERE message_id", "message_participants WHERE message_id",
          "attachments WHERE message_id"}) {
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + "='" + id + "'"), 0) << table;
    }
  }
  // For an unknown id the two deletes differ: the local one reports success, the full one failure.
  EXPECT_TRUE(store.delete_message_local("msg-none"));
  EXPECT_FALSE(store.delete_message_fully("msg-none"));
  EXPECT_EQ(counts("INBOX"), std::make_pair(int64_t{0}, int64_t{0}));
}

// Inside an explicit transaction the full-text rows of upserts are held
// back until the commit; every path must still see them.
TEST_F(StoreMessagesTest, FullTextRowsOfATransactionLandWithItAndNowhereElse) {
  ASSERT_TRUE(store.begin_transaction());
  Message m = message("INBOX", 1);
  m.body_text = "heldback words";
  std::string id;
  ASSERT_TRUE(store.upsert_message(m, &id));
  m.body_text = "rewritten words";
  ASSERT_TRUE(store.upsert_message(m));  // twice in one transaction: one row
  std::string gone;
  ASSERT_TRUE(store.upsert_message(message("INBOX", 2), &gone));
  // The message is written and deleted before the commit, so its held-back full-text row has to be
  // dropped as well, or the commit would bring it back.
  ASSERT_TRUE(store.delete_message_local(gone));
  // The search runs before the commit and still has to find the rewritten text.
  EXPECT_EQ(store.search("acc-1", "rewritten", "", "", "", 0, 0, 10, -1, 0, "", nullptr).size(),
            1u);
  ASSERT_TRUE(store.commit_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 1);
  EXPECT_EQ(fts_hits(id, "rewritten"), 1);
  EXPECT_EQ(fts_hits(id, "heldback"), 0);

  ASSERT_TRUE(store.begin_transaction());
  ASSERT_TRUE(store.upsert_message(message("INBOX", 3)));
  // A rollback must also forget the held-back rows. If the one for UID 3 survived, the next commit
  // would write it and the last count would be 3 instead of 2.
  ASSERT_TRUE(store.rollback_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 1);
  ASSERT_TRUE(store.begin_transaction());
  ASSERT_TRUE(store.upsert_message(message("INBOX", 4), &id));
  ASSERT_TRUE(store.commit_transaction());
  EXPECT_EQ(fts_hits(id, "body"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 2);
}

TEST_F(StoreMessagesTest, HeaderRewriteChangesSubjectSenderAndKeysOnly) {
  Message m = message("INBOX", 1);
  m.subject = "=?UTF-8?B?5Lit5paH?=";
  m.from = "=?UTF-8?Q?Al?= <old@example.org>";
  std::string id = put(m);
  // A message with plain headers, which the listing below has to leave out.
  put(message("INBOX", 2));

  std::vector<Message> encoded = store.messages_with_encoded_headers();
  ASSERT_EQ(encoded.size(), 1u);
  EXPECT_EQ(encoded[0].id, id);
  EXPECT_EQ(encoded[0].subject, m.subject);
  EXPECT_EQ(encoded[0].from, m.from);
  EXPECT_EQ(encoded[0].body_text, "");

  // The address is given in capitals but its participant key is looked up in lower case below, so
  // the rewrite has to fold it as it replaces the old key.
  ASSERT_TRUE(store.update_message_headers(id, "中文", "Al <NEW@example.org>"));
  Message got;
  ASSERT_TRUE(store.get_message(id, got));
  EXPECT_EQ(got.subject, "中文");
  EXPECT_EQ(got.from, "Al <NEW@example.org>");
  EXPECT_EQ(got.body_text, m.body_text);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_participants WHERE participant='old@example.org'"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_participants WHERE participant='new@example.org'"),
            1);
  EXPECT_TRUE(store.messages_with_encoded_headers().empty());
  // As with flags, rewriting the headers of an unknown id is no failure.
  EXPECT_TRUE(store.update_message_headers("msg-none", "s", "f"));
}

}  // namespace
}  // namespace orvane
