// The OAuth sign-in commands through the engine program's socket, against
// the test token endpoint.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "commands/tests/account_daemon.h"
#include "peers/loopback_listener.h"
#include "peers/oauth/refresh_count.h"
#include "peers/peers_env.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/text.h"
#include "transport/credential_services.h"

namespace orvane {
namespace {

// The text expected as the reason when a sign-in's deadline has passed. It is compared whole, in
// both the account_status and the needs_reauth event, so a change to the engine's wording has to
// be made here too.
const char kTimeoutReason[] = "授权超时。可能是登录页面已被关闭，或服务商没有回应";

// An OAuth account of the test token endpoint; no address when email is
// empty.
std::string add_oauth_account(AccountDaemon& e, const std::string& email,
                              const std::string& client_id = peers::value("OAUTH_CLIENT_ID"),
                              const std::string& token_url = peers::value("OAUTH_TOKEN_URL")) {
  // The account gets no token, so it starts as needs_reauth. The client id can also steer the test
  // endpoint: with "reply 503 busy" as the client id, a token request is answered with status 503
  // and the body "busy".
  json added = e.add_account(json{{"auth_type", "oauth2"},
                                  {"email", email},
                                  {"token_endpoint", token_url},
                                  {"client_id", client_id},
                                  {"oauth_scope", "mail openid"}});
  // An answer without an id gives an empty string instead of throwing, so a failed add shows up in
  // the later expectations on that id.
  return added.value("id", "");
}

// Arguments for an exchange the test endpoint accepts: code, redirect address and verifier come
// from the same peer settings and belong together. The client secret is not among them, so a test
// of the confidential client has to add it.
json code_args(const std::string& account_id) {
  return json{{"account_id", account_id},
              {"code", peers::value("OAUTH_CODE")},
              {"redirect_uri", peers::value("OAUTH_REDIRECT_URI")},
              {"code_verifier", peers::value("OAUTH_CODE_VERIFIER")}};
}

// Asks the engine afresh on every call, so the result shows the account as it is now. An id that
// is not listed gives a null json, which is how the tests check that an account was removed.
json listed_account(AccountDaemon& e, const std::string& id) {
  json listed = e.client().result("list_accounts");
  for (const json& a : listed["accounts"]) {
    if (a["id"] == id) return a;
  }
  return json();
}

// The stored access-token expiry is expires_in seconds from now, a minute
// early for tokens that live longer than two minutes.
void expect_expiry_in(AccountDaemon& e, const std::string& id, int64_t seconds) {
  // The vault holds the expiry as text. A missing item reads as an empty string, becomes 0 here
  // and fails the lower bound.
  int64_t stored = std::atoll(e.vault_item("orvane.access_expiry", id).c_str());
  int64_t now = now_epoch();
  // The clock is read after the engine stored the value, so the stored expiry can lag behind but
  // not run ahead; five seconds are allowed for that lag. With now at 1000 and a token of 3600
  // seconds, 4535 to 4540 passes.
  EXPECT_GE(stored, now + seconds - 60 - 5) << id;
  EXPECT_LE(stored, now + seconds - 60) << id;
}

// Whole URLs are compared as strings, so the order of the parameters and their percent-encoding
// count as much as their values.
TEST(OauthBegin, BuildsTheAuthorizationUrlWithItsParametersInOrder) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  std::string id = add_oauth_account(e, "b@example.test", "client/1");
  // Has neither scope nor address nor token endpoint, none of which oauth_begin asks for. The
  // missing scope still appears in the URL, as an empty "scope=".
  std::string no_scope =
      e.add_account(json{{"auth_type", "oauth2"}, {"client_id", "c"}}).value("id", "");
  const std::string fixed =
      "response_type=code&client_id=client%2F1&scope=mail%20openid&access_type=offline&prompt="
      "consent&redirect_uri=";
  const std::string loopback = "http%3A%2F%2F127.0.0.1%2Fcallback";
  struct Case {
    json args;
    std::string url;
  };
  const Case cases[] = {
      {json{{"authorize_endpoint", "https://auth.test/authorize"}},
       "https://auth.test/authorize?" + fixed + loopback},
      // A query the endpoint already has is continued, not restarted.
      {json{{"authorize_endpoint", "https://auth.test/authorize?tenant=x"}},
       "https://auth.test/authorize?tenant=x&" + fixed + loopback},
      {json{{"authorize_endpoint", "https://auth.test/authorize?"}},
       "https://auth.test/authorize?" + fixed + loopback},
      {json{{"authorize_endpoint", "https://auth.test/a"},
            {"redirect_uri", "http://127.0.0.1:8765/cb"},
            {"code_challenge", "ch-1"},
            {"state", "s t"},
            {"login_hint", "me@example.test"}},
       "https://auth.test/a?" + fixed + "http%3A%2F%2F127.0.0.1%3A8765%2Fcb" +
           "&code_challenge=ch-1&code_challenge_method=S256&state=s%20t&login_hint=me%40example."
           "test"},
      // Present is enough for the challenge and the state, even empty or
      // null; an empty hint adds nothing.
      {json{{"authorize_endpoint", "https://auth.test/a"},
            {"code_challenge", ""},
            {"state", nullptr},
            {"login_hint", ""}},
       "https://auth.test/a?" + fixed + loopback +
           "&code_challenge=&code_challenge_method=S256&state="},
  };
  // The cases share one account, so from the second turn on oauth_begin is called while a sign-in
  // is already in progress. It is accepted and sets a new deadline.
  for (const Case& c : cases) {
    json args = c.args;
    args["account_id"] = id;
    // Clock readings before and after the call bracket the engine's own, so the 300 seconds can be
    // checked without a tolerance: with readings of 1000 and 1001 the deadline must be 1300 or
    // 1301.
    int64_t before = now_epoch();
    json reply = e.client().result("oauth_begin", args);
    EXPECT_EQ(reply["authorize_url"], c.url) << c.args;
    EXPECT_EQ(reply["account_id"], id);
    int64_t deadline = reply.value("authorizing_deadline", int64_t{0});
    EXPECT_GE(deadline, before + 300);
    EXPECT_LE(deadline, now_epoch() + 300);
  }
  EXPECT_EQ(e.client().result("oauth_begin",
                              json{{"account_id", no_scope},
                                   {"authorize_endpoint", "https://auth.test/a"}})["authorize_url"],
            "https://auth.test/a?response_type=code&client_id=c&scope=&access_type=offline&prompt="
            "consent&redirect_uri=" +
                loopback);

