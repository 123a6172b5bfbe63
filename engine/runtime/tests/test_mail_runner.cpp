// Mail operations run against Dovecot: full and one-folder syncs with their
// events and progress record, login and credential failures, the OAuth
// retry, preemption and cancelling before the work starts, rebuilds and
// folder-list refreshes.

#include <set>

#include "peers/loopback_listener.h"
#include "peers/peers_env.h"
#include "runtime/tests/op_test_engine.h"
#include "store/base/clock.h"
#include "transport/tests/sync_mailbox.h"
#include "transport/vault.h"

namespace orvane {
namespace {

// Gives each test its own mail user and mailbox on the test server, and builds accounts in the
// engine's store that sign in as that user. A test fills the mailbox, calls run to take one
// operation from acceptance to its end, then compares three views of the outcome: the finished
// record, the events sent, and the account and messages left in the store.
class MailRunner : public OpTestEngine {
 protected:
  void SetUp() override {
    OpTestEngine::SetUp();
    peers::trust_test_ca();
    setenv("ORVANE_ATTACHMENTS_DIR", dir.file("attachments").c_str(), 1);
    // The tests compare exact message counts, so the mailbox must not hold mail from another test;
    // a user name of its own sees to that.
    user = unique_test_user("t-run-");
    mailbox = std::make_unique<Mailbox>(user);
  }
  void TearDown() override {
    mailbox.reset();
    OpTestEngine::TearDown();
  }

  // The test user's account, with its password in the vault.
  Account dovecot_account(const std::string& id, const std::string& password = "testpw") {
    Account a;
    a.id = id;
    a.email = user + "@example.org";
    a.imap_host = "127.0.0.1";
    a.imap_port = peers::port("IMAP_PORT");
    a.imap_tls = false;
    a.username = user;
    a.provider_profile = "selfhosted";
    std::string err;
    EXPECT_TRUE(engine->store.add_account(a, err)) << err;
    // The password is kept apart from the account row, under the account id. Passing a wrong one
    // therefore gives an account that is complete in the store and fails at login.
    EXPECT_TRUE(keychain_set("orvane.password", id, password).ok);
    return a;
  }

  // The same user signing in with XOAUTH2: a stored access token that the
  // server does not take, and a refresh token for refresh_user.
  Account oauth_account(const std::string& id, const std::string& refresh_user) {
    Account a;
    a.id = id;
    a.email = user + "@example.org";
    a.imap_host = "127.0.0.1";
    a.imap_port = peers::port("IMAP_PORT");
    a.imap_tls = false;
    a.username = user;
    a.auth_type = "oauth2";
    a.token_endpoint = peers::value("OAUTH_TOKEN_URL");
    a.client_id = peers::value("OAUTH_CLIENT_ID");
    std::string err;
    EXPECT_TRUE(engine->store.add_account(a, err)) << err;
    EXPECT_TRUE(keychain_set("orvane.access", id, "revoked-token").ok);
    // The expiry lies an hour ahead, so by the clock the token is still good. It takes the
    // server's refusal, not the stored time, to show that a refresh is needed.
    EXPECT_TRUE(keychain_set("orvane.access_expiry", id, std::to_string(now_epoch() + 3600)).ok);
    // The name in the refresh token decides whose access token comes back: with the test user's
    // own name the retried login works, with another name it is refused again.
    EXPECT_TRUE(keychain_set("orvane.refresh", id, "refresh-" + refresh_user).ok);
    return a;
  }

  // Waits for the operation to end and returns its finished record, the source of the result,
  // error and counts the tests compare. Because it blocks, two operations that must overlap have
  // to call accept_mail_op directly.
  json run(const Account& account, const std::string& type, const std::string& scope = "") {
    return wait_finished(engine->accept_mail_op(account, type, scope, "command", false).op->id);
  }

  // The account passed to run is const and keeps the status it had when built, so a status set by
  // the engine has to be read back from the store.
  Account stored(const std::string& id) {
    Account a;
    EXPECT_TRUE(engine->store.get_account(id, a));
    return a;
  }

  // Event names and data since the last call.
  std::vector<json> take_events() {
    // Swapping under the lock empties the shared list in the same step, so an event added by
    // another thread is either in this batch or in the next, not lost between a copy and a clear.
    std::lock_guard<std::mutex> lock(events_mutex);
    std::vector<json> out;
    out.swap(events);
    return out;
  }

