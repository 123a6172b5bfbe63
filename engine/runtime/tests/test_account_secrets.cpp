/*
 * Checks how an Engine gives out an account's login secret: the stored password for password
 * accounts, an access token, refreshed when need be, for OAuth ones, and which failures change the
 * stored status and emit events. A typical test stores an account, puts its keychain items in
 * place, calls the engine, then compares the secret, the stored row and the recorded events. OAuth
 * tests use the token endpoint of the peers environment, whose answer is steered by the refresh
 * token or client_id it is sent, so those strings are part of each case. Refreshes are counted per
 * user name, which shows whether callers shared one.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peers/oauth/refresh_count.h"
#include "peers/peers_env.h"
#include "runtime/engine.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/tests/temp_dir.h"
#include "transport/oauth_client.h"
#include "transport/system_keychain.h"
#include "transport/vault.h"

namespace orvane {
namespace {

// Compared whole with both the stored status_reason and the reason in the needs_reauth event, so a
// change to the engine's wording has to be made here too.
const char* const kTimeout = "授权超时。可能是登录页面已被关闭，或服务商没有回应";

// Gives a test its own database, vault and keychain file under one temporary directory. The engine
// runs on the calling thread unless a test starts threads itself.
class AccountSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine member is already constructed when SetUp runs, so its constructor does not see
    // these two variables.
    setenv("ORVANE_VAULT_FILE", dir.file("credentials.vault").c_str(), 1);
    setenv("ORVANE_KEYCHAIN_FILE", dir.file("test.keychain").c_str(), 1);
    // A fatal failure here makes gtest skip the test body, so no test goes on without its keychain
    // file.
    ASSERT_EQ(system_keychain_create(dir.file("test.keychain")), 0);
    // Events are kept in the order they were emitted, so tests can compare the whole sequence and
    // index into it. Tests that start threads join them before they look at events.
    engine.event_sink = [this](const json& e) { events.push_back(e); };
  }
  // The environment belongs to the whole process: left set, these paths would carry over into
  // later tests.
  void TearDown() override {
    unsetenv("ORVANE_VAULT_FILE");
    unsetenv("ORVANE_KEYCHAIN_FILE");
  }

  // Stores an account without any secret; tests add the keychain items they need. The working
  // token endpoint and client id are set whatever the auth_type, and a test that wants another
  // answer overwrites them.
  Account add(const std::string& id, const std::string& auth_type) {
    Account a;
    a.id = id;
    a.email = id + "@example.org";
    a.auth_type = auth_type;
    a.token_endpoint = peers::value("OAUTH_TOKEN_URL");
    a.client_id = peers::value("OAUTH_CLIENT_ID");
    std::string err;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns an Account.
    EXPECT_TRUE(engine.store.add_account(a, err)) << err;
    return a;
  }

  // The row as the store has it now. An Account held by a test is a copy, so a status the engine
  // has written shows only after reading again.
  Account reread(const std::string& id) {
    Account a;
    EXPECT_TRUE(engine.store.get_account(id, a));
    return a;
  }

  // Keeps order and duplicates, so comparing with a full list also proves that nothing further was
  // emitted.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const json& e : events) names.push_back(e["event"]);
    return names;
  }

  // Must stay above engine, whose initializer calls dir.file(): members are built in declaration
  // order and destroyed in reverse, so dir also outlives the engine.
  TempDir dir;
  Engine engine{dir.file("engine.db")};
  std::vector<json> events;
  // Shared out-parameters of the engine calls. They keep their values from one call to the next,
  // which is why a test may clear one before checking it again.
  std::string secret;
  std::string err;
  std::string category;
};

// A missing password fails with category "auth", yet the account is not put into needs_reauth, as
// an OAuth account without a refresh token is.
TEST_F(AccountSecrets, PasswordAccountsReadTheVaultAndNeverChangeStatus) {
  Account a = add("acc-pw", "password");
  EXPECT_FALSE(engine.get_secret(a, secret, err, category));
  EXPECT_EQ(err, "no credential stored for account");
  EXPECT_EQ(category, "auth");

  // Only "oauth2" exactly is an OAuth account.
  Account odd = add("acc-odd", "OAuth2");
  ASSERT_TRUE(keychain_set("orvane.password", odd.id, "pw-odd").ok);
  // The different case of "OAuth2" sends this account down the password path, so its secret is
  // looked up under orvane.password.
  ASSERT_TRUE(engine.get_secret(odd, secret, err, category));
  EXPECT_EQ(secret, "pw-odd");

  EXPECT_TRUE(events.empty());
  EXPECT_NE(reread(a.id).status, "needs_reauth");
}

// A secret goes only with the settings stored beside it: the caller gets
// them with it, whatever settings it read before; and a retry after a
// refusal on settings that have changed since is no retry at all.
TEST_F(AccountSecrets, ASecretComesWithTheSettingsStoredBesideIt) {
  Account read_before = add("acc-moved", "password");
  ASSERT_TRUE(keychain_set("orvane.password", read_before.id, "pw-old").ok);
  Account moved = read_before;
  moved.imap_host = "new.example.test";
  ASSERT_TRUE(engine.store.update_account_config(moved, err)) << err;
  ASSERT_TRUE(keychain_set("orvane.password", read_before.id, "pw-new").ok);

  // Starts with the settings read before the move, so the new host found in it afterwards can only
  // have come from get_secret.
  Account a = read_before;
  ASSERT_TRUE(engine.get_secret(a, secret, err, category)) << err;
  EXPECT_EQ(secret, "pw-new");
  EXPECT_EQ(a.imap_host, "new.example.test");

  std::string next;
  std::string error = "IMAP login rejected by server";
  // Settings are compared before secrets: read_before still has the old host, so the answer is
  // superseded although a newer password exists. With current settings the refused secret decides:
  // "pw-old" differs from the stored "pw-new", so that is tried next; "pw-new" is the stored one,
  // so its refusal stands.
  EXPECT_EQ(engine.retry_after_refusal(read_before, "pw-old", next, error, category), Engine::Retry::superseded);
  EXPECT_EQ(engine.retry_after_refusal(moved, "pw-old", next, error, category), Engine::Retry::again);
  EXPECT_EQ(next, "pw-new");
  EXPECT_EQ(engine.retry_after_refusal(moved, "pw-new", next, error, category), Engine::Retry::stands);
  engine.store.remove_account(a.id);
  // A removed account has no settings left to match, so the same call that gave stands a moment
  // ago now gives superseded.
  EXPECT_EQ(engine.retry_after_refusal(moved, "pw-new", next, error, category), Engine::Retry::superseded);
  EXPECT_FALSE(engine.get_secret(a, secret, err, category));
  EXPECT_EQ(err, "account no longer exists");
  EXPECT_EQ(category, "local");

  // An OAuth account's token is refreshed for the settings it has, and no
  // token is fetched, nor stored, for an account that is gone.
  Account oauth = add("acc-moved-oauth", "oauth2");
  ASSERT_TRUE(keychain_set("orvane.refresh", oauth.id, "refresh-" + make_id("moved")).ok);
  Account stale = oauth;
  oauth.imap_host = "new.example.test";
  ASSERT_TRUE(engine.store.update_account_config(oauth, err)) << err;
  error = "XOAUTH2 login rejected by server";
  EXPECT_EQ(engine.retry_after_refusal(stale, "tok-refused", next, error, category), Engine::Retry::superseded);
  // No access token was stored for this account, so a retry has only the refresh token to get one
  // with.
  EXPECT_EQ(engine.retry_after_refusal(oauth, "tok-refused", next, error, category), Engine::Retry::again);
  engine.store.remove_account(oauth.id);
  EXPECT_FALSE(engine.renew_access_token(oauth, next, secret, err, category));
  EXPECT_EQ(err, "account no longer exists");
  // Clears what the retry above may have left, so the item not being found below shows that the
  // last renewal stored nothing.
  ASSERT_TRUE(keychain_delete("orvane.access", oauth.id).ok);
  EXPECT_FALSE(engine.renew_access_token(oauth, "", secret, err, category));
  std::string stored;
  EXPECT_EQ(keychain_get("orvane.access", oauth.id, stored).code, kKeychainItemNotFound);
  EXPECT_TRUE(events.empty());
}

// A refresh token goes to the token endpoint stored beside it when the
// refresh is made: a caller that read the account before the endpoint
// changed (the old one out of reach here) does not send it to the old one.
TEST_F(AccountSecrets, ARefreshGoesToTheTokenEndpointStoredNow) {
  Account a = add("acc-endpoint", "oauth2");
  const std::string user = make_id("endpoint");
  ASSERT_TRUE(keychain_set("orvane.refresh", a.id, "refresh-" + user).ok);
  Account read_before = a;
  // Changes the caller's copy only; the stored row keeps the working endpoint.
  read_before.token_endpoint = "http://127.0.0.1:1/token";
  ASSERT_TRUE(engine.renew_access_token(read_before, "", secret, err, category)) << err;
  // The endpoint answers "refresh-X" with the token prefix followed by X, which ties the returned
  // token to this very refresh token.
  EXPECT_EQ(secret, peers::value("OAUTH_TOKEN_PREFIX") + user);
  EXPECT_EQ(peers::oauth_refresh_count(user), 1);
}

// A refresh refused by a slow token endpoint while a new sign-in stores
// its tokens: the refusal was of the grant the refresh was made with and
// counts for nothing else. The caller gets the new sign-in's token, and
// the account stays as the sign-in left it; a refusal of the token stored
// now does ask for a sign-in.
TEST_F(AccountSecrets, ARefusalCountsOnlyForTheGrantItWasMadeWith) {
  const std::string user = make_id("regrant");
  Account a = add("acc-regrant", "oauth2");
  // Makes the endpoint answer late, which leaves time to store the new sign-in while the refresh
  // is under way.
  a.client_id = "slow 2000";
  ASSERT_TRUE(engine.store.update_account_config(a, err)) << err;
  ASSERT_TRUE(keychain_set("orvane.access", a.id, "expired").ok);
  // An expiry of 1 is long past, so get_secret has to refresh instead of returning the stored
  // token.
  ASSERT_TRUE(keychain_set("orvane.access_expiry", a.id, "1").ok);
  ASSERT_TRUE(keychain_set("orvane.refresh", a.id, "revoked-" + user).ok);
  bool got = false;
  std::thread sync([&] { got = engine.get_secret(a, secret, err, category); });
  // A count of 1 means the endpoint has the old grant's request, so what is stored next lands in
  // the middle of that refresh. Polls every 20 ms, at most 1500 times.
  for (int waited = 0; peers::oauth_refresh_count(user) == 0 && waited < 30000; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // EXPECT, not ASSERT, until the join: returning early would destroy a thread still joinable,
  // which ends the whole process through std::terminate.
  EXPECT_EQ(peers::oauth_refresh_count(user), 1);
  // The new sign-in, stored while the refresh of the old grant waits.
  EXPECT_TRUE(keychain_set("orvane.access", a.id, "signed-in-again").ok);
  // Without this the old expiry of 1 would go on marking the new token as expired.
  EXPECT_TRUE(keychain_delete("orvane.access_expiry", a.id).ok);
  engine.store.set_account_status(a.id, "connected", "oauth_complete", "");
  sync.join();
  EXPECT_TRUE(got) << err;
  EXPECT_EQ(secret, "signed-in-again");
  EXPECT_EQ(reread(a.id).status, "connected");
  EXPECT_TRUE(events.empty());

  const std::string refused = "XOAUTH2 login rejected by server";
  // "expired" is no longer the stored token, so its refusal changes nothing; refusing
  // "signed-in-again", the stored one, moves the account to needs_reauth and emits both events.
  EXPECT_FALSE(engine.refusal_stands(a, "expired", refused));
  EXPECT_EQ(reread(a.id).status, "connected");
  EXPECT_TRUE(engine.refusal_stands(a, "signed-in-again", refused));
  EXPECT_EQ(reread(a.id).status, "needs_reauth");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"account_status", "needs_reauth"}));
}

TEST_F(AccountSecrets, FreshOAuthTokenIsUsedWithoutAsking) {
  Account a = add("acc-fresh", "oauth2");
  a.token_endpoint = "http://127.0.0.1:1/token";  // a refresh would fail
  ASSERT_TRUE(engine.store.update_account_config(a, err)) << err;
  ASSERT_TRUE(keychain_set("orvane.access", a.id, "tok-fresh").ok);
  // Puts the expiry an hour ahead, so the stored token counts as fresh.
  oauth_store_access_expiry(a.id, 3600);
  ASSERT_TRUE(engine.get_secret(a, secret, err, category)) << err;
  EXPECT_EQ(secret, "tok-fresh");
  EXPECT_TRUE(events.empty());
}

// Both cases have a past expiry; the second also covers an access item that exists but is empty.
TEST_F(AccountSecrets, ExpiredOrEmptyOAuthTokenIsRefreshed) {
  const std::string prefix = peers::value("OAUTH_TOKEN_PREFIX");
  for (const char* stored : {"expired", ""}) {
    SCOPED_TRACE(stored);
    Account a = add(std::string("acc-") + (*stored ? stored : "empty"), "oauth2");
    ASSERT_TRUE(keychain_set("orvane.access", a.id, stored).ok);
    ASSERT_TRUE(keychain_set("orvane.access_expiry", a.id, "1").ok);
    ASSERT_TRUE(keychain_set("orvane.refresh", a.id, "refresh-bob").ok);
    ASSERT_TRUE(engine.get_secret(a, secret, err, category)) << err;
    EXPECT_EQ(secret, prefix + "bob");
  }
  EXPECT_TRUE(events.empty());
}

// When no refresh token is stored, or the provider answers invalid_grant, only a new sign-in can
// help, so the failure is stored in the row and announced.
TEST_F(AccountSecrets, RefusedRefreshLeavesTheAccountNeedingReauth) {
  const struct {
    const char* refresh_token;  // nullptr: none stored
    const char* err;
  } cases[] = {
      {nullptr, "no refresh token stored"},
      {"unknown-token", "token refresh rejected by provider: invalid_grant (unknown refresh token)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // The fixture's list runs on across loop turns; without clearing, the second case would also
    // see the first one's events.
    events.clear();
    Account a = add("acc-lost-" + std::to_string(n++), "oauth2");
    if (c.refresh_token) {
      ASSERT_TRUE(keychain_set("orvane.refresh", a.id, c.refresh_token).ok);
    }
    EXPECT_FALSE(engine.get_secret(a, secret, err, category));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(category, "auth");
    Account now = reread(a.id);
    EXPECT_EQ(now.status, "needs_reauth");
    EXPECT_EQ(now.status_reason, err);
    EXPECT_EQ(now.status_category, "auth");
    // ASSERT because the next checks index events[0] and events[1], which must exist.
    ASSERT_EQ(event_names(), (std::vector<std::string>{"account_status", "needs_reauth"}));
    EXPECT_EQ(events[0]["data"], (json{{"account_id", a.id},
                                       {"status", "needs_reauth"},
                                       {"reason", err},
                                       {"category", "auth"}}));
    EXPECT_EQ(events[1]["data"], (json{{"account_id", a.id}, {"reason", err}}));
  }
}

// Server errors and a dropped connection say nothing about the grant itself, so the caller gets
// the error while status and events stay untouched. A JSON error name is appended to the message,
// as in the 503 case; the plain body "oops" adds nothing.
TEST_F(AccountSecrets, RefreshWithoutAVerdictLeavesTheStatusAlone) {
  const struct {
    const char* client_id;  // how the harness's token endpoint answers
    const char* err;
    const char* category;
  } cases[] = {
      {"reply 500 oops", "token refresh rejected by provider", "server"},
      {"reply 503 {\"error\":\"temporarily_unavailable\"}",
       "token refresh rejected by provider: temporarily_unavailable", "server"},
      {"drop", "token refresh network failure", "network"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_id);
    Account a = add("acc-flaky-" + std::to_string(n++), "oauth2");
    a.client_id = c.client_id;
    ASSERT_TRUE(engine.store.update_account_config(a, err)) << err;
    // Sets a known status, so the check after the failed refresh shows it was left alone.
    ASSERT_TRUE(engine.store.set_account_status(a.id, "active", "", ""));
    ASSERT_TRUE(keychain_set("orvane.refresh", a.id, "refresh-bob").ok);
    EXPECT_FALSE(engine.get_secret(a, secret, err, category));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(category, c.category);
    EXPECT_EQ(reread(a.id).status, "active");
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(AccountSecrets, CallersOfAnExpiredTokenShareOneRefresh) {
  // The endpoint takes each refresh token once and hands out the next.
  const std::string user = make_id("rot");
  Account a = add("acc-rot", "oauth2");
  ASSERT_TRUE(keychain_set("orvane.access", a.id, "old").ok);
  ASSERT_TRUE(keychain_set("orvane.access_expiry", a.id, "1").ok);
  ASSERT_TRUE(keychain_set("orvane.refresh", a.id, "once-" + user).ok);

  constexpr int kCallers = 4;
  // Holds the threads back until all four are ready, so their calls overlap as far as possible.
  std::barrier start(kCallers);
  std::vector<std::string> secrets(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<bool> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Hides the fixture's category, which the four threads would otherwise write at the same
      // time.
      std::string category;
      start.arrive_and_wait();
      got[i] = engine.get_secret(a, secrets[i], errors[i], category);
    });
  }
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_TRUE(got[i]) << errors[i];
    EXPECT_EQ(secrets[i], peers::value("OAUTH_TOKEN_PREFIX") + user);
  }
  EXPECT_EQ(peers::oauth_refresh_count(user), 1);
  std::string refresh;
  ASSERT_TRUE(keychain_get("orvane.refresh", a.id, refresh).ok);
  // The endpoint replaced the spent token with "#1". The engine has to store that one, since the
  // first cannot be used again.
  EXPECT_EQ(refresh, "once-" + user + "#1");
  EXPECT_NE(reread(a.id).status, "needs_reauth");
  EXPECT_TRUE(events.empty());
}

// Only "authorizing" rows expire. A deadline of 0 or below counts as passed, just like one a
// second ago; 300 seconds ahead leaves room for a slow run.
TEST_F(AccountSecrets, AuthorizingPastItsDeadlineBecomesNeedsReauth) {
  const int64_t now = now_epoch();
  const struct {
    const char* status;
    int64_t deadline;
    bool changed;
  } cases[] = {
      {"authorizing", 0, true},
      {"authorizing", -5, true},
      {"authorizing", now - 1, true},
      {"authorizing", now + 300, false},
      {"active", now - 100, false},
      {"needs_reauth", 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.deadline));
    events.clear();
    Account a = add("acc-auth-" + std::to_string(n++), "oauth2");
    ASSERT_TRUE(engine.store.set_account_status(a.id, c.status, "", ""));
    ASSERT_TRUE(engine.store.set_authorizing_deadline(a.id, c.deadline));
    Account record = reread(a.id);
    // Listing an account also writes: an expired sign-in is changed in the returned JSON and in
    // the stored row, which is read again below.
    json listed = engine.normalized_account_json(record);
    EXPECT_EQ(listed["status"], c.changed ? "needs_reauth" : c.status);
    Account stored = reread(a.id);
    if (c.changed) {
      EXPECT_EQ(stored.status, "needs_reauth");
      EXPECT_EQ(stored.status_reason, kTimeout);
      EXPECT_EQ(stored.status_category, "auth");
      EXPECT_EQ(stored.authorizing_deadline, 0);
      EXPECT_EQ(event_names(), (std::vector<std::string>{"account_status", "needs_reauth"}));
      EXPECT_EQ(events[1]["data"]["reason"], kTimeout);
    } else {
      EXPECT_EQ(stored.status, c.status);
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(AccountSecrets, RefusedTokenIsRenewedOnceForEveryoneItWasRefusedTo) {
  const std::string user = make_id("ren");
  Account a = add("acc-ren", "oauth2");
  ASSERT_TRUE(keychain_set("orvane.access", a.id, "tok-refused").ok);
  // By its expiry the token is still good for an hour, so only naming it as refused can bring
  // about a renewal.
  oauth_store_access_expiry(a.id, 3600);
  ASSERT_TRUE(keychain_set("orvane.refresh", a.id, "once-" + user).ok);
  const std::string renewed = peers::value("OAUTH_TOKEN_PREFIX") + user;

  ASSERT_TRUE(engine.renew_access_token(a, "tok-refused", secret, err, category)) << err;
  EXPECT_EQ(secret, renewed);
  // A second caller that was refused the same old token gets the new one
  // without spending the refresh token again.
  secret.clear();
  ASSERT_TRUE(engine.renew_access_token(a, "tok-refused", secret, err, category)) << err;
  EXPECT_EQ(secret, renewed);
  // The second call found that the stored token was no longer "tok-refused" and returned it
  // without another request.
  EXPECT_EQ(peers::oauth_refresh_count(user), 1);
  EXPECT_TRUE(events.empty());
}

TEST_F(AccountSecrets, StaleAuthorizingRecordChangesOnlyARowStillAuthorizing) {
  Account a = add("acc-stale", "oauth2");
  ASSERT_TRUE(engine.store.set_account_status(a.id, "authorizing", "", ""));
  ASSERT_TRUE(engine.store.set_authorizing_deadline(a.id, 0));
  // Both copies are read while the row is still authorizing, so each believes it has a sign-in to
  // expire.
  Account first = reread(a.id);
  Account second = reread(a.id);

  // Two listings at once: one expires the sign-in and announces it.
  EXPECT_TRUE(engine.normalize_authorizing(first));
  // False means this call changed no row, yet the record it was given is brought up to date. The
  // single pair of events below comes from the first call.
  EXPECT_FALSE(engine.normalize_authorizing(second));
  EXPECT_EQ(second.status, "needs_reauth");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"account_status", "needs_reauth"}));

  // A sign-in that completed after the record was read stays completed.
  events.clear();
  ASSERT_TRUE(engine.store.set_account_status(a.id, "authorizing", "", ""));
  Account stale = reread(a.id);
  ASSERT_TRUE(engine.store.set_account_status(a.id, "active", "", ""));
  // The deadline is still passed in the stale copy, but the row has become active, so the row
  // wins: the copy takes its status and nothing is announced.
  EXPECT_FALSE(engine.normalize_authorizing(stale));
  EXPECT_EQ(stale.status, "active");
  EXPECT_EQ(reread(a.id).status, "active");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace orvane
