/*
 * Runs the OAuth client against a token endpoint supplied by the peers helpers, and checks
 * url_encode and oauth_id_token_email on plain strings. The fixture points the credential store at
 * a fresh directory through environment variables, then fills an Account with endpoint and client
 * id. Many tests choose the endpoint's behaviour through the client id, call exchange or
 * oauth_refresh, and compare the returned token, error text and category with what the vault
 * holds. The output members and the vault keep their contents between calls within one test, so
 * the order of steps matters.
 */
#include "transport/oauth_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "peers/oauth/refresh_count.h"
#include "peers/peers_env.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/text.h"
#include "transport/system_keychain.h"
#include "transport/vault.h"

namespace orvane {
namespace {

// Folds the value and the failure code into one string, so a test can check for a missing item
// with a single comparison: an absent token reads as the not-found code in angle brackets.
std::string stored(const char* service, const std::string& account_id) {
  std::string value;
  KcResult r = keychain_get(service, account_id, value);
  return r.ok ? value : "<" + std::to_string(r.code) + ">";
}

// base64url without padding, as a JWT carries its parts.
std::string b64url(const std::string& bytes) {
  std::string s = base64_encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Cuts at the first padding sign: "{}" encodes to "e30=" and becomes "e30". Without padding,
  // find gives npos and substr keeps the whole string.
  return s.substr(0, s.find('='));
}

// The signature part is just the text "sig", so a token built here is of use only to code that
// reads claims without verifying them.
std::string jwt(const std::string& payload) { return b64url("{\"alg\":\"none\"}") + "." + b64url(payload) + ".sig"; }

// Every test gets a vault of its own and an account id nobody else uses.
class OAuthClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/orvane-oauth-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Both variables are set before the test body touches the credential store, so that
    // keychain_set and stored work on this directory's files.
    setenv("ORVANE_VAULT_FILE", (dir_ + "/credentials.vault").c_str(), 1);
    setenv("ORVANE_KEYCHAIN_FILE", (dir_ + "/test.keychain").c_str(), 1);
    ASSERT_EQ(system_keychain_create(dir_ + "/test.keychain"), 0);
    account_.id = make_id("acc");
    account_.token_endpoint = peers::value("OAUTH_TOKEN_URL");
    account_.client_id = peers::value("OAUTH_CLIENT_ID");
  }
  void TearDown() override {
    // The variables belong to the whole process; left set, they would point later tests at a
    // directory that is removed here.
    unsetenv("ORVANE_VAULT_FILE");
    unsetenv("ORVANE_KEYCHAIN_FILE");
    std::filesystem::remove_all(dir_);
  }

  // Asks the token endpoint to answer exactly `body` with `status`.
  void script_reply(int status, const std::string& body) {
    // The client id carries the script: status 401 with body {} becomes "reply 401 {}". It stays
    // in force for exchanges and refreshes alike until client_id is set again.
    account_.client_id = "reply " + std::to_string(status) + " " + body;
  }

  // The results land in the fixture's members, where the test reads them after the call. The code
  // and redirect address are fixed, so the verifier and account_ are what a test varies.
  bool exchange(const std::string& verifier) {
    return oauth_exchange_code(account_, peers::value("OAUTH_CODE"), peers::value("OAUTH_REDIRECT_URI"),
                               verifier, "", access_, err_, category_, email_);
  }

  std::string dir_;
  Account account_;
  std::string access_, err_, category_, email_;
};