  // Sums over all folders the store lists, so a message wiped from or added to any of them changes
  // the result.
  int count_messages(const std::string& account_id) {
    int n = 0;
    for (const Folder& f : engine->store.list_folders(account_id))
      n += static_cast<int>(engine->store.list_message_heads(account_id, f.path, 0, 10000).size());
    return n;
  }

  std::string user;
  std::unique_ptr<Mailbox> mailbox;
};

TEST_F(MailRunner, FullAndOneFolderSyncsTellTheirEnd) {
  mailbox->append("INBOX", plain_message("One"));
  mailbox->append("INBOX", plain_message("Two"));
  mailbox->create("Work");
  mailbox->append("Work", plain_message("Three"));
  Account account = dovecot_account("acc-1");

  json done = run(account, "sync");
  EXPECT_EQ(done["result"], "succeeded");
  EXPECT_TRUE(done["error"].is_null());
  // INBOX, Work and the five special folders; the public namespace's root
  // cannot be selected.
  const int folders = done["counts"]["folders_done"];
  // The exact number depends on the server's namespaces, so a lower bound is checked here and the
  // reported number is reused in the comparisons below.
  EXPECT_GE(folders, 7);
  // The folder that cannot be selected counts in the total but not as done: 7 done goes with a
  // total of 8. The 3 messages added are two from INBOX and one from Work.
  EXPECT_EQ(done["counts"], (json{{"folders_done", folders},
                                  {"folders_total", folders + 1},
                                  {"messages_added", 3},
                                  {"messages_deleted", 0},
                                  {"messages_not_returned", 0},
                                  {"messages_not_stored", 0},
                                  {"messages_remaining", 0},
                                  {"messages_updated", 0}}));
  // The order is part of the check: syncing, then the final progress, then connected, and
  // sync_finished last, after the account already has its new status.
  std::vector<json> seen = take_events();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["data"],
            (json{{"account_id", "acc-1"}, {"status", "syncing"}, {"reason", "command"}}));
  EXPECT_EQ(seen[1]["event"], "sync_progress");
  EXPECT_EQ(seen[1]["data"], (json{{"account_id", "acc-1"},
                                   {"folder", ""},
                                   {"fetched", 3},
                                   {"folders", folders},
                                   {"remaining", 0},
                                   {"done", true}}));
  EXPECT_EQ(seen[2]["data"],
            (json{{"account_id", "acc-1"}, {"status", "connected"}, {"reason", "command"}}));
  EXPECT_EQ(seen[3]["event"], "sync_finished");
  EXPECT_EQ(stored("acc-1").status, "connected");