  // Read after the other account's sign-in began: the first account is still authorizing, so
  // sign-ins of different accounts run side by side.
  json account = listed_account(e, id);
  EXPECT_EQ(account["status"], "authorizing");
  EXPECT_EQ(account["status_reason"], "oauth_begin");
  EXPECT_GT(account["authorizing_deadline"], now_epoch());
  // The sign-in of no_scope was begun last, so the newest event must be its own.
  EXPECT_EQ(events_named(e.client(), "account_status").back(),
            (json{{"account_id", no_scope}, {"status", "authorizing"}, {"reason", "oauth_begin"}}));
}

// The error is compared whole: category, message, whether a retry makes sense, and the account.
// For an unknown account the account field is empty, not the id that was asked for.
TEST(OauthBegin, Refusals) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  std::string id = add_oauth_account(e, "b@example.test");
  // An empty client id is refused with the same message as a missing authorize_endpoint.
  std::string no_client = add_oauth_account(e, "c@example.test", "");
  const std::string needs =
      "authorize_endpoint and account client_id are required (provider config, not hard-coded)";
  struct Case {
    json args;
    json error;
  };
  const Case cases[] = {
      {json{{"account_id", "acc-none"}, {"authorize_endpoint", "https://a"}},
       refusal("local", "account not found", false, "")},
      {json{{"account_id", id}}, refusal("protocol", needs, false, id)},
      {json{{"account_id", id}, {"authorize_endpoint", 3}},
       refusal("protocol", "authorize_endpoint must be a string", false, id)},
      {json{{"account_id", id}, {"authorize_endpoint", "https://a"}, {"code_challenge", 5}},
       refusal("protocol", "code_challenge must be a string", false, id)},
      {json{{"account_id", no_client}, {"authorize_endpoint", "https://a"}},
       refusal("protocol", needs, false, no_client)},
  };
  // The call method hands back the whole reply, so its error can be compared as one value.
  for (const Case& c : cases) {
    EXPECT_EQ(e.client().call("oauth_begin", c.args)["error"], c.error) << c.args;
  }
  // None of the refused calls moved the account to authorizing; it still has the status it was
  // added with.
  EXPECT_EQ(listed_account(e, id)["status"], "needs_reauth");
}

// Takes the full path of a sign-in, oauth_begin and then oauth_complete with a code, and checks
// the reply, the event, the listed account and the vault after it.
TEST(OauthComplete, ExchangesACodeAndStoresTheTokens) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  struct Case {
    std::string email;      // stored before the sign-in
    std::string client_id;  // the confidential client needs its secret
    std::string expected_email;
  };
  const Case cases[] = {
      {"", peers::value("OAUTH_CLIENT_ID"), peers::value("OAUTH_CODE_EMAIL")},
      {"", peers::value("OAUTH_CONFIDENTIAL_CLIENT_ID"), peers::value("OAUTH_CODE_EMAIL")},
      // An address the account has is kept, whatever the provider says.
      {"kept@example.test", peers::value("OAUTH_CLIENT_ID"), "kept@example.test"},
  };
  for (const Case& c : cases) {
    std::string id = add_oauth_account(e, c.email, c.client_id);
    e.client().result("oauth_begin", json{{"account_id", id}, {"authorize_endpoint", "https://a"}});
    // The secret goes along for the public client as well, and the vault expectation below holds
    // for both clients: a secret sent with an accepted code is stored.
    json args = code_args(id);
    args["client_secret"] = peers::value("OAUTH_CLIENT_SECRET");
    EXPECT_EQ(e.client().result("oauth_complete", args),
              (json{{"account_id", id}, {"status", "connected"}}))
        << c.client_id;
    EXPECT_EQ(events_named(e.client(), "account_status").back(),
              (json{{"account_id", id}, {"status", "connected"}, {"reason", "oauth_complete"}}));

    json account = listed_account(e, id);
    // The accounts here were added without a username, so the login name follows the address.
    // AUserNameGivenStaysTheLoginName covers the other case.
    EXPECT_EQ(account["email"], c.expected_email);
    EXPECT_EQ(account["username"], c.expected_email);
    EXPECT_EQ(account["status"], "connected");
    EXPECT_EQ(account["status_reason"], "oauth_complete");
    EXPECT_EQ(account["authorizing_deadline"], 0);
    EXPECT_EQ(e.vault_item("orvane.access", id), peers::value("OAUTH_TOKEN_PREFIX") + "t-oauth");
    EXPECT_EQ(e.vault_item("orvane.refresh", id), "refresh-t-oauth");
    EXPECT_EQ(e.vault_item("orvane.client_secret", id), peers::value("OAUTH_CLIENT_SECRET"));
    expect_expiry_in(e, id, 3600);
    e.client().result("remove_account", json{{"account_id", id}});  // frees the address
  }
}

