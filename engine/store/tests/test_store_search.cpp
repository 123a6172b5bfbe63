/*
 * Checks message search and calendar event search against a real store, comparing the UIDs or ids
 * that come back, and their order, with lists worked out by hand. Messages are put in with a
 * chosen day, so newest first can be read off the data. Paged searches feed the date and id of a
 * page's last row back as the cursor for the next one. The heavier tests compare ways of answering
 * one search with each other, drop the index table to see a failure reported, and search while
 * another thread holds a transaction open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store/base/date_parse.h"
#include "store/tests/message_fixture.h"

namespace orvane {
namespace {

// The helpers put and search messages of acc-1; tests that need a second account call the store
// directly.
class StoreSearchTest : public MessageStoreTest {
 protected:
  // A message at 2024-01-<day> 10:00 UTC with the given texts.
  std::string put_text(const std::string& folder, int64_t uid, int day, const std::string& subject,
                       const std::string& body, const std::string& from = "Alice <alice@x.org>",
                       const std::string& to = "bob@example.org") {
    // The day is padded to two digits, so day 2 gives 2024-01-02T10:00:00Z: 20 characters and the
    // terminator, well within the 32 bytes.
    char date[32];
    std::snprintf(date, sizeof date, "2024-01-%02dT10:00:00Z", day);
    Message m = message(folder, uid, date);
    m.subject = subject;
    m.body_text = body;
    m.from = from;
    m.to = to;
    return put(m);
  }

  // The defaults filter nothing, so a case names just the fields it is about. Designated
  // initializers must follow the order of declaration, so moving a field breaks the cases that use
  // it.
  struct Query {
    std::string query = "";
    std::string folder = "";
    std::string from = "";
    std::string to = "";
    int64_t date_from = 0;
    int64_t date_to = 0;
    int has_attachments = -1;
  };

  // A limit of -1 returns every match. The cursor needs before_id; before_epoch alone has no
  // effect.
  std::vector<Message> run(const Query& q, int limit = -1, int64_t before_epoch = 0,
                           const std::string& before_id = "", int64_t* total = nullptr) {
    // The limit goes before has_attachments here, the reverse of what Query and run suggest. Both
    // are plain integers, so swapping them would still compile.
    return store.search("acc-1", q.query, q.folder, q.from, q.to, q.date_from, q.date_to, limit,
                        q.has_attachments, before_epoch, before_id, total);
  }

  // Keeps the order of the page, so comparing with a list checks the sorting too. UIDs repeat
  // between folders and accounts, so tests that mix those must compare ids or keep their UIDs
  // distinct.
  static std::vector<int64_t> uids(const std::vector<Message>& page) {
    std::vector<int64_t> out;
    for (const Message& m : page) out.push_back(m.uid);
    return out;
  }
};

// The filters narrow one fixed set of messages; each case names the UIDs it
// keeps, newest first.
TEST_F(StoreSearchTest, EachFilterNarrowsTheMatches) {
  // The day equals the UID, so newest first means descending UIDs. "report" is in the subject of
  // 1, the body of 2 and both texts of 3, which must still come back once. The recipient annxb of
  // 4 is a decoy: were _ a wildcard, ann_b would match 4 as well as 3.
  put_text("INBOX", 1, 1, "Quarterly report", "numbers attached", "Alice <alice@x.org>",
           "bob@example.org");
  put_text("INBOX", 2, 2, "Lunch", "report later", "CAROL <carol@y.org>", "dave@example.org");
  put_text("Sent", 3, 3, "Report draft", "see report", "me <me@example.org>", "ann_b@z.org");
  put_text("INBOX", 4, 4, "Holiday", "beach photos", "a%b <odd@x.org>", "annxb@z.org");
  // Attachments hang on the message id, which put_text returned but the block above dropped, so it
  // is looked up by UID. Message 1 is the only one with an attachment.
  Message got;
  ASSERT_TRUE(store.get_message_by_uid("acc-1", "INBOX", 1, got));
  ASSERT_TRUE(store.add_attachment_full(got.id, "r.pdf", "application/pdf", 10, "", false, ""));

  // The bounds are the exact times of messages 2 and 3. An exclusive date_from would lose 3 from
  // {4, 3}, and an exclusive date_to would lose 2 from {2, 1}.
  const int64_t jan2 = date_epoch_strict("2024-01-02T10:00:00Z");
  const int64_t jan3 = date_epoch_strict("2024-01-03T10:00:00Z");
  struct Case {
    const char* name;
    Query q;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"no query lists everything", {}, {4, 3, 2, 1}},
      {"word in subject or body", {.query = "report"}, {3, 2, 1}},
      {"words are ANDed", {.query = "report see"}, {3}},
      {"folder", {.query = "report", .folder = "INBOX"}, {2, 1}},
      {"from is a case-blind substring", {.from = "carol"}, {2}},
      {"% in from is itself, no wildcard", {.from = "%"}, {4}},
      {"_ in to is itself, no wildcard", {.to = "ann_b"}, {3}},
      {"the escape byte is itself", {.from = "\\"}, {}},
      {"date_from inclusive", {.date_from = jan3}, {4, 3}},
      {"date_to inclusive", {.date_to = jan2}, {2, 1}},
      {"both bounds", {.date_from = jan2, .date_to = jan3}, {3, 2}},
      {"non-positive bounds ignored", {.date_from = -5, .date_to = 0}, {4, 3, 2, 1}},
      {"with attachments", {.has_attachments = 1}, {1}},
      {"without attachments", {.has_attachments = 0}, {4, 3, 2}},
      {"2 does not filter", {.has_attachments = 2}, {4, 3, 2, 1}},
      {"everything at once",
       {.query = "report", .folder = "INBOX", .from = "ALICE", .to = "bob",
        .date_from = jan2 - 86400, .date_to = jan2, .has_attachments = 1},
       {1}},
  };
  for (const Case& c : cases) {
    // Starts at -1, which no case wants, so a search that leaves the total unwritten fails. With
    // no limit the total must equal the size of the page.
    int64_t total = -1;
    EXPECT_EQ(uids(run(c.q, -1, 0, "", &total)), c.want) << c.name;
    EXPECT_EQ(total, static_cast<int64_t>(c.want.size())) << c.name;
  }
  EXPECT_EQ(store.store_error, "");
}

TEST_F(StoreSearchTest, ResultsCarryWholeRowsWithAttachmentFlags) {
  std::string id = put_text("INBOX", 1, 1, "Invoice", "the body text");
  ASSERT_TRUE(store.add_attachment_full(id, "a.pdf", "application/pdf", 1, "", false, ""));
  put_text("INBOX", 2, 2, "Invoice too", "other");
  // The lower-case query finds both capitalised subjects. Message 2 is newer, so page[0] is that
  // one and page[1] is the invoice with the attachment.
  std::vector<Message> page = run({.query = "invoice"});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1].id, id);
  EXPECT_EQ(page[1].body_text, "the body text");
  EXPECT_EQ(page[1].from, "Alice <alice@x.org>");
  EXPECT_TRUE(page[1].has_attachments);
  EXPECT_FALSE(page[0].has_attachments);
}

// Quotes, NEAR, a colon, a star and AND or OR have a meaning in full-text query syntax; typed by a
// user they must be plain text. A query of punctuation alone matches nothing, while a search
// without a query lists everything.
TEST_F(StoreSearchTest, UserTextNeverBreaksTheQuery) {
  put_text("INBOX", 1, 1, "hello there", "plain");
  put_text("INBOX", 2, 2, "greetings", "hello or world");
  put_text("INBOX", 3, 3, "日本語の手紙", "本文");
  put_text("INBOX", 4, 4, "中文", "内容");
  put_text("INBOX", 5, 5, "say \"quoted\" NEAR(x) col:umn", "x");

  struct Case {
    const char* query;
    std::vector<int64_t> want;
  };
  // Read as an operator, "hello OR world" would return {2, 1}; as three required words it keeps
  // only 2, whose body has them all. The Japanese and Chinese cases match inside unspaced text,
  // down to a single character.
  const std::vector<Case> cases = {
      {"hello", {2, 1}},
      {"hello !!!", {2, 1}},
      {"!!!", {}},
      {"!!! ??? ...", {}},
      {"hello OR world", {2}},  // OR is a word like any other
      {"本語", {3}},
      {"日本語", {3}},
      {"日", {3}},
      {"中文!", {4}},
      {"中文 !!!", {4}},
      {"\"quoted\"", {5}},
      {"NEAR(x)", {5}},
      {"col:umn", {5}},
      {"AND", {}},
      {"*", {}},
  };
  for (const Case& c : cases) {
    // Cleared for each case so an error is pinned to its own query. Several cases want no match,
    // and a failed statement also returns an empty page, so the result alone would not tell the
    // two apart.
    store.store_error.clear();
    EXPECT_EQ(uids(run({.query = c.query})), c.want) << c.query;
    EXPECT_EQ(store.store_error, "") << c.query;
  }
}

TEST_F(StoreSearchTest, CursorPagesThroughTiesAndTotalIgnoresIt) {
  // Five messages on two dates, so the id decides within a date.
  for (int uid = 1; uid <= 5; ++uid) put_text("INBOX", uid, uid <= 3 ? 1 : 2, "report", "x");
  // Newest of all but without the word, so it must appear neither in a page nor in the total of 5.
  put_text("INBOX", 6, 3, "unrelated", "y");
  // The unpaged result is the reference order that the pages, joined together, must reproduce.
  std::vector<Message> all = run({.query = "report"});
  ASSERT_EQ(all.size(), 5u);

  std::vector<std::string> seen;
  int64_t before_epoch = 0;
  std::string before_id;
  // Five hits at two a page take three pages and an empty fourth that ends the loop. The bound of
  // ten stops a cursor that does not move forward.
  for (int guard = 0; guard < 10; ++guard) {
    int64_t total = 0;
    std::vector<Message> page = run({.query = "report"}, 2, before_epoch, before_id, &total);
    EXPECT_EQ(total, 5);
    if (page.empty()) break;
    for (const Message& m : page) seen.push_back(m.id);
    // Both halves of the cursor come from the last row. The second page ends between messages of
    // one date, so the date alone would either skip the third of them or repeat the first two.
    before_epoch = date_epoch_strict(page.back().date_iso);
    before_id = page.back().id;
  }
  std::vector<std::string> want;
  for (const Message& m : all) want.push_back(m.id);
  EXPECT_EQ(seen, want);

  // The cursor is ignored without an id, whatever its epoch.
  EXPECT_EQ(run({.query = "report"}, -1, 1, "").size(), 5u);
  // A limit of 0 is an empty page, not "no limit" as -1 is.
  EXPECT_TRUE(run({.query = "report"}, 0).empty());
}

TEST_F(StoreSearchTest, OtherAccountsStayOutOfTheResults) {
  add_other_account("acc-2");
  // Same folder and UID as the acc-1 message below, so the UID cannot tell them apart and the
  // account of the result is checked as well.
  Message theirs = message("INBOX", 1);
  theirs.account_id = "acc-2";
  theirs.subject = "secret plans";
  ASSERT_TRUE(store.upsert_message(theirs));
  put_text("INBOX", 1, 1, "my plans", "x");
  int64_t total = 0;
  std::vector<Message> page = run({.query = "plans"}, -1, 0, "", &total);
  EXPECT_EQ(uids(page), std::vector<int64_t>{1});
  EXPECT_EQ(page[0].account_id, "acc-1");
  EXPECT_EQ(total, 1);
  EXPECT_EQ(run({}).size(), 1u);
}

// A word in a large share of the mail is paged by walking the messages
// newest first (in one folder, between dates or from a sender too), a
// word found only in old mail gives that walk up, and the total counts
// hits less other accounts' ones, or over the account's or the folder's
// messages, or by joining the hits. An attachment filter that keeps every
// message here takes the plan that joins every match; both must give the
// same pages and totals.
TEST_F(StoreSearchTest, EveryPlanGivesTheSamePagesAndTotals) {
  // The word "common" is in the 20 UIDs not divisible by 3, "old" in 1 to 10. Sent gets the seven
  // multiples of 4, five of them with "common", which leaves 15 for INBOX.
  for (int uid = 1; uid <= 30; ++uid) {
    std::string body = uid % 3 != 0 ? "common" : "plain";
    if (uid <= 10) body += " old";
    // Three a day, ties on the date; a quarter in Sent, a fifth from Bob.
    put_text(uid % 4 == 0 ? "Sent" : "INBOX", uid, 1 + uid / 3, "subject", body,
             uid % 5 == 0 ? "Bob <bob@y.org>" : "Alice <alice@x.org>");
  }
  // Newer mail with neither word: a walk for the old word reads past so
  // many of them that it gives up.
  add_folder("Archive", "");
  // Day 20 is later than day 11, the last one used above, so these 250 rows come first in a walk
  // from the newest.
  for (int uid = 1; uid <= 250; ++uid) put_text("Archive", uid, 20, "filler", "nothing");
  add_other_account("acc-2");
  Folder theirs_inbox;
  theirs_inbox.account_id = "acc-2";
  theirs_inbox.path = "INBOX";
  ASSERT_TRUE(store.upsert_folder(theirs_inbox));
  // Five more hits for "common" under another account: acc-1 must still count 20, not 25.
  for (int uid = 1; uid <= 5; ++uid) {
    Message m = message("INBOX", uid);
    m.account_id = "acc-2";
    m.body_text = "common";
    ASSERT_TRUE(store.upsert_message(m));
  }

  // Pages to the end and returns the ids in order. The total is overwritten by each search, so the
  // caller sees the one from the final, empty page. The longest case, 20 hits at one a page, needs
  // 21 rounds, within the guard of 40.
  auto pages = [&](const std::string& account, const Query& q, int limit, int64_t& total) {
    std::vector<std::string> ids;
    int64_t before_epoch = 0;
    std::string before_id;
    for (int guard = 0; guard < 40; ++guard) {
      std::vector<Message> page =
          store.search(account, q.query, q.folder, q.from, "", q.date_from, q.date_to, limit,
                       q.has_attachments, before_epoch, before_id, &total);
      if (page.empty()) break;
      for (const Message& m : page) ids.push_back(m.id);
      before_epoch = date_epoch_strict(page.back().date_iso);
      before_id = page.back().id;
    }
    return ids;
  };
  const int64_t jan2 = date_epoch_strict("2024-01-02T10:00:00Z");
  const int64_t jan3 = date_epoch_strict("2024-01-03T10:00:00Z");
  const int64_t jan8 = date_epoch_strict("2024-01-08T10:00:00Z");
  const int64_t jan10 = date_epoch_strict("2024-01-10T10:00:00Z");
  struct Case {
    const char* account;
    const char* word;
    const char* folder;
    int64_t date_from;
    int64_t date_to;
    const char* from;
    int64_t want_total;
  };
  // Totals follow from the day, 1 + uid / 3. Days 3 to 8 hold UIDs 6 to 23, 18 messages, of which
  // 12 have "common"; 8, 16 and 20 are in Sent, which leaves 9 in INBOX. Bob sent 5, 10, 20 and 25
  // with that word, and 20 is in Sent, hence 4 and 3.
  const Case cases[] = {
      {"acc-1", "common", "", 0, 0, "", 20},
      {"acc-1", "old", "", 0, 0, "", 10},
      {"acc-2", "common", "", 0, 0, "", 5},
      {"acc-1", "common", "INBOX", 0, 0, "", 15},
      {"acc-1", "common", "Sent", 0, 0, "", 5},
      {"acc-1", "old", "Sent", 0, 0, "", 2},
      {"acc-1", "old", "Archive", 0, 0, "", 0},
      {"acc-1", "common", "", jan3, jan8, "", 12},
      {"acc-1", "common", "INBOX", jan3, jan8, "", 9},
      {"acc-1", "old", "", 0, jan2, "", 5},
      {"acc-1", "common", "", jan10, 0, "", 2},
      {"acc-1", "common", "", 0, 0, "BOB", 4},
      {"acc-1", "common", "INBOX", 0, 0, "bob@", 3},
  };
  for (const Case& c : cases) {
    // A limit of 1 puts a page break inside every group of equal dates; 7 makes pages that span
    // several days.
    for (int limit : {1, 2, 7}) {
      const std::string what = std::string(c.account) + " " + c.word + " in '" + c.folder +
                               "' from " + std::to_string(c.date_from) + " to " +
                               std::to_string(c.date_to) + " sender '" + c.from + "' limit " +
                               std::to_string(limit);
      const Query q{.query = c.word, .folder = c.folder, .from = c.from,
                    .date_from = c.date_from, .date_to = c.date_to};
      Query joining = q;
      // Keeps every row only as long as no message in this test has an attachment; adding one
      // would make the two lists differ for that reason alone.
      joining.has_attachments = 0;
      int64_t by_hits_total = -1;
      int64_t joined_total = -1;
      const std::vector<std::string> by_hits = pages(c.account, q, limit, by_hits_total);
      const std::vector<std::string> joined = pages(c.account, joining, limit, joined_total);
      EXPECT_EQ(by_hits, joined) << what;
      // The two plans could agree on a wrong answer, so the number of ids is also held against the
      // count worked out by hand.
      EXPECT_EQ(static_cast<int64_t>(by_hits.size()), c.want_total) << what;
      EXPECT_EQ(by_hits_total, c.want_total) << what;
      EXPECT_EQ(joined_total, c.want_total) << what;
    }
  }
}

TEST_F(StoreSearchTest, AFailedStatementIsReportedNotTakenForNoMatch) {
  put_text("INBOX", 1, 1, "hello", "x");
  // Starts false, so the true below must have been written by the search.
  bool ok = false;
  EXPECT_EQ(store.search("acc-1", "hello", "", "", "", 0, 0, 10, -1, 0, "", nullptr, &ok).size(), 1u);
  EXPECT_TRUE(ok);
  std::string err;
  ASSERT_TRUE(store.exec("DROP TABLE msg_fts", err)) << err;
  // Preset to 7 to show that a failed search resets the total to 0. The empty page and zero total
  // look like no match; ok is what tells the failure.
  int64_t total = 7;
  EXPECT_TRUE(store.search("acc-1", "hello", "", "", "", 0, 0, -1, -1, 0, "", &total, &ok).empty());
  EXPECT_EQ(total, 0);
  EXPECT_FALSE(ok);
}

// A search reads on a connection of its own: a writer that holds the store
// lock for as long as it likes (here a transaction left open on another
// thread) keeps no search waiting, and the search sees the store as last
// committed. The bound on the wait is only there to fail instead of hang.
TEST_F(StoreSearchTest, ASearchNeverWaitsForTheStoreLock) {
  put_text("INBOX", 1, 1, "committed", "common word");
  // The two promises fix the order: opened says the transaction holds an uncommitted row, finish
  // lets the writer commit. Without them the searches could run before the transaction began or
  // after it ended.
  std::promise<void> opened;
  std::promise<void> finish;
  std::thread writer([&] {
    EXPECT_TRUE(store.begin_transaction());
    put_text("INBOX", 2, 2, "pending", "common word");
    opened.set_value();
    finish.get_future().wait();
    EXPECT_TRUE(store.commit_transaction());
  });
  opened.get_future().wait();

  // The async policy forces a thread of its own. A deferred call would not start until get(), and
  // wait_for would never report it ready.
  std::future<std::vector<Message>> during =
      std::async(std::launch::async, [&] { return run({.query = "common"}); });
  std::future<std::vector<CalEvent>> events =
      std::async(std::launch::async, [&] { return store.search_cal_events("acc-1", "x", true); });
  const bool answered = during.wait_for(std::chrono::minutes(1)) == std::future_status::ready &&
                        events.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // An EXPECT, so the test goes on to release and join the writer. Returning here would destroy a
  // joinable thread, which terminates the program.
  EXPECT_TRUE(answered) << "a search waited for the store lock";
  finish.set_value();
  writer.join();
  // Read after the commit, yet the result must hold message 1 alone, since that search finished
  // while message 2 was uncommitted. The fresh search on the next line sees both.
  EXPECT_EQ(uids(during.get()), (std::vector<int64_t>{1}));
  EXPECT_EQ(uids(run({.query = "common"})), (std::vector<int64_t>{2, 1}));
}

// Gives each test a shown and a hidden calendar in acc-1 and a shown one in acc-2, so visibility
// and account can be told apart as the reason an event is left out.
class EventSearchTest : public MessageStoreTest {
 protected:
  void SetUp() override {
    MessageStoreTest::SetUp();
    add_other_account("acc-2");
    visible = add_calendar("acc-1", "/cal/home", true);
    hidden = add_calendar("acc-1", "/cal/hidden", false);
    elsewhere = add_calendar("acc-2", "/cal/work", true);
  }

  // The id is read back by path after the upsert, because set_calendar_visible and the events
  // refer to the calendar by id.
  std::string add_calendar(const std::string& account, const std::string& path, bool shown) {
    CalendarInfo c;
    c.account_id = account;
    c.path = path;
    EXPECT_TRUE(store.upsert_calendar(c));
    CalendarInfo got;
    EXPECT_TRUE(store.get_calendar_by_path(account, path, got));
    EXPECT_TRUE(store.set_calendar_visible(got.id, shown));
    return got.id;
  }

  // Every event has the same organiser, so a search for that name returns events whatever their
  // title. A failed ASSERT leaves only this helper, not the test that called it.
  void add_event(const std::string& calendar, const std::string& account, const std::string& uid,
                 const std::string& title, int64_t start) {
    CalEvent e;
    e.calendar_id = calendar;
    e.account_id = account;
    e.icsuid = uid;
    e.href = uid + ".ics";
    e.title = title;
    e.start_epoch = start;
    e.organizer_name = "Zoë Organiser";
    ASSERT_TRUE(store.upsert_cal_event(e));
  }

  static std::vector<std::string> uids(const std::vector<CalEvent>& events) {
    std::vector<std::string> out;
    for (const CalEvent& e : events) out.push_back(e.icsuid);
    return out;
  }

  std::string visible, hidden, elsewhere;
};

TEST_F(EventSearchTest, VisibilityAccountAndQueryDecideWhichEventsComeBack) {
  // Start times are out of insertion order, 300 before 100, so the expected lists show that events
  // come back earliest first.
  add_event(visible, "acc-1", "late", "Team standup", 300);
  add_event(visible, "acc-1", "early", "Team review", 100);
  add_event(hidden, "acc-1", "private", "Team secret", 200);
  add_event(elsewhere, "acc-2", "theirs", "Team offsite", 50);
  add_event(visible, "acc-1", "cjk", "東京会議", 400);

  using V = std::vector<std::string>;
  EXPECT_EQ(uids(store.search_cal_events("acc-1", "team", false)), (V{"early", "late"}));
  EXPECT_EQ(uids(store.search_cal_events("acc-1", "team", true)), (V{"early", "private", "late"}));
  // Without an account the search covers both, and the acc-2 event at 50 sorts ahead of the
  // others. The hidden calendar stays out.
  EXPECT_EQ(uids(store.search_cal_events("", "team", false)), (V{"theirs", "early", "late"}));
  EXPECT_EQ(uids(store.search_cal_events("acc-1", "organiser", false)),
            (V{"early", "late", "cjk"}));
  EXPECT_EQ(uids(store.search_cal_events("acc-1", "京会", false)), (V{"cjk"}));
  // OR is a required word that no event contains, so even the standup event is not returned.
  EXPECT_EQ(uids(store.search_cal_events("acc-1", "standup OR", false)), V{});
  // A query without a word finds no events, even with hidden calendars included, unlike the
  // message search, which lists everything when it has no query.
  for (const char* nothing : {"", "   ", "!!!"}) {
    EXPECT_TRUE(store.search_cal_events("", nothing, true).empty()) << nothing;
  }
}

}  // namespace
}  // namespace orvane
