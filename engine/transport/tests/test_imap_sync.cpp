/*
 * Checks account sync from its pure decisions up to whole runs against Dovecot, and against relays
 * that refuse, drop or cut what Dovecot would not. A typical test changes the server's mailbox
 * through mailbox_, runs the fixture's sync(), and compares the result's counters with the rows
 * and folder state in the store. The folder's watermark links one run to the next: while it is
 * valid, a later run may find the folder unchanged or read just the changes. Many tests therefore
 * check that it is withheld whenever messages were left behind, and that the following run then
 * fetches them.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <set>

#include "peers/imap_relay.h"
#include "peers/peers_env.h"
#include "store/base/date_parse.h"
#include "transport/imap_sync.h"
#include "transport/tests/cutting_relay.h"
#include "transport/tests/sync_mailbox.h"

namespace orvane {
namespace {

// ---- Pure rules ------------------------------------------------------------

TEST(WatermarkDecide, FullUnchangedOrIncremental) {
  using D = WatermarkDecision;
  struct Case {
    const char* name;
    bool valid;
    // Each pair holds the stored value, then the server's: uv for UIDVALIDITY, ex for EXISTS, next
    // for UIDNEXT, ms for HIGHESTMODSEQ. A 0 in uv or ms means the value is not known.
    int64_t uv_stored, uv_server, ex_stored, ex_server, next_stored, next_server, ms_stored,
        ms_server;
    D want;
  };
  // Incremental needs growth that adds up. With two new messages EXISTS goes from 10 to 12 and
  // UIDNEXT from 11 to 13, both by 2, so nothing was removed. With an expunge and an append
  // UIDNEXT rises by 1 while EXISTS stays at 10, so a message has gone, and only a full comparison
  // can tell which. A new UID with HIGHESTMODSEQ still at 50 contradicts itself and is compared in
  // full too.
  const Case cases[] = {
      {"nothing changed", true, 7, 7, 10, 10, 11, 11, 50, 50, D::unchanged},
      {"flag change only", true, 7, 7, 10, 10, 11, 11, 50, 51, D::incremental},
      {"two new messages", true, 7, 7, 10, 12, 11, 13, 50, 52, D::incremental},
      {"no watermark", false, 7, 7, 10, 10, 11, 11, 50, 50, D::full},
      {"stored UIDVALIDITY unknown", true, 0, 7, 10, 10, 11, 11, 50, 50, D::full},
      {"server UIDVALIDITY unknown", true, 7, 0, 10, 10, 11, 11, 50, 50, D::full},
      {"UIDVALIDITY changed", true, 7, 8, 10, 10, 11, 11, 50, 50, D::full},
      {"UIDNEXT went back", true, 7, 7, 10, 10, 11, 10, 50, 50, D::full},
      {"EXISTS went back", true, 7, 7, 10, 9, 11, 11, 50, 51, D::full},
      {"HIGHESTMODSEQ went back", true, 7, 7, 10, 10, 11, 11, 50, 49, D::full},
      {"no server HIGHESTMODSEQ", true, 7, 7, 10, 10, 11, 11, 50, 0, D::full},
      {"no stored HIGHESTMODSEQ", true, 7, 7, 10, 10, 11, 11, 0, 0, D::full},
      {"expunge and append", true, 7, 7, 10, 10, 11, 12, 50, 53, D::full},
      {"expunge only", true, 7, 7, 10, 9, 11, 11, 50, 52, D::full},
      {"new UID without new modseq", true, 7, 7, 10, 11, 11, 12, 50, 50, D::full},
  };
  for (const Case& c : cases)
    EXPECT_EQ(watermark_decide(c.valid, c.uv_stored, c.uv_server, c.ex_stored, c.ex_server,
                               c.next_stored, c.next_server, c.ms_stored, c.ms_server),
              c.want)
        << c.name;
}

TEST(OrderSyncFolders, InboxThenRolesThenTheRestInListOrder) {
  // INBOX moves from third place to first. Archive, Sent and inbox-copy follow in list order
  // because they have a role, and the lower-case \inbox counts as an ordinary one. Notes and Work,
  // without a role, come last.
  EXPECT_EQ(order_sync_folders({{"Archive", "\\Archive"},
                                {"Notes", ""},
                                {"INBOX", "\\Inbox"},
                                {"Sent", "\\Sent"},
                                {"inbox-copy", "\\inbox"},  // not exactly the inbox role
                                {"Work", ""}}),
            (std::vector<std::string>{"INBOX", "Archive", "Sent", "inbox-copy", "Notes", "Work"}));
  EXPECT_TRUE(order_sync_folders({}).empty());
}

// ---- Against Dovecot -------------------------------------------------------

const char* const kWithAttachment =
    "From: Ann <ann@example.org>\r\n"
    "To: bob@example.org\r\n"
    "Subject: Report attached\r\n"
    "Date: Tue, 04 Mar 2025 10:00:00 +0000\r\n"
    "Message-ID: <report@example.org>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
    "\r\n"
    "--b1\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "See the report.\r\n"
    "--b1\r\n"
    "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQKJcTl8uXrCg==\r\n"
    "--b1--\r\n";

// Each test works with its own mail user, directory and store, so exact counts such as
// messages_added need no allowance for mail left by another test.
class ImapSync : public ::testing::Test {
 protected:
  void SetUp() override {
    peers::trust_test_ca();
    user_ = unique_test_user("t-sync-");
    // A writable array, because mkdtemp puts the name it chose in place of the XXXXXX.
    char tmpl[] = "/tmp/orvane-sync-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Attachment files land inside the test's directory and are removed with it. The last argument
    // makes setenv replace the value the previous test left.
    setenv("ORVANE_ATTACHMENTS_DIR", (dir_ + "/attachments").c_str(), 1);
    store_ = std::make_unique<Store>(dir_ + "/engine.db");
    account_.id = "acct-sync";
    account_.email = user_ + "@example.org";
    account_.imap_host = "127.0.0.1";
    account_.imap_port = peers::port("IMAP_PORT");
    account_.imap_tls = false;
    account_.username = user_;
    account_.provider_profile = "selfhosted";
    std::string err;
    ASSERT_TRUE(store_->add_account(account_, err)) << err;
    // Acts as another client of the same user: what it changes on the server reaches the store
    // only through a sync.
    mailbox_ = std::make_unique<Mailbox>(user_);
  }
  void TearDown() override {
    // The store is released before its directory is deleted, so that the database is no longer
    // open when its file goes.
    mailbox_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // One sync; stop_calls counts how often the cancel predicate was asked.
  SyncResult sync(const std::string& only_folder = "", std::function<bool()> stop = nullptr) {
    // Both records are cleared here and so describe the latest run; a test has to read them before
    // it syncs again.
    stop_calls_ = 0;
    progress_.clear();
    return imap_sync_account(
        *store_, account_, only_folder, "testpw", false,
        [&] {
          ++stop_calls_;
          // Without a stop function nothing is cancelled, but the question has been counted all
          // the same.
          return stop && stop();
        },
        [&](const SyncProgress& p) { progress_.push_back(p); });
  }

  Message stored(const std::string& folder, uint32_t uid) {
    Message m;
    // ASSERT would need a function returning void. If the lookup fails, the test is marked as
    // failed and goes on with a default Message.
    EXPECT_TRUE(store_->get_message_by_uid(account_.id, folder, uid, m)) << folder << " " << uid;
    return m;
  }

  Folder folder(const std::string& path) {
    Folder f;
    EXPECT_TRUE(store_->get_folder(account_.id, path, f)) << path;
    return f;
  }

  std::string user_;
  std::string dir_;
  std::unique_ptr<Store> store_;
  Account account_;
  std::unique_ptr<Mailbox> mailbox_;
  int stop_calls_ = 0;
  std::vector<SyncProgress> progress_;
};

TEST_F(ImapSync, FirstSyncStoresEverythingAndSecondFindsEveryFolderUnchanged) {
  // Appended with the last argument true, which comes back as seen in the store; the undated
  // message is appended with false and must stay unseen.
  uint32_t report = mailbox_->append("INBOX", kWithAttachment, true);
  uint32_t undated = mailbox_->append("INBOX", plain_message("No date", "", false), false,
                                      mailimap_date_time_new(7, 3, 2025, 9, 5, 0, 100));
  uint32_t archived = mailbox_->append("Archive", plain_message("Kept"));

  SyncResult first = sync();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.messages_added, 3);
  EXPECT_EQ(first.messages_added_at_end, 3);
  // Every folder but the public namespace's root, which cannot be selected.
  EXPECT_EQ(first.folders_done, first.folders_total - 1);
  std::set<std::string> reported;
  // A folder can be reported more than once, so the names go through a set before they are
  // compared with folders_done.
  for (const SyncProgress& p : progress_) reported.insert(p.folder);
  EXPECT_EQ(reported.size(), static_cast<size_t>(first.folders_done));
  EXPECT_FALSE(reported.count("Public"));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front().folder, "INBOX");  // the inbox goes first
  EXPECT_EQ(progress_.front().folder_index, 1);
  // The counter in the progress reports runs across folders: two messages from INBOX and one from
  // Archive.
  EXPECT_EQ(progress_.back().messages_added, 3);

  Message m = stored("INBOX", report);
  EXPECT_EQ(m.subject, "Report attached");
  EXPECT_NE(m.body_text.find("See the report."), std::string::npos);
  EXPECT_TRUE(m.seen);
  json attachments = store_->attachments_of(m.id);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].value("filename", ""), "report.pdf");
  EXPECT_EQ(attachments[0].value("state", ""), "landed");
  EXPECT_TRUE(std::filesystem::exists(attachments[0].value("local_path", "")));

  Message u = stored("INBOX", undated);
  // The server's INTERNALDATE (Dovecot gives it in its own zone).
  EXPECT_EQ(date_epoch_strict(u.date_iso), 1741334700) << u.date_iso;
  EXPECT_FALSE(u.seen);
  EXPECT_EQ(stored("Archive", archived).subject, "Kept");

  Folder inbox = folder("INBOX");
  EXPECT_TRUE(inbox.wm_valid);
  EXPECT_EQ(inbox.highest_uid, undated);
  EXPECT_EQ(inbox.total, 2);

  SyncResult second = sync();
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.messages_added, 0);
  EXPECT_EQ(second.flag_updates, 0);
  EXPECT_EQ(second.local_deletions, 0);
  // An unchanged folder still counts as done.
  EXPECT_EQ(second.folders_done, first.folders_done);
  // Only the check before each folder: no page of heads, window or batch.
  EXPECT_EQ(stop_calls_, second.folders_total);
}

TEST_F(ImapSync, ServerFlagChangeIsMirroredIncrementally) {
  uint32_t a = mailbox_->append("INBOX", plain_message("One"));
  mailbox_->append("INBOX", plain_message("Two"));
  ASSERT_TRUE(sync("INBOX").ok);
  EXPECT_FALSE(stored("INBOX", a).flagged);

  // EXISTS and UIDNEXT stay as they are and HIGHESTMODSEQ rises, which is the "flag change only"
  // row of WatermarkDecide.
  mailbox_->add_flag("INBOX", a, mailimap_flag_new_flagged());
  SyncResult r = sync("INBOX");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.flag_updates, 1);
  EXPECT_EQ(r.messages_added, 0);
  EXPECT_TRUE(stored("INBOX", a).flagged);
  // Folder check and one page of heads: no flag window, so incremental.
  EXPECT_EQ(stop_calls_, 2);
}

TEST_F(ImapSync, NewMessagesArriveIncrementally) {
  mailbox_->append("INBOX", plain_message("Old"));
  ASSERT_TRUE(sync("INBOX").ok);
  uint32_t n1 = mailbox_->append("INBOX", plain_message("New one"));
  uint32_t n2 = mailbox_->append("INBOX", plain_message("New two"));

  SyncResult r = sync("INBOX");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.messages_added, 2);
  EXPECT_EQ(stored("INBOX", n1).subject, "New one");
  EXPECT_EQ(stored("INBOX", n2).subject, "New two");
  Folder f = folder("INBOX");
  // UIDNEXT lies one past the newest UID, hence n2 + 1. The watermark has to move on with the new
  // mail; the third sync, which adds nothing, confirms that it did.
  EXPECT_EQ(f.wm_uidnext, n2 + 1);
  EXPECT_EQ(f.highest_uid, n2);
  EXPECT_EQ(sync("INBOX").messages_added, 0);
}

TEST_F(ImapSync, ExpungedOnTheServerIsRemovedLocally) {
  uint32_t gone = mailbox_->append("INBOX", plain_message("Goes"));
  uint32_t stays = mailbox_->append("INBOX", plain_message("Stays"));
  ASSERT_TRUE(sync("INBOX").ok);
  // EXISTS falls from 2 to 1 while UIDNEXT stays, so the next run compares in full, which is how
  // the missing UID is noticed.
  mailbox_->expunge("INBOX", gone);

  SyncResult r = sync("INBOX");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.local_deletions, 1);
  Message m;
  EXPECT_FALSE(store_->get_message_by_uid(account_.id, "INBOX", gone, m));
  EXPECT_EQ(stored("INBOX", stays).subject, "Stays");
  EXPECT_EQ(folder("INBOX").total, 1);
}

TEST_F(ImapSync, ChangedUidvalidityWipesAndRefetches) {
  mailbox_->create("Work");
  mailbox_->append("Work", plain_message("Before one"));
  mailbox_->append("Work", plain_message("Before two"));
  ASSERT_TRUE(sync("Work").ok);
  int64_t old_validity = folder("Work").uidvalidity;

  // A folder deleted and created again under its old name gets a new UIDVALIDITY, and the UIDs
  // stored for the old one no longer mean anything.
  mailbox_->remove("Work");
  mailbox_->create("Work");
  uint32_t uid = mailbox_->append("Work", plain_message("After"));
  SyncResult r = sync("Work");
  ASSERT_TRUE(r.ok) << r.error;
  Folder f = folder("Work");
  // Guards the premise: with the same UIDVALIDITY the checks below would say nothing about the
  // wipe.
  ASSERT_NE(f.uidvalidity, old_validity);
  EXPECT_EQ(r.messages_added, 1);
  EXPECT_EQ(store_->count_messages(account_.id, "Work"), 1);
  // The new folder may hand out a UID that the store knew from the old one, so the subject has to
  // show that the row is the new message.
  EXPECT_EQ(stored("Work", uid).subject, "After");
}

TEST_F(ImapSync, OnlyFolderSyncsThatFolderAlone) {
  mailbox_->append("INBOX", plain_message("Inbox mail"));
  uint32_t uid = mailbox_->append("Archive", plain_message("Archived mail"));

  SyncResult r = sync("Archive");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.folders_total, 1);
  EXPECT_EQ(r.messages_added, 1);
  EXPECT_EQ(stored("Archive", uid).subject, "Archived mail");
  EXPECT_EQ(store_->count_messages(account_.id, "INBOX"), 0);

  // A folder name the server does not list is no error: the run succeeds with nothing to do and
  // reports no progress.
  SyncResult missing = sync("No such folder");
  EXPECT_TRUE(missing.ok);
  EXPECT_EQ(missing.folders_total, 0);
  EXPECT_TRUE(progress_.empty());
}

TEST_F(ImapSync, CancelFinishesTheFolderWithoutWatermarkAndStops) {
  mailbox_->append("INBOX", plain_message("Bulk"));
  // Each copy_all doubles the folder, so the one message becomes 2, 4, 8 and, after eight rounds,
  // 256.
  for (int i = 0; i < 8; ++i) mailbox_->copy_all("INBOX");  // 256 messages
  mailbox_->append("Archive", plain_message("Later"));
  constexpr int kInbox = 256;
  constexpr int kBatch = static_cast<int>(kFetchBatchFirstUids);
  static_assert(kBatch < kInbox, "the folder must take more than one batch");

  // Stop as soon as the first batch is stored.
  SyncResult r = sync("", [&] { return store_->count_messages(account_.id, "INBOX") > 0; });
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.messages_added, kBatch);
  EXPECT_EQ(store_->count_messages(account_.id, "INBOX"), kBatch);
  // Part of the folder is still unread. A watermark now could let the next run take the folder for
  // unchanged and miss the rest.
  EXPECT_FALSE(folder("INBOX").wm_valid);
  EXPECT_EQ(store_->count_messages(account_.id, "Archive"), 0);

  SyncResult rest = sync();
  ASSERT_TRUE(rest.ok) << rest.error;
  // What INBOX still lacked, 256 less the first batch, and the one message in Archive that the
  // cancelled run did not reach.
  EXPECT_EQ(rest.messages_added, kInbox - kBatch + 1);
  EXPECT_EQ(store_->count_messages(account_.id, "INBOX"), kInbox);
}

TEST_F(ImapSync, FolderWithMoreNewMessagesThanOneRunTakesNoWatermark) {
  uint32_t oldest = mailbox_->append("INBOX", "Subject: x\r\n\r\nx\r\n");
  // Eleven doublings of one message give 2048, which is 48 more than the 2000 a run takes.
  for (int i = 0; i < 11; ++i) mailbox_->copy_all("INBOX");  // 2048 messages

  SyncResult first = sync("INBOX");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.messages_added, 2000);  // the newest 2000
  EXPECT_EQ(first.messages_remaining, 48);
  Message m;
  EXPECT_FALSE(store_->get_message_by_uid(account_.id, "INBOX", oldest, m));
  // With a watermark the next runs would find the folder unchanged and the
  // 48 oldest messages would never arrive.
  EXPECT_FALSE(folder("INBOX").wm_valid);

  SyncResult second = sync("INBOX");
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.messages_added, 48);
  EXPECT_EQ(second.messages_remaining, 0);
  EXPECT_TRUE(store_->get_message_by_uid(account_.id, "INBOX", oldest, m));
  // Nothing remains on the server that the store lacks, so the watermark can now be set.
  EXPECT_TRUE(folder("INBOX").wm_valid);
}

TEST_F(ImapSync, SentPlaceholdersAreReplacedByTheirServerCopies) {
  // Sent is synced once while still empty, so the run after the placeholders are added is the
  // first read of Sent they go through.
  ASSERT_TRUE(sync("Sent").ok);
  auto placeholder = [&](int64_t uid, const std::string& subject, const std::string& message_id) {
    Message p;
    p.account_id = account_.id;
    p.folder_path = "Sent";
    // Negative UIDs keep placeholders apart from server copies, since the UIDs a server assigns
    // are positive.
    p.uid = uid;
    p.origin = MessageOrigin::sent_by_provider;
    p.subject = subject;
    p.from = "Ann <ann@example.org>";
    p.message_id = message_id;
    p.date_iso = "Wed, 05 Mar 2025 10:00:00 +0000";
    ASSERT_TRUE(store_->upsert_message(p));
  };
  placeholder(-1, "Sent from here", "<sent-1@example.org>");
  placeholder(-2, "Weekly", "");  // two alike, without Message-IDs
  placeholder(-3, "Weekly", "");
  placeholder(-4, "Never uploaded", "<sent-4@example.org>");
  placeholder(-5, "Filed late", "<sent-5@example.org>");

  // Server copies are not \Seen, and are stored as the server holds them,
  // in Sent as anywhere.
  uint32_t uid = mailbox_->append("Sent", plain_message("Sent from here", "<sent-1@example.org>"));
  mailbox_->append("Sent", plain_message("Weekly", "<w1@example.org>"));
  mailbox_->append("Sent", plain_message("Weekly", "<w2@example.org>"));
  SyncResult r = sync("Sent");
  ASSERT_TRUE(r.ok) << r.error;
  // The three copies settle three placeholders: -1 has the Message-ID of its copy, while -2 and -3
  // have none and must pair one to one with the two Weekly copies, whose Message-IDs they cannot
  // match.
  EXPECT_EQ(r.messages_added, 3);
  Message copy = stored("Sent", uid);
  EXPECT_EQ(copy.message_id, "<sent-1@example.org>");
  EXPECT_FALSE(copy.seen);
  Message m;
  for (int64_t gone : {-1, -2, -3})
    EXPECT_FALSE(store_->get_message_by_uid(account_.id, "Sent", gone, m)) << gone;
  EXPECT_TRUE(store_->get_message_by_uid(account_.id, "Sent", -4, m));
  EXPECT_TRUE(store_->get_message_by_uid(account_.id, "Sent", -5, m));
  // Three server copies and the two placeholders still waiting, -4 and -5.
  EXPECT_EQ(store_->count_messages(account_.id, "Sent"), 5);

  // The provider may file its copy moments after the send: a sent copy
  // waits through one read of Sent that finds no copy of it, not two. The
  // next read takes the copy filed since for it, and removes the one still
  // not filed, also where Sent took nothing new meanwhile.
  uint32_t late = mailbox_->append("Sent", plain_message("Filed late", "<sent-5@example.org>"));
  r = sync("Sent");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.messages_added, 1);
  // Two placeholders go but one deletion is counted: -5 is replaced by the copy that has just
  // arrived, while -4 is dropped without one.
  EXPECT_EQ(r.local_deletions, 1);
  for (int64_t gone : {-4, -5})
    EXPECT_FALSE(store_->get_message_by_uid(account_.id, "Sent", gone, m)) << gone;
  EXPECT_EQ(stored("Sent", late).message_id, "<sent-5@example.org>");
  // From 5, one copy came in and -4 and -5 went, which leaves 4.
  EXPECT_EQ(store_->count_messages(account_.id, "Sent"), 4);
  placeholder(-6, "Not filed either", "<sent-6@example.org>");
  // Nothing new is appended between these runs, so the placeholder has to be aged even when the
  // server's folder has not changed: it survives the first run and is gone after the second.
  for (bool stays : {true, false}) {
    ASSERT_TRUE(sync("Sent").ok);
    EXPECT_EQ(store_->get_message_by_uid(account_.id, "Sent", -6, m), stays);
  }
  EXPECT_EQ(store_->count_messages(account_.id, "Sent"), 4);
}

TEST_F(ImapSync, MessageTheStoreRefusesIsFetchedAgainNextTime) {
  uint32_t good = mailbox_->append("INBOX", plain_message("Fine"));
  uint32_t refused = mailbox_->append("INBOX", plain_message("Refused"));
  std::string err;
  // The trigger makes SQLite abort the insert for this one subject. The server hands over both
  // messages and the store keeps one, without a fault on the connection.
  ASSERT_TRUE(
      store_->exec("CREATE TRIGGER refuse BEFORE INSERT ON messages "
                   "WHEN NEW.subject = 'Refused' BEGIN SELECT RAISE(ABORT, 'no'); END",
                   err))
      << err;

  // Mail the server handed over and the store did not keep: the sync says
  // so, and counts it among what the next run fetches.
  SyncResult r = sync("INBOX");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.category, "local");
  EXPECT_EQ(r.error, "1 new message could not be stored; the next sync fetches it again");
  EXPECT_EQ(r.messages_added, 1);
  // The message counts as remaining because the next run must fetch it. The two counters below
  // tell the causes apart: the store did not keep it, as opposed to the server not returning it.
  EXPECT_EQ(r.messages_remaining, 1);
  EXPECT_EQ(r.messages_not_stored, 1);
  EXPECT_EQ(r.messages_not_returned, 0);
  EXPECT_EQ(stored("INBOX", good).subject, "Fine");
  EXPECT_FALSE(folder("INBOX").wm_valid);  // so the next sync compares in full

  ASSERT_TRUE(store_->exec("DROP TRIGGER refuse", err)) << err;
  SyncResult again = sync("INBOX");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.messages_added, 1);
  EXPECT_EQ(again.messages_remaining, 0);
  EXPECT_EQ(stored("INBOX", refused).subject, "Refused");
  EXPECT_TRUE(folder("INBOX").wm_valid);
}

TEST_F(ImapSync, SessionLostForGoodEndsTheSync) {
  for (int i = 0; i < 10; ++i) mailbox_->append("INBOX", plain_message("M" + std::to_string(i)));
  CuttingRelay relay(0, true);  // breaks the body fetch, then refuses every reconnect
  // sync() passes account_ itself, so the changed port takes effect although the account row saved
  // in SetUp is left alone.
  account_.imap_port = relay.port();

  SyncResult r = sync("INBOX");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "IMAP session lost during fetch: INBOX");
  EXPECT_EQ(r.category, "network");
  EXPECT_EQ(r.messages_added_at_end, 0);
  // The broken run has still left a folder row, or folder() would fail the test, but the row must
  // not claim that the folder was read in full.
  EXPECT_FALSE(folder("INBOX").wm_valid);
}

TEST_F(ImapSync, RefusedLoginIsAnAuthFailure) {
  // Called directly because the fixture's sync() logs in with the right password. Both callbacks
  // are empty here, so the sync also has to work without a cancel check or a progress listener.
  SyncResult r = imap_sync_account(*store_, account_, "", "wrong-password", false, {}, {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.category, "auth");
  EXPECT_EQ(r.error, "IMAP login rejected by server (127.0.0.1 answered: Authentication failed.)");
  EXPECT_EQ(r.messages_added_at_end, 0);

  Account nobody = account_;
  nobody.imap_port = 1;  // nothing listens there
  SyncResult down = imap_sync_account(*store_, nobody, "", "testpw", false, {}, {});
  EXPECT_FALSE(down.ok);
  // A server that cannot be reached must not be reported as "auth", the category of a wrong
  // password.
  EXPECT_EQ(down.category, "network");
  EXPECT_EQ(down.error, "cannot connect to the IMAP server: " + nobody.imap_host +
                            ":1 refused the connection; check the port and that the server is "
                            "running");
}

// ---- Servers Dovecot cannot play, through a relay --------------------------

// The relay's refusal of the command line: "<tag> NO <text>".
std::string refuse(const std::string& line) {
  // Repeating the tag ends the command the client is waiting on: "a5 ENABLE CONDSTORE" gets "a5 NO
  // refused by the test relay".
  return line.substr(0, line.find(' ')) + " NO refused by the test relay\r\n";
}

TEST_F(ImapSync, ServerRefusingCondstoreIsComparedInFullEveryRun) {
  uint32_t uid = mailbox_->append("INBOX", plain_message("One"));
  ImapRelay relay({.answer = [](const std::string& line) {
    return line.find(" ENABLE ") != std::string::npos ? refuse(line) : "";
  }});
  account_.imap_port = relay.port();

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    // The flag changes between the runs, so a second run that wrongly took the folder for
    // unchanged would leave flagged false in the store.
    if (run == 2) mailbox_->add_flag("INBOX", uid, mailimap_flag_new_flagged());
    // Lines that ask for RFC822.SIZE are counted as flag windows. One more in each run shows that
    // the folder was compared both times.
    int windows_before = relay.count_client_lines("RFC822.SIZE");
    SyncResult r = sync("INBOX");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(folder("INBOX").wm_valid);
    EXPECT_EQ(relay.count_client_lines("RFC822.SIZE"), windows_before + 1);
    EXPECT_EQ(stored("INBOX", uid).flagged, run == 2);
  }
  // Without CONDSTORE the client must not ask for changes since a modification sequence, in either
  // run.
  EXPECT_EQ(relay.count_client_lines("CHANGEDSINCE"), 0);
}

// A folder whose UIDNEXT the server did not state: the UID of its last
// message bounds what is read, so new mail comes and nothing goes. Without
// EXISTS as well its size is unknown unless it is stated as 0: compared
// against nothing, every local copy would go.
TEST_F(ImapSync, FolderWithoutUidnextIsReadUpToItsLastUidOrFailsKeepingItsMessages) {
  uint32_t uid = mailbox_->append("INBOX", plain_message("Stays"));
  // Runs straight against Dovecot, so the store holds a copy that a comparison with wrong bounds
  // could delete.
  ASSERT_TRUE(sync("INBOX").ok);
  struct Case {
    const char* name;
    std::vector<std::string> dropped;  // server lines holding one of these never arrive
    bool ok;                           // Drafts, which holds nothing, syncs alike
  } cases[] = {
      {"no UIDNEXT", {"[UIDNEXT "}, true},
      {"no UIDNEXT, no EXISTS", {"[UIDNEXT ", " EXISTS"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row brings its own new message, so whether it arrives shows if the folder was read in
    // that row.
    const uint32_t added = mailbox_->append("INBOX", plain_message(c.name));
    ImapRelay relay({.drop = [&](const std::string& line) {
      for (const std::string& text : c.dropped)
        if (line.find(text) != std::string::npos) return true;
      return false;
    }});
    account_.imap_port = relay.port();
    SyncResult r = sync("INBOX");
    EXPECT_EQ(r.ok, c.ok);
    // Holds in both rows: a reply that lacks numbers is no evidence that a message has gone.
    EXPECT_EQ(r.local_deletions, 0);
    EXPECT_EQ(stored("INBOX", uid).subject, "Stays");
    Message m;
    EXPECT_EQ(store_->get_message_by_uid(account_.id, "INBOX", added, m), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error, "folder sync incomplete");
      EXPECT_EQ(r.category, "server");
      // With the size unknown, the folder is given up before any message is asked for.
      EXPECT_EQ(relay.count_client_lines("UID FETCH"), 0);
    }
    EXPECT_EQ(sync("Drafts").ok, c.ok);
  }
}

TEST_F(ImapSync, ChangedMessageMissingLocallyFallsBackToAFullComparison) {
  uint32_t a = mailbox_->append("INBOX", plain_message("One"));
  mailbox_->append("INBOX", plain_message("Two"));
  ASSERT_TRUE(sync("INBOX").ok);
  // Guards the premise: without a valid watermark the run would compare in full anyway and the
  // fallback would not be tested.
  ASSERT_TRUE(folder("INBOX").wm_valid);
  ASSERT_TRUE(store_->delete_message_local(stored("INBOX", a).id));
  // The flag makes the server report this UID as changed, and the incremental run then meets a
  // change to a message whose row was just deleted.
  mailbox_->add_flag("INBOX", a, mailimap_flag_new_flagged());

  SyncResult r = sync("INBOX");
  ASSERT_TRUE(r.ok) << r.error;
  // The deleted message counts as added again, and it comes with the flag set in the meantime.
  EXPECT_EQ(r.messages_added, 1);
  EXPECT_TRUE(stored("INBOX", a).flagged);
  EXPECT_EQ(folder("INBOX").total, 2);
}

TEST_F(ImapSync, RefusedFlagWindowFailsTheFolderWithoutRemovingAnything) {
  for (const char* s : {"One", "Two", "Three"}) mailbox_->append("INBOX", plain_message(s));
  ASSERT_TRUE(sync("INBOX").ok);
  // Gives the folder something to read. Left unchanged, it could be skipped by its watermark and
  // the refusal would not be met.
  mailbox_->append("INBOX", plain_message("Four"));
  ImapRelay relay({.answer = [](const std::string& line) {
    return line.find("RFC822.SIZE") != std::string::npos ? refuse(line) : "";
  }});
  account_.imap_port = relay.port();

  SyncResult r = sync("INBOX");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "folder sync incomplete");
  EXPECT_EQ(r.category, "server");
  // A refused window says nothing about which messages exist. Taken as an empty answer, it would
  // remove the three stored ones.
  EXPECT_EQ(r.local_deletions, 0);
  EXPECT_EQ(r.messages_added, 0);
  EXPECT_EQ(store_->count_messages(account_.id, "INBOX"), 3);
}

TEST_F(ImapSync, RefusedBodyFetchLeavesTheMessagesForTheNextRun) {
  uint32_t a = mailbox_->append("INBOX", plain_message("One"));
  mailbox_->append("INBOX", plain_message("Two"));
  ImapRelay relay({.answer = [](const std::string& line) {
    return line.find("BODY.PEEK[]") != std::string::npos ? refuse(line) : "";
  }});
  account_.imap_port = relay.port();

  SyncResult r = sync("INBOX");
  // Bodies the server refuses do not fail the run, unlike messages the store refuses. The missing
  // watermark is what leaves them for the next run.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.messages_added, 0);
  EXPECT_FALSE(folder("INBOX").wm_valid);

  // Back to Dovecot itself, so the next run gets the bodies.
  account_.imap_port = peers::port("IMAP_PORT");
  SyncResult next = sync("INBOX");
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(next.messages_added, 2);
  EXPECT_EQ(stored("INBOX", a).subject, "One");
}

TEST_F(ImapSync, ConnectionLostBetweenFoldersFailsTheSyncAndTheNextRunResumes) {
  for (const char* s : {"One", "Two"}) mailbox_->append("INBOX", plain_message(s));
  uint32_t archived = mailbox_->append("Archive", plain_message("Later"));
  // Atomic because the rule runs on another thread, while sync() occupies the test's own.
  std::atomic<int> selects{0};
  ImapRelay relay({.cut = [&](const std::string& line) {
    // The && lets the counter move on SELECT lines only. INBOX is opened by the first, so the cut
    // falls on the folder after it, and a later SELECT counts 3 or more and passes.
    return line.find(" SELECT ") != std::string::npos && ++selects == 2;
  }});
  account_.imap_port = relay.port();

  SyncResult r = sync();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.category, "network");
  // Checks the beginning of the text alone; the folder named after it depends on the order in
  // which the server lists the folders.
  EXPECT_EQ(r.error.rfind("IMAP session lost during sync: ", 0), 0u) << r.error;
  EXPECT_EQ(r.folders_done, 1);
  EXPECT_EQ(store_->count_messages(account_.id, "INBOX"), 2);  // what was done stays

  account_.imap_port = peers::port("IMAP_PORT");
  SyncResult next = sync();
  ASSERT_TRUE(next.ok) << next.error;
  // The two INBOX messages were stored before the cut and are not counted again, which leaves the
  // one in Archive.
  EXPECT_EQ(next.messages_added, 1);
  EXPECT_EQ(stored("Archive", archived).subject, "Later");
}

}  // namespace
}  // namespace orvane