// The client has done the exchange itself and hands over the tokens. No oauth_begin comes first,
// so oauth_complete must also work on an account that is not authorizing.
TEST(OauthComplete, StoresTokensTheClientGot) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  struct Case {
    json args;
    int64_t expires_in;
  };
  // The second case leaves out expires_in and refresh_token: the lifetime is then taken as 3600
  // seconds, and no refresh token is stored.
  const Case cases[] = {
      {json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"expires_in", 7200}}, 7200},
      {json{{"access_token", "at-2"}}, 3600},
  };
  for (const Case& c : cases) {
    std::string id = add_oauth_account(e, "d@example.test");
    // Counted after the account was added, so the comparison below covers just what oauth_complete
    // announces. Tokens alone connect the account without an account_status event.
    size_t events_before = events_named(e.client(), "account_status").size();
    json args = c.args;
    args["account_id"] = id;
    EXPECT_EQ(e.client().result("oauth_complete", args),
              (json{{"account_id", id}, {"status", "connected"}}));
    EXPECT_EQ(events_named(e.client(), "account_status").size(), events_before) << c.args;
    EXPECT_EQ(e.vault_item("orvane.access", id), c.args["access_token"]);
    // The fallback is an empty string because the vault helper gives the same for an item that is
    // not there.
    EXPECT_EQ(e.vault_item("orvane.refresh", id), js_value(c.args, "refresh_token", ""));
    expect_expiry_in(e, id, c.expires_in);
    EXPECT_EQ(listed_account(e, id)["status"], "connected");
  }

  // A password with the tokens: stored too, announced as a new credential,
  // and no code is exchanged.
  std::string id = add_oauth_account(e, "p@example.test", "reply 500 {}");
  // This account's client id makes the endpoint answer 500, so the connected reply shows that the
  // access token was used and the code beside it was not sent.
  EXPECT_EQ(
      e.client().result(
          "oauth_complete",
          json{{"account_id", id}, {"access_token", "at-4"}, {"password", "pw-4"}, {"code", "c"}}),
      (json{{"account_id", id}, {"status", "connected"}}));
  EXPECT_EQ(e.vault_item("orvane.password", id), "pw-4");
  // With a password in the call the reason is credential_updated, not the oauth_complete that
  // follows an exchanged code.
  EXPECT_EQ(events_named(e.client(), "account_status").back(),
            (json{{"account_id", id}, {"status", "connected"}, {"reason", "credential_updated"}}));
}

// The account starts out connected with a stored token, so both a wrongly stored and a wrongly
// deleted item would show at the end.
TEST(OauthComplete, AnAccessTokenThatIsNoTextIsRefusedAndDeletesNothing) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  std::string id =
      e.add_account(
           json{{"auth_type", "oauth2"}, {"email", "k@example.test"}, {"access_token", "keep-me"}})
          .value("id", "");
  const std::string needs = "oauth_complete needs an access_token (token exchange result) or code";
  // A null token counts as not given and leads to the general message. An empty string or a value
  // of another type counts as given and is refused by name.
  const struct {
    json token;
    std::string message;
  } cases[] = {
      {json(nullptr), needs},
      {json(""), "access_token must not be empty"},
      {json(5), "access_token must be a string"},
      {json::object(), "access_token must be a string"},
  };
  for (const auto& c : cases) {
    // The secret and the refresh token are valid and go with every bad access token. If the engine
    // stored them before checking the token, the vault expectations below would fail.
    json args{{"account_id", id},
              {"access_token", c.token},
              {"client_secret", "cs"},
              {"refresh_token", "rt"}};
    EXPECT_EQ(e.client().call("oauth_complete", args)["error"],
              refusal("protocol", c.message, false, id))
        << c.token;
  }
  // The access token is valid here and the lifetime is not: digits in a string are no integer. The
  // call must fail before "at" replaces the stored token.
  EXPECT_EQ(e.client().call("oauth_complete", json{{"account_id", id},
                                                   {"access_token", "at"},
                                                   {"expires_in", "7200"}})["error"],
            refusal("protocol", "expires_in must be an integer", false, id));
  // Checked once after the five refused calls, since a write by any of them would still be visible
  // here.
  EXPECT_EQ(e.vault_item("orvane.access", id), "keep-me");
  EXPECT_EQ(e.vault_item("orvane.client_secret", id), "");
  EXPECT_EQ(e.vault_item("orvane.refresh", id), "");
  EXPECT_EQ(listed_account(e, id)["status"], "connected");
}

