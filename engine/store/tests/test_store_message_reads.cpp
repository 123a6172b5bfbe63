/*
 * Fills a test store with messages and checks what the read calls hand back: pages by cursor and
 * by offset, single rows, lookups by Message-ID, the probe for an imported copy, counts and
 * attachment flags. The helpers here fill INBOX in bulk and read its ids straight from SQL. That
 * direct query gives the paging tests an expected order that doesn't depend on the calls under
 * test.
 */
#include <gtest/gtest.h>

#include <set>

#include "store/tests/message_fixture.h"

namespace orvane {
namespace {

class MessageReadsTest : public MessageStoreTest {
 protected:
  // n messages in INBOX whose dates take only `distinct_dates` values, so
  // most of them tie on the date.
  void fill_inbox(int n, int distinct_dates) {
    // One transaction covers the whole fill, so a thousand upserts share one commit. An ASSERT
    // that fails here returns from this helper only, not from the test that called it.
    ASSERT_TRUE(store.begin_transaction());
    for (int i = 1; i <= n; ++i) {
      char date[32];
      // With 7 distinct dates, message 6 gets day 07 and message 7 wraps to day 01, so UID order
      // and date order disagree.
      snprintf(date, sizeof date, "2024-01-%02dT08:00:00Z", 1 + i % distinct_dates);
      ASSERT_TRUE(store.upsert_message(message("INBOX", i, date)));
    }
    ASSERT_TRUE(store.commit_transaction());
  }

  std::vector<std::string> ids_in_order() {
    std::vector<std::string> out;
    // The id breaks ties on the date; without it, rows of one date would have no fixed order to
    // compare a page with.
    Statement st(store.db,
                 "SELECT id FROM messages WHERE folder_path='INBOX' ORDER BY date_epoch DESC, "
                 "id DESC");
    while (st.next_row()) out.push_back(st.text(0));
    return out;
  }

