#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "peers/peers_env.h"
#include "runtime/engine.h"
#include "store/clock.h"
#include "store/tests/temp_dir.h"
#include "transport/oauth_client.h"
#include "transport/system_keychain.h"
#include "transport/vault.h"

namespace orvane {
namespace {

const char* const kTimeout = "授权超时。可能是登录页面已被关闭，或服务商没有回应";

class AccountSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORVANE_VAULT_FILE", dir.file("credentials.vault").c_str(), 1);
    setenv("ORVANE_KEYCHAIN_FILE", dir.file("test.keychain").c_str(), 1);
    ASSERT_EQ(system_keychain_create(dir.file("test.keychain")), 0);
    engine.event_sink = [this](const json& e) { events.push_back(e); };
  }
  void TearDown() override {
    unsetenv("ORVANE_VAULT_FILE");
    unsetenv("ORVANE_KEYCHAIN_FILE");
  }

  Account add(const std::string& id, const std::string& auth_type) {
    Account a;
    a.id = id;
    a.email = id + "@example.org";
    a.auth_type = auth_type;
    a.token_endpoint = peers::value("OAUTH_TOKEN_URL");
    a.client_id = peers::value("OAUTH_CLIENT_ID");
    std::string err;
    EXPECT_TRUE(engine.store.add_account(a, err)) << err;
    return a;
  }

  Account reread(const std::string& id) {
    Account a;
    EXPECT_TRUE(engine.store.get_account(id, a));
    return a;
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const json& e : events) names.push_back(e["event"]);
    return names;
  }

  TempDir dir;
  Engine engine{dir.file("engine.db")};
  std::vector<json> events;
  std::string secret;
  std::string err;
};

TEST_F(AccountSecrets, PasswordAccountsReadTheVaultAndNeverChangeStatus) {
  Account a = add("acc-pw", "password");
  EXPECT_FALSE(engine.get_secret(a, secret, err));
  EXPECT_EQ(err, "no credential stored for account");

  // Only "oauth2" exactly is an OAuth account.
  Account odd = add("acc-odd", "OAuth2");
  ASSERT_TRUE(keychain_set("orvane.password", odd.id, "pw-odd").ok);
  ASSERT_TRUE(engine.get_secret(odd, secret, err));
  EXPECT_EQ(secret, "pw-odd");

  EXPECT_TRUE(events.empty());
  EXPECT_NE(reread(a.id).status, "needs_reauth");
}

TEST_F(AccountSecrets, FreshOAuthTokenIsUsedWithoutAsking) {
  Account a = add("acc-fresh", "oauth2");
  a.token_endpoint = "http://127.0.0.1:1/token";  // a refresh would fail
  ASSERT_TRUE(keychain_set("orvane.access", a.id, "tok-fresh").ok);
  oauth_store_access_expiry(a.id, 3600);
  ASSERT_TRUE(engine.get_secret(a, secret, err)) << err;
  EXPECT_EQ(secret, "tok-fresh");
  EXPECT_TRUE(events.empty());
}

TEST_F(AccountSecrets, ExpiredOrEmptyOAuthTokenIsRefreshed) {
  const std::string prefix = peers::value("OAUTH_TOKEN_PREFIX");
  for (const char* stored : {"expired", ""}) {
    SCOPED_TRACE(stored);
    Account a = add(std::string("acc-") + (*stored ? stored : "empty"), "oauth2");
    ASSERT_TRUE(keychain_set("orvane.access", a.id, stored).ok);
    ASSERT_TRUE(keychain_set("orvane.access_expiry", a.id, "1").ok);
    ASSERT_TRUE(keychain_set("orvane.refresh", a.id, "refresh-bob").ok);
    ASSERT_TRUE(engine.get_secret(a, secret, err)) << err;
    EXPECT_EQ(secret, prefix + "bob");
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(AccountSecrets, FailedRefreshLeavesTheAccountNeedingReauth) {
  Account a = add("acc-lost", "oauth2");  // no token, no refresh token
  EXPECT_FALSE(engine.get_secret(a, secret, err));
  EXPECT_EQ(err, "no refresh token stored");
  Account now = reread(a.id);
  EXPECT_EQ(now.status, "needs_reauth");
  EXPECT_EQ(now.status_reason, err);
  EXPECT_EQ(now.status_category, "auth");
  ASSERT_EQ(event_names(), (std::vector<std::string>{"account_status", "needs_reauth"}));
  EXPECT_EQ(events[0]["data"], (json{{"account_id", a.id},
                                     {"status", "needs_reauth"},
                                     {"reason", err},
                                     {"category", "auth"}}));
  EXPECT_EQ(events[1]["data"], (json{{"account_id", a.id}, {"reason", err}}));
}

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

}  // namespace
}  // namespace orvane