// An account added without an address depends on the provider to supply one. When that address is
// taken, missing or unusable, oauth_complete removes the account together with the tokens it has
// just received.
TEST(OauthComplete, AnAddressMissingOrTakenRemovesTheNewAccount) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  // The first case below relies on this address, in its mixed letter case, counting as equal to
  // OAUTH_CODE_EMAIL.
  e.add_account(json{{"email", "T-OAuth@Example.TEST"}, {"password", "pw"}});
  std::string taken = add_oauth_account(e, "");
  // The scripted answer holds both tokens but no id_token, so there is nothing to read an address
  // from.
  std::string silent = add_oauth_account(
      e, "", R"(reply 200 {"access_token":"at-silent","refresh_token":"rt-silent"})");
  // An address that would end the From line it goes into early is none.
  std::string payload = base64_encode(json{{"email", "x@example.test\r\nBcc: y@example.test"}}.dump());
  // A JWT part is base64url without padding, while base64_encode gives the ordinary alphabet. So
  // '+' becomes '-', '/' becomes '_', and the trailing '=' signs go.
  std::replace(payload.begin(), payload.end(), '+', '-');
  std::replace(payload.begin(), payload.end(), '/', '_');
  // Cuts after the last character that is not '='. In "abc=" that character is at 2, so the erase
  // starts at 3 and leaves "abc"; without padding it starts at the end and removes nothing.
  payload.erase(payload.find_last_not_of('=') + 1);
  // The id_token has the three dot-joined parts of a JWT, and the address sits in the claims, the
  // middle one.
  std::string unsafe = add_oauth_account(
      e, "", "reply 200 " + json{{"access_token", "at-unsafe"}, {"id_token", "e30." + payload + ".sig"}}.dump());
  struct Case {
    std::string id;
    json error;
  };
  // A taken address is final, so retrying is not offered. A missing or unusable address is marked
  // as retryable.
  const Case cases[] = {
      {taken, refusal("auth",
                      "该邮箱已存在账号：" + peers::value("OAUTH_CODE_EMAIL") +
                          "，本次授权已取消，不会重复创建",
                      false, taken)},
      {silent, refusal("auth", "授权已完成，但服务商未返回可确认的邮箱地址，本次添加已取消，请重试",
                       true, silent)},
      {unsafe, refusal("auth", "授权已完成，但服务商未返回可确认的邮箱地址，本次添加已取消，请重试",
                       true, unsafe)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.client().call("oauth_complete", code_args(c.id))["error"], c.error);
    // The null json means the account is no longer listed. The vault is asked by the old id as
    // well, because tokens left behind there would not show in any listing.
    EXPECT_EQ(listed_account(e, c.id), json()) << c.id;
    EXPECT_EQ(e.vault_item("orvane.access", c.id), "");
    EXPECT_EQ(e.vault_item("orvane.refresh", c.id), "");
  }
  // Only the password account added first is left; its address was not touched by the refused
  // sign-in.
  EXPECT_EQ(e.client().result("list_accounts")["accounts"].size(), 1u);
}

// Covers a refusal by the provider, a server error, an endpoint that cannot be reached and an
// empty code. In each case the account stays and can be signed in again.
TEST(OauthComplete, AFailedExchangeLeavesTheAccountNeedingReauthorisation) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  struct Case {
    std::string client_id;
    std::string token_url;
    std::string code;
    std::string category;
    std::string message;
    bool retryable;
  };
  const std::string url = peers::value("OAUTH_TOKEN_URL");
  // The category decides whether a retry is offered: auth errors are final, server and network
  // errors are not. A JSON error body adds its error and description to the message,
  // "invalid_grant (code used)", while the plain body "busy" adds nothing.
  const Case cases[] = {
      {R"(reply 400 {"error":"invalid_grant","error_description":"code used"})", url, "c", "auth",
       "token exchange rejected by provider: invalid_grant (code used)", false},
      {"reply 503 busy", url, "c", "server", "token exchange rejected by provider", true},
      {peers::value("OAUTH_CLIENT_ID"), "http://127.0.0.1:1/token", "c", "network",
       "token exchange network failure", true},
      {peers::value("OAUTH_CLIENT_ID"), url, "", "auth", "authorization code is empty", false},
  };
  for (const Case& c : cases) {
    std::string id = add_oauth_account(e, "f@example.test", c.client_id, c.token_url);
    // Begun first so that the account is authorizing with a deadline set; otherwise the later
    // check that the deadline is 0 would prove nothing.
    e.client().result("oauth_begin", json{{"account_id", id}, {"authorize_endpoint", "https://a"}});
    EXPECT_EQ(
        e.client().call("oauth_complete", json{{"account_id", id}, {"code", c.code}})["error"],
        refusal(c.category, c.message, c.retryable, id));
    // One message text reaches the caller in three places: the error reply, this event and the
    // status_reason of the listed account. The category travels with it.
    EXPECT_EQ(events_named(e.client(), "account_status").back(), (json{{"account_id", id},
                                                                       {"status", "needs_reauth"},
                                                                       {"reason", c.message},
                                                                       {"category", c.category}}));
    json account = listed_account(e, id);
    EXPECT_EQ(account["status"], "needs_reauth");
    EXPECT_EQ(account["status_reason"], c.message);
    EXPECT_EQ(account["status_category"], c.category);
    EXPECT_EQ(account["authorizing_deadline"], 0);
  }
}