  mailbox->append("Work", plain_message("Four"));
  done = run(account, "sync_folder", "Work");
  EXPECT_EQ(done["scope"], "Work");
  EXPECT_EQ(done["counts"]["folders_total"], 1);
  // "Three" is already stored from the full sync, so "Four" is the one message added.
  EXPECT_EQ(done["counts"]["messages_added"], 1);
  json progress = events_named("sync_progress").back();
  // A one-folder sync names its folder here, where the full sync above sent an empty string.
  EXPECT_EQ(progress["folder"], "Work");
  EXPECT_EQ(progress["fetched"], 1);
  EXPECT_EQ(progress["folders"], 1);
}

TEST_F(MailRunner, ProgressGoesIntoTheInflightRecordOfItsOwnOperation) {
  mailbox->append("INBOX", plain_message("One"));
  Account account = dovecot_account("acc-1");
  // The record is written by hand and run_sync is called directly, without accept_mail_op, so that
  // the test chooses both operation ids and can make them match or differ.
  engine->store.sync_state_save_inflight("acc-1", R"({"op_id":"op-mine","type":"sync"})");
  // The last argument answers whether to stop; a constant false lets the run go to its end.
  Engine::SyncRunOutcome out = engine->run_sync(account, "INBOX", "command", "op-mine", [] { return false; });
  ASSERT_TRUE(out.sync.ok) << out.sync.error;
  json progress = inflight("acc-1")["progress"];
  EXPECT_EQ(progress["folder"], "INBOX");
  EXPECT_EQ(progress["folders_total"], 1);
  EXPECT_EQ(progress["added"], 1);
  EXPECT_GT(progress["progress_updated_at"].get<int64_t>(), 0);

  // Another operation's record is left alone.
  engine->store.sync_state_save_inflight("acc-1", R"({"op_id":"op-newer","type":"sync"})");
  // Runs again as op-mine while the record now belongs to op-newer. Saving that record replaced
  // the first one with its progress, so any progress found afterwards would have been written by
  // this run.
  engine->run_sync(account, "INBOX", "command", "op-mine", [] { return false; });
  EXPECT_FALSE(inflight("acc-1").contains("progress"));
}

TEST_F(MailRunner, RefusedLoginOrMissingCredentialNeedsTheUser) {
  const std::string refused = "IMAP login rejected by server (127.0.0.1 answered: Authentication failed.)";
  Account account = dovecot_account("acc-1", "wrong");
  json done = run(account, "sync");
  EXPECT_EQ(done["result"], "failed");
  EXPECT_EQ(done["error"], (json{{"category", "auth"},
                                 {"message", refused},
                                 {"retryable", false},
                                 {"owner", "acc-1"}}));
  Account a = stored("acc-1");
  EXPECT_EQ(a.status, "needs_reauth");
  EXPECT_EQ(a.status_category, "auth");
  std::vector<json> seen = take_events();
  // Two more than a successful sync sends: syncing, the needs_reauth status, the needs_reauth
  // event, engine_error, a closing account_status, and sync_finished.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1]["data"], (json{{"account_id", "acc-1"},
                                   {"status", "needs_reauth"},
                                   {"reason", refused},
                                   {"category", "auth"}}));
  EXPECT_EQ(seen[2]["event"], "needs_reauth");
  EXPECT_EQ(seen[2]["data"], (json{{"account_id", "acc-1"}, {"reason", refused}}));
  EXPECT_EQ(seen[3]["data"], (json{{"category", "auth"},
                                   {"message", refused},
                                   {"retryable", false},
                                   {"owner", "acc-1"}}));
  EXPECT_EQ(seen[3]["event"], "engine_error");
  EXPECT_EQ(seen[4]["event"], "account_status");
  EXPECT_EQ(seen[5]["event"], "sync_finished");

  // With the password gone there is no login to try. The outcome is still an auth error that is
  // not retryable, but the message carries no server answer.
  ASSERT_TRUE(keychain_delete("orvane.password", "acc-1").ok);
  done = run(account, "sync");
  EXPECT_EQ(done["error"], (json{{"category", "auth"},
                                 {"message", "no credential stored for account"},
                                 {"retryable", false},
                                 {"owner", "acc-1"}}));
  EXPECT_EQ(stored("acc-1").status, "needs_reauth");
}

// The stored token is refused at login although it has not expired. The refresh token belongs to
// the same user, so the new token is accepted and the first refusal leaves no trace in the result
// or the account status.
TEST_F(MailRunner, RevokedAccessTokenIsRefreshedOnceAndTheSyncRetried) {
  mailbox->append("INBOX", plain_message("One"));
  Account account = oauth_account("acc-1", user);
  json done = run(account, "sync");
  EXPECT_EQ(done["result"], "succeeded");
  EXPECT_EQ(done["counts"]["messages_added"], 1);
  EXPECT_EQ(stored("acc-1").status, "connected");
  std::string token;
  // Reading the vault shows that the refreshed token replaced the revoked one under the same key,
  // and was not just used for this run.
  ASSERT_TRUE(keychain_get("orvane.access", "acc-1", token).ok);
  EXPECT_EQ(token, peers::value("OAUTH_TOKEN_PREFIX") + user);
}

TEST_F(MailRunner, TokenRefusedAgainAfterRefreshNeedsTheUser) {
  // The refresh gives a token the server takes for another user only.
  Account account = oauth_account("acc-1", "t-someone-else");
  // The refresh itself succeeds here; it is the second login that fails. That refusal is final, so
  // the error is not retryable and the account waits for the user.
  json done = run(account, "sync");
  EXPECT_EQ(done["result"], "failed");
  EXPECT_EQ(done["error"]["category"], "auth");
  EXPECT_EQ(done["error"]["message"], "XOAUTH2 login rejected by server (127.0.0.1 answered: Authentication failed.)");
  EXPECT_EQ(done["error"]["retryable"], false);
  Account a = stored("acc-1");
  EXPECT_EQ(a.status, "needs_reauth");
  EXPECT_EQ(a.status_category, "auth");
}