TEST(OAuthUrlEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  // The encoding works on bytes, so a two-byte UTF-8 letter gives two escapes. A space becomes %20
  // and a literal plus %2B, because form decoding would read a bare plus as a space. The row with
  // a NUL needs its explicit length of 3, or the string would end before its first byte.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"\xC3\xBC", "%C3%BC"},
      {"x=1&y=2+3%", "x%3D1%26y%3D2%2B3%25"},
      {std::string("\0\n\xFF", 3), "%00%0A%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
}

TEST(OAuthIdTokenEmail, ReadsThePayloadClaimsWithoutVerifying) {
  // A non-empty email claim wins and preferred_username is the fallback; whatever cannot be read
  // gives an empty string. In the standard base64 row the JSON is 15 bytes long, so the six added
  // characters encode on their own to "Pj4+Pz8/", which holds both signs that base64url lacks.
  const struct {
    std::string token, email;
  } cases[] = {
      {jwt(R"({"email":"a@example.test","preferred_username":"other"})"), "a@example.test"},
      {jwt(R"({"preferred_username":"user@example.test"})"), "user@example.test"},
      {jwt(R"({"email":"","preferred_username":"p@example.test"})"), "p@example.test"},
      {jwt(R"({"email":42})"), ""},
      {jwt(R"({"sub":"x"})"), ""},
      {jwt("not json"), ""},
      {b64url("{}") + "." + b64url(R"({"email":"a@b"})"), ""},  // one dot only
      {"no-dots-at-all", ""},
      // '+' and '/' are standard base64, not base64url.
      {"h." + base64_encode("{\"email\":\"a@b\"}>>>???") + ".s", ""},
      // Padding ends the payload; what follows it is not read.
      {"h." + b64url(R"({"email":"a@b"})") + "==.s", "a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(oauth_id_token_email(c.token), c.email) << c.token;
}

TEST_F(OAuthClient, AccessExpiryIsKeptAMinuteEarlyForLongLivedTokens) {
  // Above 120 seconds a minute is taken off: 3600 gives 3540 and 121 gives 61. From 120 down to 1
  // the lifetime is kept whole, so a short-lived token is not stored as nearly expired. Zero and
  // negative lifetimes count as an hour, hence 3540 again.
  const struct {
    int64_t expires_in, stored_offset;
  } cases[] = {{3600, 3540}, {121, 61}, {120, 120}, {100, 100}, {0, 3540}, {-5, 3540}};
  for (const auto& c : cases) {
    // The clock is read before and after the call, and the stored value must lie between the two,
    // so a second ticking over in the middle does not fail the test.
    int64_t before = now_epoch();
    oauth_store_access_expiry(account_.id, c.expires_in);
    int64_t expiry = std::stoll(stored("orvane.access_expiry", account_.id));
    EXPECT_GE(expiry, before + c.stored_offset) << c.expires_in;
    EXPECT_LE(expiry, now_epoch() + c.stored_offset) << c.expires_in;
    EXPECT_FALSE(oauth_access_expired(account_.id));
  }
  // Adding the current time to this lifetime would overflow int64_t; the stored expiry still has
  // to read as lying in the future.
  oauth_store_access_expiry(account_.id, INT64_MAX);
  EXPECT_FALSE(oauth_access_expired(account_.id));
}

TEST_F(OAuthClient, AccessExpiredReadsTheLeadingNumber) {
  EXPECT_FALSE(oauth_access_expired(account_.id));  // nothing stored
  // An expiry equal to the current second already counts as expired. Text without a leading number
  // counts as not expired, just like a missing entry, while "xyz" after a number is ignored.
  const struct {
    std::string value;
    bool expired;
  } cases[] = {
      {"abc", false},
      {std::to_string(now_epoch() - 1), true},
      {std::to_string(now_epoch()), true},
      {std::to_string(now_epoch() + 100), false},
      {std::to_string(now_epoch() - 5) + "xyz", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(keychain_set("orvane.access_expiry", account_.id, c.value).ok);
    EXPECT_EQ(oauth_access_expired(account_.id), c.expired) << c.value;
  }
}

TEST_F(OAuthClient, ExchangeWithThePkceVerifierStoresTokensAndReadsTheEmail) {
  int64_t before = now_epoch();
  ASSERT_TRUE(exchange(peers::value("OAUTH_CODE_VERIFIER"))) << err_;
  EXPECT_EQ(access_, peers::value("OAUTH_TOKEN_PREFIX") + "t-oauth");
  EXPECT_EQ(email_, peers::value("OAUTH_CODE_EMAIL"));
  EXPECT_EQ(stored("orvane.access", account_.id), access_);
  EXPECT_EQ(stored("orvane.refresh", account_.id), "refresh-t-oauth");
  int64_t expiry = std::stoll(stored("orvane.access_expiry", account_.id));
  EXPECT_GE(expiry, before + 3540);
  EXPECT_LE(expiry, now_epoch() + 3540);
}

TEST_F(OAuthClient, ExchangeRefusedByTheEndpointNamesItsError) {
  EXPECT_FALSE(exchange("wrong-verifier"));
  EXPECT_EQ(err_, "token exchange rejected by provider: invalid_grant (PKCE verification failed)");
  EXPECT_EQ(category_, "auth");
  EXPECT_FALSE(exchange(""));  // a code registered with a challenge needs its verifier
  EXPECT_EQ(category_, "auth");
  // Neither refused exchange may leave an access token behind in the vault.
  EXPECT_EQ(stored("orvane.access", account_.id), "<" + std::to_string(kKeychainItemNotFound) + ">");
}

TEST_F(OAuthClient, ClientSecretIsSentWhenStored) {
  account_.client_id = peers::value("OAUTH_CONFIDENTIAL_CLIENT_ID");
  // No secret is in the vault yet, so the endpoint turns this client away. The secret is looked up
  // there by account id; it is not passed in by the caller.
  EXPECT_FALSE(exchange(peers::value("OAUTH_CODE_VERIFIER")));
  EXPECT_EQ(err_, "token exchange rejected by provider: invalid_client");
  EXPECT_EQ(category_, "auth");

  ASSERT_TRUE(keychain_set("orvane.client_secret", account_.id, peers::value("OAUTH_CLIENT_SECRET")).ok);
  ASSERT_TRUE(exchange(peers::value("OAUTH_CODE_VERIFIER"))) << err_;
  // Replaces the refresh token the exchange may have stored, so that the token ending in "carol"
  // can only come from the refresh below.
  ASSERT_TRUE(keychain_set("orvane.refresh", account_.id, "refresh-carol").ok);
  ASSERT_TRUE(oauth_refresh(account_, access_, err_, category_)) << err_;
  EXPECT_EQ(access_, peers::value("OAUTH_TOKEN_PREFIX") + "carol");
}

TEST_F(OAuthClient, ExchangeAnswersAreJudgedByStatusAndShape) {
  // The status decides first: the 400, 401 and 403 rows are "auth" even when the body is not JSON,
  // and the 5xx rows are "server" even with invalid_grant. A 200 without a usable access token is
  // the server's fault too. Control characters are treated in two ways: a token that holds one is
  // refused, while in error text a run of them shrinks to one space and is dropped at the end.
  const struct {
    int status;
    std::string body, err, category;
  } cases[] = {
      {401, R"({"error":"invalid_grant"})", "token exchange rejected by provider: invalid_grant", "auth"},
      {400, R"({"error":"invalid_request","error_description":"bad code"})",
       "token exchange rejected by provider: invalid_request (bad code)", "auth"},
      {403, R"({"error":7})", "token exchange rejected by provider: ", "auth"},
      {500, R"({"error":"invalid_grant"})", "token exchange rejected by provider: invalid_grant", "server"},
      {502, "<html>bad gateway</html>", "token exchange rejected by provider", "server"},
      {401, "not json", "token exchange rejected by provider", "auth"},
      {200, R"({"token_type":"Bearer"})", "token exchange rejected by provider", "server"},
      {200, R"({"access_token":12345})", "token exchange rejected by provider: malformed access_token", "server"},
      {200, R"({"access_token":"","refresh_token":"r"})", "token exchange rejected by provider: empty access_token",
       "server"},
      {200, R"({"access_token":"t\r\nX-Injected: 1","refresh_token":"r"})",
       "token exchange rejected by provider: access_token holds a control character", "server"},
      {200, R"({"access_token":"t","refresh_token":"r\nX-Injected: 1"})",
       "token exchange rejected by provider: refresh_token holds a control character", "server"},
      {400, R"({"error":"invalid_grant\r\n","error_description":"code used\r\nX-Injected: 1\u0007"})",
       "token exchange rejected by provider: invalid_grant (code used X-Injected: 1)", "auth"},
  };
  for (const auto& c : cases) {
    script_reply(c.status, c.body);
    EXPECT_FALSE(exchange("v")) << c.body;
    EXPECT_EQ(err_, c.err) << c.body;
    EXPECT_EQ(category_, c.category) << c.body;
  }
  // One of the rows pairs a good access token with a bad refresh token, so this also shows that
  // both are checked before either is stored.
  for (const char* service : {"orvane.access", "orvane.refresh"})
    EXPECT_EQ(stored(service, account_.id), "<" + std::to_string(kKeychainItemNotFound) + ">") << service;
}

TEST_F(OAuthClient, ExchangeWithAMinimalAnswer) {
  script_reply(200, R"({"access_token":"tok-a","id_token":5})");
  // Shows that an id_token of the wrong type clears the email instead of leaving the old one, and
  // does not fail the exchange.
  email_ = "stale";
  int64_t before = now_epoch();
  ASSERT_TRUE(exchange("v")) << err_;
  EXPECT_EQ(access_, "tok-a");
  EXPECT_EQ(email_, "");
  // The answer names no lifetime, so an hour is assumed and the usual minute taken off: 3600 - 60
  // = 3540.
  EXPECT_GE(std::stoll(stored("orvane.access_expiry", account_.id)), before + 3540);
  EXPECT_EQ(stored("orvane.refresh", account_.id), "<" + std::to_string(kKeychainItemNotFound) + ">");

  script_reply(200, R"({"access_token":"tok-b","expires_in":100,"refresh_token":"r-b","id_token":")" +
                        jwt(R"({"preferred_username":"pu@example.test"})") + "\"}");
  before = now_epoch();
  ASSERT_TRUE(exchange("v")) << err_;
  EXPECT_EQ(email_, "pu@example.test");
  EXPECT_EQ(stored("orvane.refresh", account_.id), "r-b");
  int64_t expiry = std::stoll(stored("orvane.access_expiry", account_.id));
  // A lifetime of 100 is below the limit for the early minute, so it is stored in full.
  EXPECT_GE(expiry, before + 100);
  EXPECT_LE(expiry, now_epoch() + 100);
}

TEST_F(OAuthClient, TokensThatCannotBeStoredAreALocalFailure) {
  // A vault path below a regular file can be neither read nor written.
  std::ofstream(dir_ + "/file") << "x";
  // A path through a regular file fails for every user, root included, which a directory without
  // write permission would not.
  setenv("ORVANE_VAULT_FILE", (dir_ + "/file/credentials.vault").c_str(), 1);
  script_reply(200, R"({"access_token":"tok-c","refresh_token":"r-c"})");
  EXPECT_FALSE(exchange("v"));
  EXPECT_EQ(err_.rfind("token exchange succeeded but credential store write failed: ", 0), 0u) << err_;
  EXPECT_EQ(category_, "local");
  EXPECT_EQ(access_, "tok-c");  // already handed out when the write failed
}

TEST_F(OAuthClient, ExchangeFailsBeforeTheNetworkOnMissingSettings) {
  Account bare = account_;
  bare.token_endpoint.clear();
  EXPECT_FALSE(oauth_exchange_code(bare, "c", "r", "v", "", access_, err_, category_, email_));
  EXPECT_EQ(err_, "token endpoint / client_id not configured for account");
  EXPECT_EQ(category_, "local");
  bare = account_;
  bare.client_id.clear();
  EXPECT_FALSE(oauth_exchange_code(bare, "c", "r", "v", "", access_, err_, category_, email_));
  EXPECT_EQ(category_, "local");

  // The settings are complete in this call, so the empty code is what fails. It counts as "auth"
  // rather than "local", unlike the two cases above.
  EXPECT_FALSE(oauth_exchange_code(account_, "", "r", "v", "", access_, err_, category_, email_));
  EXPECT_EQ(err_, "authorization code is empty");
  EXPECT_EQ(category_, "auth");
}

TEST_F(OAuthClient, UnreachableOrForeignEndpointIsANetworkFailure) {
  // Port 1 is expected to have no listener. The file address names something that may well be
  // readable, yet it must fail like an unreachable host and not be taken as an answer.
  for (const char* url : {"http://127.0.0.1:1/token", "file:///etc/hostname"}) {
    account_.token_endpoint = url;
    EXPECT_FALSE(exchange("v")) << url;
    EXPECT_EQ(err_, "token exchange network failure") << url;
    EXPECT_EQ(category_, "network") << url;
    // Without a stored refresh token the call would stop at "no refresh token stored" and never
    // get as far as the endpoint.
    ASSERT_TRUE(keychain_set("orvane.refresh", account_.id, "refresh-x").ok);
    EXPECT_FALSE(oauth_refresh(account_, access_, err_, category_));
    EXPECT_EQ(err_, "token refresh network failure");
    EXPECT_EQ(category_, "network");
  }
}

TEST_F(OAuthClient, AnswerOverOneMebibyteIsRefusedAsTheServers) {
  // 512 << 10 is 524288 bytes, half the limit of 1048576; the 2 << 20 used further down is
  // 2097152, twice the limit.
  account_.client_id = "large " + std::to_string(512 << 10);
  ASSERT_TRUE(exchange("v")) << err_;
  EXPECT_EQ(access_, peers::value("OAUTH_TOKEN_PREFIX") + "large");

  // Still holds the token of the exchange that succeeded; it is emptied so that the last check can
  // show that neither refused call wrote to it.
  access_.clear();
  account_.client_id = "large " + std::to_string(2 << 20);
  EXPECT_FALSE(exchange("v"));
  EXPECT_EQ(err_, "token exchange answer larger than 1 MiB");
  EXPECT_EQ(category_, "server");
  ASSERT_TRUE(keychain_set("orvane.refresh", account_.id, "refresh-x").ok);
  EXPECT_FALSE(oauth_refresh(account_, access_, err_, category_));
  EXPECT_EQ(err_, "token refresh answer larger than 1 MiB");
  EXPECT_EQ(category_, "server");
  EXPECT_EQ(access_, "");
}

TEST_F(OAuthClient, PlainHttpEndpointMustBeOnThisMachine) {
  const std::string url = peers::value("OAUTH_TOKEN_URL");
  const std::string port = url.substr(url.rfind(':') + 1);  // "PORT/token"
  // A fresh name gives this test a refresh counter of its own, so the counts of 0 and 1 below are
  // not disturbed by other tests.
  const std::string user = make_id("plain");
  ASSERT_TRUE(keychain_set("orvane.refresh", account_.id, "refresh-" + user).ok);

  // 0.0.0.0 is not a loopback address, whatever the kernel makes of it.
  account_.token_endpoint = "http://0.0.0.0:" + port;
  EXPECT_FALSE(exchange(peers::value("OAUTH_CODE_VERIFIER")));
  EXPECT_EQ(err_, "token endpoint refused: plain http is allowed only to this machine (use https)");
  EXPECT_EQ(category_, "local");
  EXPECT_FALSE(oauth_refresh(account_, access_, err_, category_));
  EXPECT_EQ(err_, "token endpoint refused: plain http is allowed only to this machine (use https)");
  // The error text alone could also follow a request that was sent; the count of 0 shows that the
  // refresh token never reached the endpoint.
  EXPECT_EQ(peers::oauth_refresh_count(user), 0);

  // A name that resolves to a loopback address is this machine.
  account_.token_endpoint = "HTTP://localhost:" + port;
  // The upper-case scheme is accepted too. The refresh token is still the one stored at the start,
  // as the refused calls did not use it up.
  ASSERT_TRUE(oauth_refresh(account_, access_, err_, category_)) << err_;
  EXPECT_EQ(access_, peers::value("OAUTH_TOKEN_PREFIX") + user);
  EXPECT_EQ(peers::oauth_refresh_count(user), 1);
}

TEST_F(OAuthClient, RefreshKeepsTheStoredRefreshTokenUnlessANewOneComes) {
  ASSERT_TRUE(keychain_set("orvane.refresh", account_.id, "refresh-bob").ok);
  // An expiry of 1 lies far in the past, so the check after the refresh passes only if the refresh
  // stored a new one.
  ASSERT_TRUE(keychain_set("orvane.access_expiry", account_.id, "1").ok);
  ASSERT_TRUE(oauth_access_expired(account_.id));
  ASSERT_TRUE(oauth_refresh(account_, access_, err_, category_)) << err_;
  EXPECT_EQ(access_, peers::value("OAUTH_TOKEN_PREFIX") + "bob");
  EXPECT_EQ(stored("orvane.access", account_.id), access_);
  EXPECT_EQ(stored("orvane.refresh", account_.id), "refresh-bob");
  EXPECT_FALSE(oauth_access_expired(account_.id));

  // This token makes the endpoint send a new refresh token along, and that one must replace the
  // stored token.
  ASSERT_TRUE(keychain_set("orvane.refresh", account_.id, "rotate-bob").ok);
  ASSERT_TRUE(oauth_refresh(account_, access_, err_, category_)) << err_;
  EXPECT_EQ(stored("orvane.refresh", account_.id), "rotated-bob");

  // An empty refresh token is none.
  script_reply(200, R"({"access_token":"at-empty-refresh","refresh_token":""})");
  ASSERT_TRUE(oauth_refresh(account_, access_, err_, category_)) << err_;
  EXPECT_EQ(stored("orvane.access", account_.id), "at-empty-refresh");
  EXPECT_EQ(stored("orvane.refresh", account_.id), "rotated-bob");
}

TEST_F(OAuthClient, RefreshFailures) {
  // The vault is still empty here, so the refresh fails for want of a token and not because of an
  // answer.
  EXPECT_FALSE(oauth_refresh(account_, access_, err_, category_));
  EXPECT_EQ(err_, "no refresh token stored");
  EXPECT_EQ(category_, "auth");

  ASSERT_TRUE(keychain_set("orvane.refresh", account_.id, "not-a-known-token").ok);
  EXPECT_FALSE(oauth_refresh(account_, access_, err_, category_));
  EXPECT_EQ(err_, "token refresh rejected by provider: invalid_grant (unknown refresh token)");
  EXPECT_EQ(category_, "auth");

  // Only a refusal of the grant asks the user to sign in again.
  const struct {
    int status;
    std::string body, err, category;
  } cases[] = {
      {400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       "token refresh rejected by provider: invalid_grant (Token has been expired or revoked.)", "auth"},
      {401, R"({"error":"invalid_client"})", "token refresh rejected by provider: invalid_client", "auth"},
      {403, "", "token refresh rejected by provider", "auth"},
      {200, R"({"error":"invalid_grant"})", "token refresh rejected by provider: invalid_grant", "auth"},
      {500, "oops", "token refresh rejected by provider", "server"},
      {503, R"({"error":"temporarily_unavailable"})",
       "token refresh rejected by provider: temporarily_unavailable", "server"},
      {404, "<html>not here</html>", "token refresh rejected by provider", "server"},
      {200, R"({"access_token":null})", "token refresh rejected by provider: malformed access_token", "server"},
      {200, R"({"access_token":"","refresh_token":"r"})", "token refresh rejected by provider: empty access_token",
       "server"},
      // The refresh token the request carried, echoed: masked, as it would
      // become the account's status text.
      {400, R"({"error":"invalid_grant","error_description":"not-a-known-token\u2028 is not-a-known-token"})",
       "token refresh rejected by provider: invalid_grant (*** is ***)", "auth"},
  };
  // Statuses 400, 401 and 403 are "auth" even with an empty body, and so is a 200 that carries
  // invalid_grant; 404, 5xx and a 200 without a usable token are "server". The masking row relies
  // on "not-a-known-token" still being the stored token. Its line separator U+2028 and the space
  // after it come out as one space.
  for (const auto& c : cases) {
    script_reply(c.status, c.body);
    EXPECT_FALSE(oauth_refresh(account_, access_, err_, category_)) << c.body;
    EXPECT_EQ(err_, c.err) << c.body;
    EXPECT_EQ(category_, c.category) << c.status << " " << c.body;
  }
  // With this client id no usable answer arrives, so the failure counts as "network" and not as a
  // refusal.
  account_.client_id = "drop";
  EXPECT_FALSE(oauth_refresh(account_, access_, err_, category_));
  EXPECT_EQ(err_, "token refresh network failure");
  EXPECT_EQ(category_, "network");
  // The refresh token outlives all the failures above, so a later attempt can still use it.
  EXPECT_EQ(stored("orvane.refresh", account_.id), "not-a-known-token");

  account_.token_endpoint.clear();
  EXPECT_FALSE(oauth_refresh(account_, access_, err_, category_));
  EXPECT_EQ(err_, "token endpoint / client_id not configured for account");
  EXPECT_EQ(category_, "local");
}

TEST_F(OAuthClient, RefreshReportsAVaultThatCannotBeRead) {
  ASSERT_TRUE(keychain_set("orvane.refresh", account_.id, "refresh-bob").ok);
  // A vault whose master key is gone cannot be read.
  std::filesystem::remove(dir_ + "/credentials.vault.key");
  // With the key file and the keychain both gone, the outcome does not depend on which of them
  // held the key. remove returns false for a file that does not exist, so neither call throws for
  // that reason.
  std::filesystem::remove(dir_ + "/test.keychain");
  EXPECT_FALSE(oauth_refresh(account_, access_, err_, category_));
  // An unreadable vault must not look like an empty one: "no refresh token stored" would come with
  // "auth", though the token may still be there. Only the start of the text is compared, as the
  // rest gives the detail of the failure.
  EXPECT_EQ(err_.rfind("credential store read failed: keychain vault: ", 0), 0u) << err_;
  EXPECT_EQ(category_, "local");
}

}  // namespace
}  // namespace orvane