// A token endpoint answering 200 with an empty token erases none: an empty
// access token is a failed sign-in or refresh, and an empty refresh token
// leaves the stored one.
TEST(OauthTokens, AnEmptyTokenInAnAnswerErasesNone) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string url = peers::value("OAUTH_TOKEN_URL");
  // The account already holds good tokens, and its client id makes the endpoint answer with an
  // empty access token beside a new refresh token.
  std::string id = e.add_account(json{{"auth_type", "oauth2"},
                                      {"email", "signed-in@example.test"},
                                      {"token_endpoint", url},
                                      {"client_id", R"(reply 200 {"access_token":"","refresh_token":"rt-new"})"},
                                      {"access_token", "good-at"},
                                      {"refresh_token", "good-rt"}})
                       .value("id", "");
  e.client().result("oauth_begin", json{{"account_id", id}, {"authorize_endpoint", "https://a"}});
  // The answer has status 200 and is still treated as a retryable server error. Its refresh token
  // is dropped along with the empty access token, so both old tokens remain.
  EXPECT_EQ(e.client().call("oauth_complete", code_args(id))["error"],
            refusal("server", "token exchange rejected by provider: empty access_token", true, id));
  EXPECT_EQ(e.vault_item("orvane.access", id), "good-at");
  EXPECT_EQ(e.vault_item("orvane.refresh", id), "good-rt");

  // Refreshes, asked for by a sync of an account that has no access token.
  const struct {
    std::string answer, access, sync_error;
  } refreshes[] = {
      {R"(reply 200 {"access_token":"at-new","refresh_token":""})", "at-new", ""},
      {R"(reply 200 {"access_token":"","refresh_token":"rt-new"})", "",
       "token refresh rejected by provider: empty access_token"},
  };
  for (const auto& c : refreshes) {
    // A fresh address from make_id keeps the two accounts apart. They have a refresh token but no
    // access token, which is what makes the sync ask the endpoint first.
    id = e.add_account(json{{"auth_type", "oauth2"},
                            {"email", make_id("r") + "@example.test"},
                            {"token_endpoint", url},
                            {"client_id", c.answer},
                            {"refresh_token", "kept-rt"},
                            {"imap_host", "127.0.0.1"},
                            {"imap_port", 1},
                            {"imap_tls", false}})
             .value("id", "");
    json receipt = e.client().result("start_sync", json{{"account_id", id}});
    // start_sync answers with a receipt while the sync is still to finish, so the vault may be
    // read only after the finishing event for this op_id.
    json done = wait_sync_finished(e.client(), receipt.value("op_id", ""));
    // Both syncs fail, since the IMAP port is one where no server is expected. After the good
    // refresh the failure comes from the connection, so its message is not checked; after the
    // empty one it must come from the refresh.
    EXPECT_EQ(done["result"], "failed") << done;
    if (!c.sync_error.empty()) {
      EXPECT_EQ(done["error"]["message"], c.sync_error) << done;
    }
    EXPECT_EQ(e.vault_item("orvane.access", id), c.access) << c.answer;
    // Kept for two different reasons: in the first case the answer's refresh token is empty, in
    // the second the whole answer is rejected.
    EXPECT_EQ(e.vault_item("orvane.refresh", id), "kept-rt") << c.answer;
  }
}

// The order of the steps matters: argument errors come first, then the trigger that blocks the
// identity, and last the corrupted vault, after which no credential can be stored.
TEST(OauthComplete, Refusals) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  std::string id = add_oauth_account(e, "");
  const std::string needs = "oauth_complete needs an access_token (token exchange result) or code";
  EXPECT_EQ(e.client().call("oauth_complete", json{{"account_id", "acc-none"}})["error"],
            refusal("local", "account not found", false, ""));
  // Arguments that are not an object hold no account_id to read, so the error names no account.
  EXPECT_EQ(e.client().call("oauth_complete", json::array({id}))["error"],
            refusal("protocol", "args must be an object", false, ""));
  EXPECT_EQ(e.client().call("oauth_complete", json{{"account_id", id}})["error"],
            refusal("protocol", needs, false, id));
  // A refresh token alone is not enough, and is not stored.
  EXPECT_EQ(
      e.client().call("oauth_complete", json{{"account_id", id}, {"refresh_token", "rt"}})["error"],
      refusal("protocol", needs, false, id));
  EXPECT_EQ(e.vault_item("orvane.refresh", id), "");

  // The account has no address, so completing a sign-in must write the one from the provider. The
  // trigger makes SQLite abort that update, and its text ends up in the error message.
  e.sql(
      "CREATE TRIGGER no_identity BEFORE UPDATE OF email ON accounts "
      "BEGIN SELECT RAISE(ABORT, 'identity is frozen'); END;");
  EXPECT_EQ(e.client().call("oauth_complete", code_args(id))["error"],
            refusal("local", "cannot store account identity: identity is frozen", false, id));
  // The tokens are stored before the identity is written, so they are in the vault although the
  // call failed. The account is kept too, unlike one whose address is taken or missing.
  EXPECT_EQ(e.vault_item("orvane.access", id), peers::value("OAUTH_TOKEN_PREFIX") + "t-oauth");
  EXPECT_EQ(listed_account(e, id)["status"], "needs_reauth");

  e.corrupt_vault();
  const std::string vault = AccountDaemon::kCorruptVaultMessage;
  struct Case {
    json args;
    std::string message;
  };
  // Each case names the first item that fails to be stored, which shows the order of the writes:
  // client secret, access token, refresh token, password. The third case also shows that a
  // password can stand in for the access token.
  const Case cases[] = {
      {json{{"client_secret", "cs"}, {"access_token", "at"}},
       "cannot store client_secret in keychain: " + vault},
      {json{{"access_token", "at"}, {"refresh_token", "rt"}},
       "cannot store access token in keychain: " + vault},
      {json{{"refresh_token", "rt"}, {"password", "pw"}},
       "cannot store refresh token in keychain: " + vault},
      {json{{"password", "pw"}}, "cannot store credential in keychain: " + vault},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["account_id"] = id;
    EXPECT_EQ(e.client().call("oauth_complete", args)["error"],
              refusal("local", c.message, false, id));
  }
}