// Without a fresh token to try, nothing is known of the sign-in yet when
// the token endpoint could not be asked: the run fails as that failure,
// to be tried again, and the user is not asked to sign in.
TEST_F(MailRunner, TokenRefusedWithTheTokenEndpointOutOfReachIsTriedAgainLater) {
  Account account = oauth_account("acc-1", user);
  // Listening yields a free loopback port and closing the listener at once leaves nobody on it, so
  // the refresh request fails to connect.
  int closed = 0;
  ::close(peers::listen_loopback(closed));
  account.token_endpoint = "http://127.0.0.1:" + std::to_string(closed) + "/token";
  std::string err;
  // Changing the local copy is not enough: the new endpoint has to be in the store as well, so
  // that both agree when the operation runs.
  ASSERT_TRUE(engine->store.update_account_config(account, err)) << err;
  json done = run(account, "sync");
  EXPECT_EQ(done["result"], "failed");
  EXPECT_EQ(done["error"]["category"], "network");
  EXPECT_EQ(done["error"]["retryable"], true);
  // The message keeps both failures in the order they happened, login first and refresh second,
  // while category and retryable follow the second.
  EXPECT_EQ(done["error"]["message"],
            "XOAUTH2 login rejected by server (127.0.0.1 answered: Authentication failed.); token refresh network "
            "failure");
  EXPECT_EQ(stored("acc-1").status, "error");
  EXPECT_TRUE(events_named("needs_reauth").empty());
}

TEST_F(MailRunner, OperationStoppedBeforeItStartedDoesNoWork) {
  mailbox->append("INBOX", plain_message("One"));
  Account account = dovecot_account("acc-1");
  run(account, "sync");
  ASSERT_EQ(count_messages("acc-1"), 1);
  // Drops the events of the first sync. Without this its "syncing" status would still be in the
  // list and the check for no account_status below would fail.
  take_events();

  // A sync preempted by a rebuild, and that rebuild stopped, before either
  // thread ran.
  block(engine->mail_slots, "acc-1");
  // Both operations are accepted while the account's slot is held, so neither can begin. The
  // rebuild must not merge into the waiting sync but replace it, and the cancel then hits the
  // rebuild. Releasing earlier would let one of them start and do real work.
  Engine::AcceptResult sync = engine->accept_mail_op(account, "sync", "", "command", false);
  Engine::AcceptResult rebuild = engine->accept_mail_op(account, "rebuild", "", "command", false);
  ASSERT_FALSE(rebuild.merged);
  ASSERT_TRUE(engine->cancel_sync_op("acc-1", true, "stop_sync", ""));
  release();
  json preempted = wait_finished(sync.op->id);
  json stopped = wait_finished(rebuild.op->id);
  EXPECT_EQ(preempted["result"], "preempted");
  EXPECT_EQ(preempted["error"], (json{{"category", "local"},
                                      {"message", "superseded by rebuild"},
                                      {"retryable", false},
                                      {"owner", "acc-1"}}));
  // A run that never started still reports the full set of counts, all zero, so readers of the
  // record need not handle absent keys.
  EXPECT_EQ(preempted["counts"], (json{{"folders_done", 0},
                                       {"folders_total", 0},
                                       {"messages_added", 0},
                                       {"messages_deleted", 0},
                                       {"messages_not_returned", 0},
                                       {"messages_not_stored", 0},
                                       {"messages_remaining", 0},
                                       {"messages_updated", 0}}));
  EXPECT_EQ(stopped["result"], "cancelled");
  // A stopped operation is marked retryable, unlike the preempted one above, whose work the
  // rebuild was to take over.
  EXPECT_EQ(stopped["error"], (json{{"category", "local"},
                                    {"message", "sync stopped by stop_sync"},
                                    {"retryable", true},
                                    {"owner", "acc-1"}}));
  EXPECT_TRUE(events_named("account_status").empty());  // never "syncing"
  EXPECT_EQ(count_messages("acc-1"), 1);                // the rebuild wiped nothing
}

