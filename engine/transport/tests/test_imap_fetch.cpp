/*
 * Tests the way of a message from the choice of UIDs for each request to its row in the store. The
 * first tests need no server: they plan batches, fold UID sets, format dates and judge progress on
 * values and libetpan structures built by hand. A second part forks a child that stores prepared
 * answers, kills it, and checks the database it leaves. The last part runs against Dovecot, where
 * a Mailbox session changes the server's side while link_ fetches over another connection,
 * directly or through a CuttingRelay. There a test appends its messages first, then calls
 * imap_reconnect to open the session, and only then fetches.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <unordered_set>

#include "store/sql.h"
#include "store/tests/temp_dir.h"
#include "transport/imap_fetch.h"
#include "transport/imap_fetched.h"
#include "transport/tests/cutting_relay.h"
#include "transport/tests/sync_mailbox.h"

namespace orvane {
namespace {

constexpr uint64_t kMiB = 1048576;

// Drops total_size, so that a whole plan compares with one nested list of UIDs; the sizes are
// checked apart.
std::vector<std::vector<uint32_t>> uids_of(const std::vector<FetchBatch>& batches) {
  std::vector<std::vector<uint32_t>> out;
  for (const FetchBatch& b : batches) out.push_back(b.uids);
  return out;
}

TEST(PlanFetchBatches, CutsByCountAndDeclaredSize) {
  // Small enough that the count cuts them: the first batches grow from
  // kFetchBatchFirstUids to the full kFetchBatchMaxUids.
  static_assert(kFetchBatchFirstUids * 8 == kFetchBatchMaxUids,
                "the growth below is written for three doublings");
  // Local names keep the expected counts in step with the constants: if both change by the same
  // factor, the test still holds.
  constexpr uint32_t kFull = kFetchBatchMaxUids;
  constexpr uint32_t kFirst = kFetchBatchFirstUids;
  std::vector<uint32_t> many;
  DeclaredSizes small;
  // The count is built from the batches expected below: 1 + 2 + 4 = 7 times kFirst while the
  // batches double, then two full ones, then 20 left over.
  for (uint32_t uid = 1; uid <= 7 * kFirst + 2 * kFull + 20; ++uid) {
    many.push_back(uid);
    small[uid] = 10000;
  }
  auto batches = plan_fetch_batches(many, small);
  std::vector<size_t> counts;
  for (const FetchBatch& b : batches) counts.push_back(b.uids.size());
  EXPECT_EQ(counts, (std::vector<size_t>{kFirst, 2 * kFirst, 4 * kFirst, kFull, kFull, 20}));
  EXPECT_EQ(batches[0].uids.front(), 1u);
  EXPECT_EQ(batches[1].uids.front(), kFirst + 1);
  EXPECT_EQ(batches.back().uids.back(), many.back());
  // The last batch holds 20 messages of 10000 bytes, so its total must be its own 200000 and not a
  // running sum over the plan.
  EXPECT_EQ(batches.back().total_size, 200000u);

  struct Case {
    const char* name;
    std::vector<uint32_t> uids;
    DeclaredSizes sizes;
    std::vector<std::vector<uint32_t>> want;
  };
  // The size rule behind these rows: a message opens a new batch when the current one is not empty
  // and adding it would pass 8 MiB. With 5, 4 and 1 MiB, 5 + 4 = 9 closes the first batch and 4 +
  // 1 = 5 stays together. A message of 9 MiB still gets a batch, and even one of unknown size,
  // counted as 0, cannot join it, since 9 + 0 is over the limit.
  const Case cases[] = {
      {"empty list gives no batch", {}, {}, {}},
      {"5+4 would pass 8 MiB; 4+1 fits",
       {1, 2, 3},
       {{1, 5 * kMiB}, {2, 4 * kMiB}, {3, 1 * kMiB}},
       {{1}, {2, 3}}},
      {"a message over the limit travels alone",
       {4, 5, 6},
       {{4, 100}, {5, 20 * kMiB}, {6, 100}},
       {{4}, {5}, {6}}},
      {"exactly 8 MiB stays together", {1, 2}, {{1, 4 * kMiB}, {2, 4 * kMiB}}, {{1, 2}}},
      {"unknown sizes count as 0", {9, 3, 7}, {{3, 8 * kMiB}}, {{9, 3, 7}}},
      {"a batch over the limit takes nothing more", {9, 3, 7}, {{3, 9 * kMiB}}, {{9}, {3}, {7}}},
      {"order is kept as given", {30, 20, 10}, {}, {{30, 20, 10}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uids_of(plan_fetch_batches(c.uids, c.sizes)), c.want) << c.name;

  // Same sizes as the second row above, now for the totals: 5 MiB alone, then 4 + 1 = 5 MiB.
  auto sized = plan_fetch_batches({1, 2, 3}, {{1, 5 * kMiB}, {2, 4 * kMiB}, {3, 1 * kMiB}});
  EXPECT_EQ(sized[0].total_size, 5 * kMiB);
  EXPECT_EQ(sized[1].total_size, 5 * kMiB);
}

// The set as IMAP writes it.
std::string set_text(const std::vector<uint32_t>& uids) {
  // The set belongs to the caller and is freed below, once its items have been turned into text.
  mailimap_set* set = imap_uid_set(uids);
  std::string text;
  for (clistiter* it = clist_begin(set->set_list); it; it = clist_next(it)) {
    auto* item = static_cast<mailimap_set_item*>(clist_content(it));
    if (!text.empty()) text += ",";
    text += std::to_string(item->set_first);
    // A single UID is an item whose first and last are equal, so it is written without a colon.
    if (item->set_last != item->set_first) text += ":" + std::to_string(item->set_last);
  }
  mailimap_set_free(set);
  return text;
}

// Only neighbours in the given order are joined, and only when the second is one above the first.
// So 12,9,8,7 folds nothing, and in 1,2,4,5,3 the late 3 does not close the gap between 1:2 and
// 4:5. The last line ends at the largest 32-bit UID, where adding one would wrap to 0.
TEST(ImapUidSet, FoldsAscendingRunsIntoRanges) {
  EXPECT_EQ(set_text({7, 8, 9, 12}), "7:9,12");
  EXPECT_EQ(set_text({12, 9, 8, 7}), "12,9,8,7");
  EXPECT_EQ(set_text({5}), "5");
  EXPECT_EQ(set_text({1, 2, 4, 5, 3}), "1:2,4:5,3");
  EXPECT_EQ(set_text({4294967294u, 4294967295u}), "4294967294:4294967295");
}

// A message attribute list holding only the given INTERNALDATE.
struct DatedAttributes {
  mailimap_msg_att* att = nullptr;
  // Takes ownership of dt, which is freed with the attribute list. A null dt leaves the list
  // empty, as in an answer without INTERNALDATE.
  explicit DatedAttributes(mailimap_date_time* dt) {
    clist* list = clist_new();
    if (dt) {
      auto* st = mailimap_msg_att_static_new(MAILIMAP_MSG_ATT_INTERNALDATE, nullptr, dt, nullptr,
                                             nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, 0);
      clist_append(list,
                   mailimap_msg_att_item_new(MAILIMAP_MSG_ATT_ITEM_STATIC, nullptr, st, nullptr));
    }
    att = mailimap_msg_att_new(list);
  }
  ~DatedAttributes() { mailimap_msg_att_free(att); }
};

TEST(ExtractInternaldate, FormatsDayMonthYearTimeAndZone) {
  struct Case {
    int day, month, year, hour, min, sec, zone;
    const char* want;
  };
  // The zone is the decimal number of its hhmm digits, not minutes: 530 means +0530, and -30 means
  // -0030. A month outside 1 to 12 is shown as Jan, while a day or year of 0 gives an empty
  // string.
  const Case cases[] = {
      {7, 3, 2025, 9, 5, 0, 100, "7 Mar 2025 09:05:00 +0100"},
      {31, 12, 1999, 23, 59, 59, -500, "31 Dec 1999 23:59:59 -0500"},
      {1, 1, 2024, 0, 0, 0, 0, "1 Jan 2024 00:00:00 +0000"},
      {15, 6, 2020, 12, 30, 7, 530, "15 Jun 2020 12:30:07 +0530"},
      {2, 13, 2021, 1, 2, 3, -30, "2 Jan 2021 01:02:03 -0030"},  // month out of range
      {2, 0, 2021, 1, 2, 3, 0, "2 Jan 2021 01:02:03 +0000"},
      {0, 5, 2021, 1, 2, 3, 0, ""},  // no day
      {5, 5, 0, 1, 2, 3, 0, ""},     // no year
  };
  for (const Case& c : cases) {
    DatedAttributes a(mailimap_date_time_new(c.day, c.month, c.year, c.hour, c.min, c.sec, c.zone));
    EXPECT_EQ(extract_internaldate(a.att), c.want) << c.want;
  }
  // No date in the list and no list at all both give an empty string rather than a crash.
  DatedAttributes none(nullptr);
  EXPECT_EQ(extract_internaldate(none.att), "");
  EXPECT_EQ(extract_internaldate(nullptr), "");
}

TEST(SyncProgressSlow, FolderOverTwoMinutesOrSyncOverTenAndThenStays) {
  const int64_t t = 1700000000;
  struct Case {
    bool already;
    int64_t sync_start, folder_start, now;
    bool want;
  };
  // Both limits are strict: 120 s in a folder is not yet slow, 121 s is. In the third row the
  // folder has run 100 s and the sync exactly 600 s, so neither counts. A start of 0 means
  // unknown; taken as a time, it would make the age about 1.7 billion seconds and mark the sync
  // slow at once.
  const Case cases[] = {
      {false, t, t, t + 120, false},
      {false, t, t, t + 121, true},  // folder over 120 s
      {false, t, t + 500, t + 600, false},
      {false, t, t + 500, t + 601, true},  // sync over 600 s
      {false, 0, 0, t, false},             // unknown starts never count
      {false, 0, t, t + 121, true},
      {false, t, 0, t + 601, true},
      {true, t, t, t, true},  // stays slow
  };
  for (const Case& c : cases)
    EXPECT_EQ(sync_progress_mark_slow(c.already, c.sync_start, c.folder_start, c.now), c.want)
        << c.now - c.folder_start << " " << c.now - c.sync_start;
}

TEST(SyncProgressJson, EightKeysInSortedOrder) {
  const int64_t t = 1700000000;
  // The struct gives seven of the keys; the eighth, progress_updated_at, comes from the time
  // passed as second argument, here t + 5, so that it differs from folder_started_at.
  SyncProgress p{"INBOX", 1, 5, t, 12, 300, false};
  json j = sync_progress_json(p, t + 5);
  EXPECT_EQ(j.dump(),
            "{\"added\":12,\"folder\":\"INBOX\",\"folder_index\":1,\"folder_started_at\":" +
                std::to_string(t) + ",\"folders_total\":5,\"progress_updated_at\":" +
                std::to_string(t + 5) + ",\"remaining\":300,\"slow\":false}");
}

// ---- A process killed while it stores a batch ------------------------------

mailimap_msg_att_item* static_item(int type, mailimap_msg_att_body_section* section, uint32_t uid) {
  // section and uid fill the last two slots of the static attribute; a caller sets the one that
  // its type names and passes null or 0 for the other. The item owns section from here on.
  return mailimap_msg_att_item_new(
      MAILIMAP_MSG_ATT_ITEM_STATIC, nullptr,
      mailimap_msg_att_static_new(type, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                  nullptr, section, uid),
      nullptr);
}

// A message with a word to search for and an attachment to land.
std::string crash_message(uint32_t uid) {
  std::string text;
  for (int line = 0; line < 40; ++line) text += "Line " + std::to_string(line) + " of notes.\r\n";
  std::string data;
  // 76 is a multiple of 4, so each line is whole base64 and decodes to 57 bytes; 30 lines make an
  // attachment of 1710 bytes.
  for (int line = 0; line < 30; ++line) data += std::string(76, 'A') + "\r\n";
  return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Batch " +
         std::to_string(uid) +
         "\r\nDate: Wed, 05 Mar 2025 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nsurvivorword " +
         text +
         "--b\r\nContent-Type: application/pdf; name=r.pdf\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         data + "--b--\r\n";
}

// The answer to UID FETCH (UID FLAGS BODY[]) of count messages from first.
clist* fetch_answer(uint32_t first, uint32_t count) {
  clist* answer = clist_new();
  for (uint32_t uid = first; uid < first + count; ++uid) {
    clist* items = clist_new();
    clist_append(items, static_item(MAILIMAP_MSG_ATT_UID, nullptr, uid));
    clist* flags = clist_new();
    // Odd UIDs are seen and even ones unread, 25 of each in a batch of 50, so a folder's unread
    // count cannot pass by being equal to its total.
    if (uid % 2)
      clist_append(flags,
                   mailimap_flag_fetch_new(MAILIMAP_FLAG_FETCH_OTHER, mailimap_flag_new_seen()));
    clist_append(items,
                 mailimap_msg_att_item_new(MAILIMAP_MSG_ATT_ITEM_DYNAMIC,
                                           mailimap_msg_att_dynamic_new(flags), nullptr, nullptr));
    std::string raw = crash_message(uid);
    // The body section below keeps only the pointer body->str, so the string must be one that
    // libetpan can find again from that pointer when it frees the answer.
    MMAPString* body = mmap_string_new_len(raw.data(), raw.size());
    mmap_string_ref(body);  // so that freeing the answer releases it
    clist_append(items, static_item(MAILIMAP_MSG_ATT_BODY_SECTION,
                                    mailimap_msg_att_body_section_new(mailimap_section_new(nullptr),
                                                                      0, body->str, raw.size()),
                                    0));
    clist_append(answer, mailimap_msg_att_new(items));
  }
  return answer;
}

// A child process stores batch after batch and tells the parent, through a
// pipe, when a batch starts ("B") and which UIDs each stored batch reported
// ("U<uid>"). The parent kills it at some point inside a later batch, then
// opens the store: every reported message is there whole (row, full-text
// row, attachment row and file), the batch that was cut is there whole or
// not at all, and the counts are those of the rows.
TEST(StoreFetchedKilled, NothingReportedStoredIsLostAndNothingIsHalfWritten) {
  TempDir dir;
  const std::string db = dir.file("engine.db");
  constexpr uint32_t kBatch = 50;
  constexpr int kBatches = 6;
  // Carried over from round to round: a later kill must not lose what an earlier round reported
  // either.
  std::set<uint32_t> reported;
  // Waits between the start of the third batch and the kill, spread so that the rounds cut the
  // child at different points of its work.
  const int delays_ms[] = {0, 3, 15, 40};
  for (int round = 0; round < static_cast<int>(std::size(delays_ms)); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round has 300 UIDs of its own, starting at 1, 301, 601 and 901, because the database
    // keeps the rows of the rounds before.
    const uint32_t first = 1 + static_cast<uint32_t>(round) * kBatch * kBatches;
    std::vector<clist*> answers;
    // Built before the fork, so the child has its own copy of the answers and the parent frees the
    // ones it holds.
    for (int b = 0; b < kBatches; ++b) answers.push_back(fetch_answer(first + b * kBatch, kBatch));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit only: returning would run the rest of the test a second
    // time, along with the destructors of objects it shares with the parent, such as dir.
    if (pid == 0) {
      close(fds[0]);
      setenv("ORVANE_ATTACHMENTS_DIR", dir.file("attachments").c_str(), 1);
      // The ids of rows are made here, never in the parent: a child would
      // inherit the parent's id generator and repeat its ids.
      Store store(db);
      Account a;
      a.id = "acct-kill";
      std::string err;
      store.add_account(a, err);  // fails, harmlessly, after the first round
      Folder inbox;
      inbox.account_id = a.id;
      inbox.path = "INBOX";
      store.upsert_folder(inbox);
      std::unordered_set<uint32_t> requested;
      for (uint32_t uid = first; uid < first + kBatch * kBatches; ++uid) requested.insert(uid);
      std::unordered_set<uint32_t> fetched;
      FolderFetch folder;
      int32_t added = 0;
      for (clist* answer : answers) {
        std::string line = "B\n";
        // folder.stored grows over the batches of a round; entries from this index on belong to
        // the batch about to be stored.
        const size_t before = folder.stored.size();
        if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
        // The UIDs are reported only after this call returns, so a "U" line states that the
        // message is stored. They go out by write() and not stdio, because a buffer in the child's
        // memory would be lost with the kill, while bytes in the pipe stay readable.
        imap_store_fetched(store, answer, "acct-kill", "INBOX", requested, fetched, folder, added);
        line.clear();
        for (size_t i = before; i < folder.stored.size(); ++i)
          line += "U" + std::to_string(folder.stored[i].uid) + "\n";
        if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
      }
      _exit(0);
    }
    // Without this the parent would hold a writing end itself, and fgets would never see the end
    // of the pipe after the child's death.
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char buf[64];
    int started = 0;
    bool killed = false;
    while (fgets(buf, sizeof buf, in)) {
      if (buf[0] == 'U') reported.insert(static_cast<uint32_t>(std::strtoul(buf + 1, nullptr, 10)));
      // The third "B" follows the reports of two whole batches, so the kill has something to lose.
      // Reading goes on after it, to collect reports that were already in the pipe.
      if (buf[0] == 'B' && ++started == 3 && !killed) {
        usleep(delays_ms[round] * 1000);
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    fclose(in);
    int status = 0;
    // The child is reaped before the store is opened, so no other process is still writing to the
    // database when it is checked.
    waitpid(pid, &status, 0);
    for (clist* answer : answers) mailimap_fetch_list_free(answer);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not cut";
    // Two batches of 50 precede each kill, which makes at least 100 reported UIDs after the first
    // round and 400 after the fourth.
    EXPECT_GE(reported.size(), static_cast<size_t>(2 * kBatch * (round + 1)));

    Store store(db);
    ASSERT_TRUE(store.integrity_ok());
    std::set<uint32_t> present;
    {
      Statement st(store.db, "SELECT uid FROM messages WHERE account_id='acct-kill'");
      while (st.next_row()) present.insert(static_cast<uint32_t>(st.int64(0)));
    }
    // The reverse is allowed: a batch may be stored whole although the kill came before its
    // report.
    for (uint32_t uid : reported) EXPECT_TRUE(present.count(uid)) << "reported UID " << uid << " lost";
    // Whole batches only.
    for (uint32_t b = first; b < first + kBatch * kBatches; b += kBatch) {
      size_t in_batch = 0;
      for (uint32_t uid = b; uid < b + kBatch; ++uid) in_batch += present.count(uid);
      EXPECT_TRUE(in_batch == 0 || in_batch == kBatch) << "batch from " << b << ": " << in_batch;
    }
    // crash_message puts this word into every body, so the hits must be as many as the rows; fewer
    // would mean a row without its full-text entry.
    std::vector<Message> found = store.search("acct-kill", "survivorword", "", "", "", 0, 0, -1,
                                              -1, 0, "", nullptr);
    EXPECT_EQ(found.size(), present.size());
    for (const Message& m : found) {
      json attachments = store.attachments_of(m.id);
      ASSERT_EQ(attachments.size(), 1u) << m.uid;
      std::string path = attachments[0].value("local_path", "");
      EXPECT_TRUE(std::filesystem::exists(path)) << m.uid << " " << path;
    }
    Folder inbox;
    ASSERT_TRUE(store.get_folder("acct-kill", "INBOX", inbox));
    // The counts kept on the folder must match the rows after a kill too, so they have to change
    // together with them.
    EXPECT_EQ(inbox.total, static_cast<int64_t>(present.size()));
    Statement unread(store.db, "SELECT COUNT(*) FROM messages WHERE seen=0");
    ASSERT_TRUE(unread.next_row());
    EXPECT_EQ(inbox.unread, unread.int64(0));
  }
}

// ---- Against Dovecot -------------------------------------------------------

class FetchLayer : public ::testing::Test {
 protected:
  // Sets up a fresh user, directory and store, and fills link_ without connecting it: a test
  // appends its messages and then calls imap_reconnect. mailbox_ logs in to Dovecot's own port, so
  // pointing link_ at a relay later leaves it untouched.
  void SetUp() override {
    peers::trust_test_ca();
    user_ = unique_test_user("t-fetch-");
    char tmpl[] = "/tmp/orvane-fetch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ORVANE_ATTACHMENTS_DIR", (dir_ + "/attachments").c_str(), 1);
    store_ = std::make_unique<Store>(dir_ + "/engine.db");
    link_.account.id = "acct-fetch";
    link_.account.imap_host = "127.0.0.1";
    link_.account.imap_port = peers::port("IMAP_PORT");
    link_.account.imap_tls = false;
    link_.account.username = user_;
    link_.secret = "testpw";
    std::string err;
    ASSERT_TRUE(store_->add_account(link_.account, err)) << err;
    mailbox_ = std::make_unique<Mailbox>(user_);
  }
  void TearDown() override {
    // The session may be null here, after a failed login or when the test has closed it itself.
    if (link_.session) imap_close_session(link_.session);
    mailbox_.reset();
    // The store is closed before its directory is removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Fetches uids of INBOX through the link; messages added.
  int fetch(const std::vector<uint32_t>& uids, FolderFetch& out) {
    int32_t added = 0;
    imap_fetch_new_messages(*store_, link_, "INBOX", uids, {}, nullptr, out, added);
    return added;
  }

  std::string subject_of(uint32_t uid) {
    Message m;
    store_->get_message_by_uid(link_.account.id, "INBOX", uid, m);
    return m.subject;
  }

  std::string user_;
  std::string dir_;
  std::unique_ptr<Store> store_;
  ImapSyncLink link_;
  std::unique_ptr<Mailbox> mailbox_;
};

TEST_F(FetchLayer, StoresTheAskedMessagesAndCountsMissingOnes) {
  uint32_t a = mailbox_->append("INBOX", plain_message("First"));
  uint32_t b = mailbox_->append("INBOX", plain_message("Second"), true);
  ASSERT_TRUE(imap_reconnect(link_, "INBOX"));

  FolderFetch out;
  // UID 9999 stands between two real ones, to show that a gap does not stop the messages after it.
  EXPECT_EQ(fetch({a, 9999, b}, out), 2);
  EXPECT_EQ(out.unfetched, 1);  // the server has no UID 9999
  EXPECT_FALSE(out.session_lost);
  ASSERT_EQ(out.stored.size(), 2u);
  EXPECT_FALSE(out.stored[0].id.empty());
  EXPECT_TRUE(out.stored[0].body_text.empty());  // candidates carry no bodies
  EXPECT_EQ(subject_of(a), "First");
  Message m;
  ASSERT_TRUE(store_->get_message_by_uid(link_.account.id, "INBOX", b, m));
  EXPECT_TRUE(m.seen);
  EXPECT_NE(m.body_text.find("Body of Second."), std::string::npos);
}

TEST_F(FetchLayer, FlagUpdatesSentAlongAFetchAreNotStoredAsMessages) {
  uint32_t a = mailbox_->append("INBOX", plain_message("Kept whole"));
  uint32_t b = mailbox_->append("INBOX", plain_message("Next"));
  ASSERT_TRUE(imap_reconnect(link_, "INBOX"));
  FolderFetch first;
  ASSERT_EQ(fetch({a}, first), 1);

  // Another session flags a: the server tells this one along its next
  // command's answer, with the UID but without a body.
  mailbox_->add_flag("INBOX", a, mailimap_flag_new_flagged());
  // Fetches without storing, so that the answer can be looked at first: the test proves something
  // only if the update of a is really in it.
  clist* result = nullptr;
  ASSERT_EQ(imap_fetch_uids(link_.session, {b}, &result), MAILIMAP_NO_ERROR);
  bool update_of_a = false;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it))
    update_of_a |= imap_read_fetched(static_cast<mailimap_msg_att*>(clist_content(it))).uid == a;
  EXPECT_TRUE(update_of_a) << "the server sent no flag update along the fetch";

  std::unordered_set<uint32_t> fetched;
  FolderFetch second;
  int32_t added = 0;
  // Only b is asked for, so the entry for a must neither count as added nor replace the stored
  // message with an empty one.
  imap_store_fetched(*store_, result, link_.account.id, "INBOX", {b}, fetched, second, added);
  mailimap_fetch_list_free(result);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(fetched, std::unordered_set<uint32_t>{b});
  Message kept;
  ASSERT_TRUE(store_->get_message_by_uid(link_.account.id, "INBOX", a, kept));
  EXPECT_EQ(kept.subject, "Kept whole");
  EXPECT_NE(kept.body_text.find("Body of Kept whole."), std::string::npos);
}

// The answer breaks before its first byte, between two messages, and in
// the middle of a message's literal (where a closed connection once made
// the mail library read for ever).
TEST_F(FetchLayer, BrokenBatchReconnectsOnceAndFetchesTheRestOneByOne) {
  std::vector<uint32_t> uids;
  for (int i = 0; i < 20; ++i)
    uids.push_back(mailbox_->append("INBOX", plain_message("M" + std::to_string(i))));
  // Bytes are counted from the first body fetch on. A cut of 0 passes nothing of the answer; the
  // twenty messages come to 2360 bytes even before the protocol text around them, so a cut of 2000
  // still falls inside.
  for (size_t cut : {0, 100, 1000, 1200, 2000}) {
    SCOPED_TRACE(cut);
    // A new relay for each cut, since a relay breaks only its first connection.
    CuttingRelay relay(cut, false);
    link_.account.imap_port = relay.port();
    ASSERT_TRUE(imap_reconnect(link_, "INBOX"));

    FolderFetch out;
    fetch(uids, out);
    EXPECT_EQ(out.unfetched, 0);
    EXPECT_FALSE(out.session_lost);
    // One connection from imap_reconnect above and one after the break: the messages fetched
    // singly share the second.
    EXPECT_EQ(relay.connections(), 2);
    for (size_t i = 0; i < uids.size(); ++i) EXPECT_EQ(subject_of(uids[i]), "M" + std::to_string(i));
    imap_close_session(link_.session);
    // The closed session must not stay in link_, where TearDown would close it again.
    link_.session = nullptr;
  }
}

TEST_F(FetchLayer, ReconnectThatCannotLogInLeavesNoSession) {
  uint32_t a = mailbox_->append("INBOX", plain_message("Unreached"));
  ASSERT_TRUE(imap_reconnect(link_, "INBOX"));
  // The connection breaks and the password no longer works.
  shutdown(mailstream_low_get_fd(mailstream_get_low(link_.session->imap_stream)), SHUT_RDWR);
  // The fetch finds its connection dead and tries to reconnect with this password, so the login is
  // what fails.
  link_.secret = "wrong";

  FolderFetch out;
  EXPECT_EQ(fetch({a}, out), 0);
  EXPECT_TRUE(out.session_lost);
  // After a lost session the link holds null, not a dead pointer, and callers have to check for
  // that before using it.
  EXPECT_EQ(link_.session, nullptr);

  // A session that logs in but cannot select the folder stays.
  link_.secret = "testpw";
  // False therefore does not mean that there is no session: here the login worked and only the
  // folder is missing.
  EXPECT_FALSE(imap_reconnect(link_, "No such folder"));
  EXPECT_NE(link_.session, nullptr);
  // A line break in the name would end the command and let the rest be read as a second one; the
  // name is refused and the session kept.
  EXPECT_FALSE(imap_reconnect(link_, "INBOX\r\nA1 DELETE Archive"));  // never sent
  EXPECT_NE(link_.session, nullptr);
}

}  // namespace
}  // namespace orvane