// Every argument is checked before the first write, so a refused call
// leaves the vault as it was; empty tokens from the client mean what they
// mean in the token endpoint's answers (an empty refresh token is none, an
// empty access token no sign-in); and a client secret sent with a code is
// kept only once the endpoint has taken it.
TEST(OauthComplete, ARefusedCallChangesNothing) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  // Any exchange for this account is refused with invalid_grant, so the starting credentials below
  // have to be given directly and not through a code.
  std::string id = add_oauth_account(e, "kept@example.test", R"(reply 400 {"error":"invalid_grant"})");
  e.client().result("oauth_complete", json{{"account_id", id},
                                           {"access_token", "at-0"},
                                           {"refresh_token", "rt-0"},
                                           {"client_secret", "cs-0"}});
  e.client().result("oauth_complete", json{{"account_id", id}, {"password", "pw-0"}});
  // Reads every service in kAccountServices anew on each call. A deleted item reads as an empty
  // string, so the comparison notices losses as well as changes.
  auto vault = [&] {
    std::map<std::string, std::string> items;
    for (const char* service : kAccountServices) items[service] = e.vault_item(service, id);
    return items;
  };
  const std::map<std::string, std::string> before = vault();
  // Makes sure the snapshot covers these services and holds real values; comparing empty items
  // with empty items would let a deletion pass unseen.
  ASSERT_EQ(before.at("orvane.client_secret"), "cs-0");
  ASSERT_NE(before.at("orvane.access_expiry"), "");
  const std::string needs = "oauth_complete needs an access_token (token exchange result) or code";
  // A null password is refused like an empty one, whereas a null access token counts as not given.
  // The last case passes the argument checks and fails at the endpoint, and even then neither the
  // secret nor the refresh token sent with the code is stored.
  const struct {
    json args;
    json error;
  } cases[] = {
      {json{{"refresh_token", "rt-1"}}, refusal("protocol", needs, false, id)},
      {json{{"refresh_token", "rt-1"}, {"client_secret", "cs-1"}}, refusal("protocol", needs, false, id)},
      {json{{"password", ""}}, refusal("protocol", "password must not be empty", false, id)},
      {json{{"password", nullptr}, {"access_token", "at-1"}}, refusal("protocol", "password must not be empty", false, id)},
      {json{{"access_token", ""}, {"refresh_token", "rt-1"}},
       refusal("protocol", "access_token must not be empty", false, id)},
      {json{{"access_token", "at-1\r\nX-Injected: 1"}, {"client_secret", "cs-1"}},
       refusal("protocol", "access_token must not contain a control character", false, id)},
      {json{{"code", "c"}, {"client_secret", "cs-1"}, {"refresh_token", "rt-1"}},
       refusal("auth", "token exchange rejected by provider: invalid_grant", false, id)},
  };
  // Every case is compared with the same first snapshot, so what one call left behind could not
  // become the starting point of the next.
  for (const auto& c : cases) {
    json args = c.args;
    args["account_id"] = id;
    EXPECT_EQ(e.client().call("oauth_complete", args)["error"], c.error) << c.args;
    EXPECT_EQ(vault(), before) << c.args;
  }

  // Accepted: an empty refresh token leaves the stored one.
  EXPECT_EQ(e.client().result("oauth_complete",
                              json{{"account_id", id}, {"access_token", "at-2"}, {"refresh_token", ""}}),
            (json{{"account_id", id}, {"status", "connected"}}));
  EXPECT_EQ(e.vault_item("orvane.access", id), "at-2");
  EXPECT_EQ(e.vault_item("orvane.refresh", id), "rt-0");
}

// A token endpoint under a private authority is trusted through
// ORVANE_TLS_CA_FILE, as IMAP, SMTP and DAV servers are.
TEST(OauthComplete, ExchangesWithAnEndpointOfThePrivateAuthority) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  // No oauth_begin comes first: oauth_complete exchanges a code for an account that is not
  // authorizing as well.
  std::string id = add_oauth_account(e, "tls@example.test", peers::value("OAUTH_CLIENT_ID"),
                                     peers::value("OAUTH_TLS_TOKEN_URL"));
  EXPECT_EQ(e.client().result("oauth_complete", code_args(id)), (json{{"account_id", id}, {"status", "connected"}}));
  EXPECT_EQ(e.vault_item("orvane.access", id), peers::value("OAUTH_TOKEN_PREFIX") + "t-oauth");
}