TEST_F(MailRunner, RebuildRefetchesServerCopiesAndKeepsLocalOnlyMessages) {
  for (const char* s : {"One", "Two", "Three"}) mailbox->append("INBOX", plain_message(s));
  Account account = dovecot_account("acc-1");
  run(account, "sync");
  Folder inbox;
  ASSERT_TRUE(engine->store.get_folder("acc-1", "INBOX", inbox));
  ASSERT_TRUE(inbox.wm_valid);
  Message imported;
  imported.account_id = "acc-1";
  imported.folder_path = "INBOX";
  // IMAP servers assign UIDs above zero, so a negative one cannot clash with a fetched message.
  // The loop below relies on the sign to tell the two kinds apart.
  imported.uid = -42;
  imported.origin = MessageOrigin::import;
  imported.subject = "Only here";
  ASSERT_TRUE(engine->store.upsert_message(imported));
  // Taken after the import, so the list holds four messages: three server copies and the local
  // one.
  std::vector<Message> before = engine->store.list_message_heads("acc-1", "INBOX", 0, 100);

  json done = run(account, "rebuild");
  EXPECT_EQ(done["result"], "succeeded");
  // Three, not four: the imported message is kept, not fetched, so it does not count as added.
  EXPECT_EQ(done["counts"]["messages_added"], 3);
  std::vector<Message> after = engine->store.list_message_heads("acc-1", "INBOX", 0, 100);
  ASSERT_EQ(after.size(), 4u);
  std::set<int64_t> uids;
  for (const Message& m : after) {
    uids.insert(m.uid);
    // A server copy must differ from all the old ids, since a row that survived the rebuild would
    // keep its id. The imported message is left out because it is meant to survive.
    if (m.uid > 0) {
      for (const Message& old : before) EXPECT_NE(m.id, old.id);  // fetched anew
    }
  }
  // The mailbox did not change on the server, so the same UIDs 1 to 3 come back beside the local
  // -42.
  EXPECT_EQ(uids, (std::set<int64_t>{-42, 1, 2, 3}));
  ASSERT_TRUE(engine->store.get_folder("acc-1", "INBOX", inbox));
  // The folder total includes the local message: 3 fetched and 1 imported.
  EXPECT_EQ(inbox.total, 4);
}

TEST_F(MailRunner, FolderListRefreshReportsTheListOrAServerError) {
  mailbox->create("Projects");
  Account account = dovecot_account("acc-1");
  json done = run(account, "sync_folders");
  EXPECT_EQ(done["result"], "succeeded");
  const int folders = done["counts"]["folders_total"];
  EXPECT_GE(folders, 7);
  Folder projects;
  EXPECT_TRUE(engine->store.get_folder("acc-1", "Projects", projects));
  std::vector<json> seen = take_events();
  // One event more than a sync that succeeds: folder_changed comes between syncing and the
  // progress. Its empty folder name stands for the list as a whole.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1]["event"], "folder_changed");
  EXPECT_EQ(seen[1]["data"], (json{{"account_id", "acc-1"}, {"folder", ""}}));
  // Progress is reported in the same form as for a sync, but fetched stays 0 because this
  // operation reads the folder list and no messages.
  EXPECT_EQ(seen[2]["data"], (json{{"account_id", "acc-1"},
                                   {"folder", ""},
                                   {"fetched", 0},
                                   {"folders", folders},
                                   {"remaining", 0},
                                   {"done", true}}));

  Account down = add_account("acc-2");
  // The account gets a password so that the run does not end early as a missing credential, which
  // would be an auth error and not the server error wanted here.
  ASSERT_TRUE(keychain_set("orvane.password", "acc-2", "pw").ok);
  done = run(down, "sync_folders");
  EXPECT_EQ(done["result"], "failed");
  EXPECT_EQ(done["error"]["category"], "server");
  EXPECT_EQ(done["error"]["retryable"], true);
  Account a = stored("acc-2");
  // A server failure sets "error", not "needs_reauth": signing in again would not help, and the
  // operation may be retried.
  EXPECT_EQ(a.status, "error");
  EXPECT_EQ(a.status_category, "server");
  json error = events_named("engine_error").back();
  EXPECT_EQ(error["category"], "server");
  EXPECT_EQ(error["retryable"], true);
  EXPECT_EQ(error["owner"], "acc-2");
}

}  // namespace
}  // namespace orvane