  static std::vector<std::string> ids(const std::vector<Message>& page) {
    std::vector<std::string> out;
    for (const Message& m : page) out.push_back(m.id);
    return out;
  }
};

TEST_F(MessageReadsTest, KeysetAndOffsetPagesVisitEveryRowOnceInTheSameOrder) {
  // 27 full pages of 37 hold 999 rows, so a 28th page with the one remaining row ends both loops.
  // About 143 rows share each date, so page borders fall inside runs of equal dates.
  fill_inbox(1000, 7);
  const std::vector<std::string> expected = ids_in_order();
  ASSERT_EQ(expected.size(), 1000u);

  std::vector<std::string> keyset;
  int64_t before_epoch = 0;
  // An empty id means no cursor, so the first call starts at the newest row.
  std::string before_id;
  while (true) {
    // Reset in each round, so the 1000 checked below has to come from this call. It is the
    // folder's full count, not what is left after the cursor.
    int64_t total = -1;
    std::vector<Message> page =
        store.list_message_heads_cursor("acc-1", "INBOX", before_epoch, before_id, 37, &total);
    EXPECT_EQ(total, 1000);
    for (const Message& m : page) {
      EXPECT_EQ(m.body_text, "");  // heads only
      keyset.push_back(m.id);
    }
    if (page.size() < 37) break;
    // The cursor is the last row seen. Its id is taken first because the epoch is looked up by
    // that id; the size check above has already ruled out an empty page, on which back() would be
    // undefined.
    before_id = page.back().id;
    before_epoch = epoch_of(before_id);
  }
  EXPECT_EQ(keyset, expected);

  std::vector<std::string> offset;
  for (int at = 0;; at += 37) {
    std::vector<Message> page = store.list_message_heads("acc-1", "INBOX", at, 37);
    for (const Message& m : page) offset.push_back(m.id);
    if (page.size() < 37) break;
  }
  EXPECT_EQ(offset, expected);
}

TEST_F(MessageReadsTest, KeysetCursorEdges) {
  // The days run 02, 03, 01, 02, 03, 01, which gives three dates with two rows each. So all[0] and
  // all[1] are the pair of day 03, and the tie case below relies on that.
  fill_inbox(6, 3);
  const std::vector<std::string> all = ids_in_order();
  int64_t total = -1;

  struct Case {
    const char* name;
    int64_t before_epoch;
    std::string before_id;
    int limit;
    std::vector<std::string> expected;
  } cases[] = {
      {"no cursor ignores the epoch", 1, "", 2, {all[0], all[1]}},
      {"tie on the date continues by id", epoch_of(all[0]), all[0], 1, {all[1]}},
      {"limit 0 gives nothing", 0, "", 0, {}},
      {"negative limit gives every remaining row",
       epoch_of(all[1]),
       all[1],
       -1,
       {all.begin() + 2, all.end()}},
      {"cursor older than every row", 1, "msg-zzz", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(store.list_message_heads_cursor("acc-1", "INBOX", c.before_epoch, c.before_id,
                                                  c.limit, &total)),
              c.expected);
    // The total stays 6 whatever the cursor or the limit, even where the page is empty.
    EXPECT_EQ(total, 6);
  }
  EXPECT_TRUE(store.list_message_heads_cursor("acc-1", "Nowhere", 0, "", 10, &total).empty());
  EXPECT_EQ(total, 0);
}

TEST_F(MessageReadsTest, SingleRowReadersFillOrLeaveTheRecord) {
  Message m = message("INBOX", 5);
  // The length 10 counts 3 letters, the NUL and 6 letters; built from the literal alone, the
  // string would end at the NUL.
  m.subject = std::string("nul\0inside", 10);  // read by its full length
  m.message_id = "<a@x>";
  m.cc = "carol@example.org";
  m.references = "<r@x>";
  m.in_reply_to = "<p@x>";
  m.reply_to = "reply@example.org";
  m.auth_results = "pass";
  m.origin_agent = "agt-1";
  m.answered = true;
  std::string id = put(m);
  ASSERT_TRUE(store.add_attachment_full(id, "f", "text/plain", 1, "", false, ""));

  Message got;
  ASSERT_TRUE(store.get_message(id, got));
  EXPECT_EQ(got.subject, m.subject);
  EXPECT_EQ(got.subject.size(), 10u);
  // Both lists name the fields in the same order, so a value read from the wrong column shows as a
  // mismatch at its position.
  EXPECT_EQ(
      (std::vector<std::string>{got.account_id, got.folder_path, got.from, got.to, got.cc,
                                got.date_iso, got.body_text, got.references, got.in_reply_to,
                                got.message_id, got.reply_to, got.auth_results, got.origin_agent}),
      (std::vector<std::string>{m.account_id, m.folder_path, m.from, m.to, m.cc, m.date_iso,
                                m.body_text, m.references, m.in_reply_to, m.message_id, m.reply_to,
                                m.auth_results, m.origin_agent}));
  EXPECT_EQ(got.uid, 5);
  EXPECT_TRUE(got.answered);
  EXPECT_TRUE(got.has_attachments);
  EXPECT_EQ(got.landed_at, 0);  // not selected

  Message by_uid, by_header;
  ASSERT_TRUE(store.get_message_by_uid("acc-1", "INBOX", 5, by_uid));
  EXPECT_EQ(by_uid.id, id);
  ASSERT_TRUE(store.get_message_by_header_id("acc-1", "<a@x>", by_header));
  EXPECT_EQ(by_header.id, id);

  // A reader that finds nothing returns false and leaves the caller's record alone. The three
  // misses are an unknown id, a free UID and a known header id under another account.
  Message untouched;
  untouched.subject = "keep me";
  EXPECT_FALSE(store.get_message("msg-none", untouched));
  EXPECT_FALSE(store.get_message_by_uid("acc-1", "INBOX", 6, untouched));
  EXPECT_FALSE(store.get_message_by_header_id("acc-2", "<a@x>", untouched));
  EXPECT_EQ(untouched.subject, "keep me");
}

TEST_F(MessageReadsTest, HeaderIdLookupsPreferTheNewest) {
  Message older = message("INBOX", 1, "2024-01-01T00:00:00Z");
  older.message_id = "<same@x>";
  // UID 1 again, but in Sent: the same UID in two folders makes two rows.
  Message newer = message("Sent", 1, "2024-02-01T00:00:00Z");
  newer.message_id = "<same@x>";
  std::string older_id = put(older);
  std::string newer_id = put(newer);
  put(message("INBOX", 2));  // no Message-ID

  Message got;
  ASSERT_TRUE(store.get_message_by_header_id("acc-1", "<same@x>", got));
  EXPECT_EQ(got.id, newer_id);
  std::vector<Message> both = store.list_messages_by_header_id("acc-1", "<same@x>");
  EXPECT_EQ(ids(both), (std::vector<std::string>{newer_id, older_id}));
  EXPECT_EQ(both[0].body_text, newer.body_text);

  EXPECT_TRUE(store.find_message_by_message_id("acc-1", "<same@x>"));
  EXPECT_TRUE(store.find_message_by_message_id("acc-1", ""));  // the one without
  EXPECT_FALSE(store.find_message_by_message_id("acc-1", "<other@x>"));
  EXPECT_FALSE(store.find_message_by_message_id("acc-2", "<same@x>"));
}

TEST_F(MessageReadsTest, IdentityProbeFindsAnImportCountingBodyBytes) {
  Message m = message("INBOX", 1, "Mon, 01 Jan 2024 10:00:00 +0000");
  m.message_id = "<id@x>";
  m.body_text = "é";  // two bytes
  m.body_html = "<b>";
  m.origin = MessageOrigin::import;
  std::string id = put(m);
  // The server's copy of the same message is no import of it.
  Message server_copy = m;
  server_copy.uid = 2;
  server_copy.origin = MessageOrigin::server;
  put(server_copy);

  Message got;
  EXPECT_TRUE(store.find_message_by_identity("acc-1", "INBOX", "<id@x>", m.date_iso, 5, got));
  EXPECT_EQ(got.id, id);
  // The size is 2 bytes of text plus 3 of HTML. Counting é as one character would give 4, so 4
  // must miss, and so must 6.
  for (int64_t bytes : {4, 6}) {
    EXPECT_FALSE(store.find_message_by_identity("acc-1", "INBOX", "<id@x>", m.date_iso, bytes, got))
        << bytes;
  }
  EXPECT_FALSE(store.find_message_by_identity("acc-1", "Sent", "<id@x>", m.date_iso, 5, got));
  EXPECT_FALSE(store.find_message_by_identity("acc-1", "INBOX", "<id@x>", "other", 5, got));
}

TEST_F(MessageReadsTest, CountsAndSendersOfAllMessages) {
  put(message("INBOX", 1, "2024-01-01T00:00:00Z"));
  put(message("INBOX", 2));
  put(message("Sent", 1));
  EXPECT_EQ(store.count_messages("acc-1", "INBOX"), 2);
  EXPECT_EQ(store.count_messages("acc-1", "Nowhere"), 0);

  auto senders = store.all_message_from_headers();
  ASSERT_EQ(senders.size(), 3u);
  std::multiset<int64_t> epochs;
  for (const auto& [from, epoch] : senders) {
    EXPECT_EQ(from, "Alice <alice@example.org>");
    epochs.insert(epoch);
  }
  // 1704067200 is 2024-01-01T00:00:00Z, the date given to the first message alone.
  EXPECT_EQ(epochs.count(1704067200), 1u);
}

TEST_F(MessageReadsTest, AttachmentFlagsOfAPageComeFromOneStatementPer500Ids) {
  std::vector<Message> page(1200);
  std::set<std::string> owners;
  ASSERT_TRUE(store.begin_transaction());
  // Every seventh id from 0 to 1197 gets a row and two attachments, 172 owners in all. The other
  // ids have no row in messages, and their flag must turn false.
  for (size_t i = 0; i < page.size(); ++i) {
    page[i].id = "msg-" + std::to_string(i);
    page[i].has_attachments = true;  // overwritten either way
    if (i % 7 == 0) {
      std::string err;
      ASSERT_TRUE(store.exec("INSERT INTO messages(id,account_id,folder_path,uid) VALUES('" +
                                 page[i].id + "','acc-1','INBOX'," + std::to_string(i + 1) + ")",
                             err));
      ASSERT_TRUE(store.add_attachment_full(page[i].id, "f", "t", 1, "", false, ""));
      ASSERT_TRUE(store.add_attachment_full(page[i].id, "g", "t", 1, "", false, ""));
      owners.insert(page[i].id);
    }
  }
  ASSERT_TRUE(store.commit_transaction());

  int statements = 0;
  // SQLite calls the hook as a statement starts to run and passes its SQL text last. The counter
  // travels as the context pointer, since a lambda with captures can't become a C function
  // pointer.
  sqlite3_trace_v2(
      store.db, SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* x) {
        if (std::string(static_cast<const char*>(x)).find("FROM attachments") != std::string::npos)
          ++*static_cast<int*>(ctx);
        return 0;
      },
      &statements);
  store.fill_has_attachments(page);
  // The hook holds the address of a local variable, so it is taken off before the test returns.
  sqlite3_trace_v2(store.db, 0, nullptr, nullptr);

  // 1200 ids in groups of 500 make 500, 500 and 200.
  EXPECT_EQ(statements, 3);
  for (const Message& m : page) EXPECT_EQ(m.has_attachments, owners.count(m.id) > 0) << m.id;
}

}  // namespace
}  // namespace orvane