// Cancelling a connected account is no error: the reply gives its unchanged status and nothing is
// announced.
TEST(OauthCancel, EndsASignInInProgressOnly) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  std::string signing_in = add_oauth_account(e, "s@example.test");
  std::string expired = add_oauth_account(e, "x@example.test");
  std::string connected =
      e.add_account(json{{"email", "c@example.test"}, {"password", "pw"}}).value("id", "");
  for (const std::string& id : {signing_in, expired}) {
    e.client().result("oauth_begin", json{{"account_id", id}, {"authorize_endpoint", "https://a"}});
  }
  // Puts the deadline one second into the past instead of waiting out the 300 seconds. The sign-in
  // must then end with the timeout reason and not as cancelled by the user.
  e.sql("UPDATE accounts SET authorizing_deadline=" + std::to_string(now_epoch() - 1) +
        " WHERE id='" + expired + "';");
  // Drops what adding and beginning announced, because the cases below compare the complete list
  // of events.
  forget_events(e.client());

  const std::string cancelled = "授权已取消，可重试";
  struct Case {
    std::string id;
    std::string status;
    std::string reason;  // of the events; none when empty
  };
  const Case cases[] = {
      {signing_in, "needs_reauth", cancelled},
      {expired, "needs_reauth", kTimeoutReason},
      {connected, "connected", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.client().result("oauth_cancel", json{{"account_id", c.id}}),
              (json{{"account_id", c.id}, {"status", c.status}}));
    // An ended sign-in is announced twice, first as account_status with the category and then as
    // needs_reauth without it. For the connected account the list stays empty.
    std::vector<json> expected_events;
    if (!c.reason.empty()) {
      expected_events = {
          json{{"event", "account_status"},
               {"data",
                {{"account_id", c.id},
                 {"status", "needs_reauth"},
                 {"reason", c.reason},
                 {"category", "auth"}}}},
          json{{"event", "needs_reauth"}, {"data", {{"account_id", c.id}, {"reason", c.reason}}}}};
    }
    EXPECT_EQ(std::vector<json>(e.client().events().begin(), e.client().events().end()),
              expected_events)
        << c.id;
    forget_events(e.client());
    json account = listed_account(e, c.id);
    EXPECT_EQ(account["status"], c.status);
    EXPECT_EQ(account["authorizing_deadline"], 0);
  }
  EXPECT_EQ(e.client().call("oauth_cancel", json{{"account_id", "acc-none"}})["error"],
            refusal("local", "account not found", false, ""));
}

// A token endpoint that answers only when told to: the engine's request
// waits in the listening socket's queue meanwhile.
class HeldTokenEndpoint {
 public:
  // The port is filled in by listen_loopback, so url() is usable as soon as the object exists.
  HeldTokenEndpoint() { fd_ = peers::listen_loopback(port_, 4); }
  ~HeldTokenEndpoint() { ::close(fd_); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

  // True once a request waits, within timeout_ms.
  bool request_waiting(int timeout_ms) {
    // A listening socket turns readable when a connection can be accepted. Polling does not accept
    // it, so the engine has connected and keeps waiting for its answer.
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error -1; both count as no request waiting.
    return ::poll(&p, 1, timeout_ms) == 1;
  }

  // Takes the waiting request and answers it with a JSON body.
  void answer(const std::string& body) {
    // Blocks while no connection is queued, so request_waiting should have returned true first.
    int c = ::accept(fd_, nullptr, nullptr);
    // The whole request is read first: closing on unread bytes would reset
    // the connection under the answer.
    std::string in;
    char buf[4096];
    for (;;) {
      // The head ends at the blank line, and the body length comes from Content-Length, taken as 0
      // when the header is absent. With the blank line found at 100 and a length of 20, reading
      // stops once 100 + 4 + 20 = 124 bytes are in.
      size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = in.find("Content-Length: ");
        // The header name with its colon and space is 16 characters long, and stoul stops at the
        // line end after the digits. The match is case-sensitive.
        size_t want = length == std::string::npos ? 0 : std::stoul(in.substr(length + 16));
        if (in.size() >= head + 4 + want) break;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // The other side closed or the read failed. The loop ends with what has arrived, and the
      // answer is still sent.
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// While the exchange hangs, the engine must go on serving other clients, and the sign-in must
// count neither as finished nor as failed.
TEST(OauthComplete, ASlowExchangeKeepsTheSignInAliveUntilItEnds) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  HeldTokenEndpoint endpoint;
  std::string id = add_oauth_account(e, "slow@example.test", "orvane-test", endpoint.url());
  // Kept so that the listings below can show the same deadline, neither cleared nor moved by the
  // pending oauth_complete.
  int64_t deadline =
      e.client()
          .result("oauth_begin", json{{"account_id", id}, {"authorize_endpoint", "https://a"}})
          .value("authorizing_deadline", int64_t{0});

  // A second connection sends the slow command and does not wait for its reply, which leaves the
  // first one free to ask for listings meanwhile.
  EngineClient completer(e.daemon());
  completer.ipc().send_json(
      json{{"id", "slow"}, {"cmd", "oauth_complete"}, {"args", code_args(id)}});
  // Without this wait the listings might run before the exchange has begun and prove nothing. It
  // is an ASSERT because answer() would block if no request ever came.
  ASSERT_TRUE(endpoint.request_waiting(10000));

  // Listings while the exchange waits see a sign-in in progress.
  for (const char* cmd : {"status", "list_accounts"}) {
    json listed = e.client().result(cmd)["accounts"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "authorizing") << cmd;
    EXPECT_EQ(listed[0]["authorizing_deadline"], deadline) << cmd;
  }
  EXPECT_TRUE(events_named(e.client(), "needs_reauth").empty());

  endpoint.answer(R"({"access_token":"at-slow","refresh_token":"rt-slow","expires_in":3600})");
  json reply = completer.ipc().read_json(30000);
  // The whole envelope is compared, including the id "slow" the command was sent with.
  EXPECT_EQ(reply, Engine::ok("slow", json{{"account_id", id}, {"status", "connected"}}));
  json account = listed_account(e, id);
  EXPECT_EQ(account["status"], "connected");
  EXPECT_EQ(account["authorizing_deadline"], 0);
  EXPECT_EQ(e.vault_item("orvane.access", id), "at-slow");
  EXPECT_TRUE(events_named(e.client(), "needs_reauth").empty());
}

// An OAuth account of Dovecot (through its oauth2 passdb, which takes a
// token only for the user it was issued to) signing in as username; no
// address when email is empty.
std::string add_dovecot_oauth_account(AccountDaemon& e, const std::string& email, const std::string& username) {
  json args{{"auth_type", "oauth2"},
            {"email", email},
            {"imap_host", peers::value("IMAP_HOST")},
            {"imap_port", peers::port("IMAPS_PORT")},
            {"imap_tls", true},
            {"smtp_host", peers::value("SMTP_HOST")},
            {"smtp_port", peers::port("SMTPS_PORT")},
            {"smtp_tls", true},
            {"token_endpoint", peers::value("OAUTH_TOKEN_URL")},
            {"client_id", peers::value("OAUTH_CLIENT_ID")},
            {"oauth_scope", "mail openid"}};
  // Left out when empty, so that the engine sees an account without a username rather than one
  // with an empty name.
  if (!username.empty()) args["username"] = username;
  return e.add_account(args).value("id", "");
}

// Waits for the finishing event that carries the op_id of this receipt, so the end of another sync
// is not mistaken for it.
json finished_sync(AccountDaemon& e, const json& receipt) {
  return wait_sync_finished(e.client(), receipt.value("op_id", ""));
}

// The provider confirms an address that is not the login name the user
// gave: the address becomes the account's e-mail, the login name stays,
// and the server takes the sign-in.
TEST(OauthComplete, AUserNameGivenStaysTheLoginName) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string login = "t-oauth";  // the user the code's tokens are issued to
  std::string id = add_dovecot_oauth_account(e, "", login);
  e.client().result("oauth_begin", json{{"account_id", id}, {"authorize_endpoint", "https://a"}});
  EXPECT_EQ(e.client().result("oauth_complete", code_args(id)), (json{{"account_id", id}, {"status", "connected"}}));
  json account = listed_account(e, id);
  EXPECT_EQ(account["email"], peers::value("OAUTH_CODE_EMAIL"));
  EXPECT_EQ(account["username"], login);
  // A real sign-in puts the stored name to use: the token was issued to t-oauth, so a login under
  // the provider's address would not match its user.
  json done = finished_sync(e, e.client().result("start_sync", json{{"account_id", id}, {"background", false}}));
  EXPECT_EQ(done["result"], "succeeded") << done;
  EXPECT_EQ(listed_account(e, id)["status"], "connected");
}

// The server refuses the stored token and, after one refresh, the fresh
// one too (it is another user's, as when mail access was withdrawn): the
// user must sign in again, with the server named and its words given, and
// no poll refreshes the token again.
TEST(OauthSignIn, AFreshTokenTheServerRefusesAsksTheUserToSignInAgain) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  // A new name per run, so the endpoint's refresh count for the user derived from it starts at
  // zero.
  const std::string user = make_id("t-revoked");
  const std::string other = user + "-other";
  std::string id = add_dovecot_oauth_account(e, user + "@example.org", user);
  // The refresh token names the other user, so the endpoint issues a token for that user. Dovecot
  // therefore refuses the fresh token under this account's login just as it refused
  // "revoked-token".
  e.client().result("oauth_complete", json{{"account_id", id},
                                           {"access_token", "revoked-token"},
                                           {"refresh_token", "refresh-" + other}});
  forget_events(e.client());
  // Polling every 5 seconds is asked for so that a repeated attempt would come soon enough for the
  // wait at the end to catch it.
  json done = finished_sync(e, e.client().result("start_sync", json{{"account_id", id},
                                                                     {"background", true},
                                                                     {"poll_interval_sec", 5},
                                                                     {"fast_poll_interval_sec", 5}}));
  EXPECT_EQ(done["result"], "failed") << done;
  EXPECT_EQ(done["error"]["category"], "auth");
  EXPECT_EQ(done["error"]["retryable"], false);
  const std::string message = done["error"].value("message", "");
  // Only the start is fixed: the login method and the server's host. The server's own words follow
  // and are not compared.
  EXPECT_TRUE(message.starts_with("XOAUTH2 login rejected by server (127.0.0.1 answered: ")) << message;
  json account = listed_account(e, id);
  EXPECT_EQ(account["status"], "needs_reauth");
  EXPECT_EQ(account["status_category"], "auth");
  // Exactly one needs_reauth event, although two tokens were refused, and its reason is the very
  // message the sync ended with.
  EXPECT_EQ(events_named(e.client(), "needs_reauth"), (std::vector<json>{{{"account_id", id}, {"reason", message}}}));
  // The refreshed token replaced the old one in the vault and stays there although the server
  // refused it. The count below shows that it took a single refresh.
  EXPECT_EQ(e.vault_item("orvane.access", id), peers::value("OAUTH_TOKEN_PREFIX") + other);
  EXPECT_EQ(peers::oauth_refresh_count(other), 1);

  // The polls that would have come within the next interval do not.
  forget_events(e.client());
  // Seven seconds is longer than the 5-second interval, so a poll still running would finish, or
  // at least refresh the token, within it.
  EXPECT_FALSE(e.client().wait_event("sync_finished", 7000));
  EXPECT_EQ(peers::oauth_refresh_count(other), 1);
  EXPECT_EQ(listed_account(e, id)["status"], "needs_reauth");
}

}  // namespace
}  // namespace orvane
