// The OAuth sign-in of an account, driven by the client: oauth_begin hands
// out the provider's authorization URL and marks the account "authorizing"
// until a deadline; the client opens the page, receives the redirect itself
// and ends the sign-in with oauth_complete (a code to exchange, or tokens it
// got itself) or oauth_cancel. The only state between the calls is the
// stored status and deadline, so any connection may finish a sign-in, even
// after a restart. The client makes the PKCE pair and the state value and
// checks the state; the engine only passes them on.

#include <optional>
#include <string>

#include "commands/account_commands.h"
#include "commands/account_lookup.h"
#include "commands/arg_reader.h"
#include "commands/command.h"
#include "commands/store_writes.h"
#include "store/base/clock.h"
#include "store/base/text.h"
#include "transport/oauth_client.h"
#include "transport/vault.h"

namespace orvane {

namespace {

// Where the provider sends the browser when the client names no redirect.
constexpr char kDefaultRedirectUri[] = "http://127.0.0.1/callback";
constexpr int64_t kSignInSeconds = 300;
constexpr char kNeedsTokenOrCode[] =
    "oauth_complete needs an access_token (token exchange result) or code";
constexpr char kCancelledReason[] = "授权已取消，可重试";
constexpr char kNoConfirmedAddress[] =
    "授权已完成，但服务商未返回可确认的邮箱地址，本次添加已取消，请重试";

json status_not_stored(const CommandCall& call, const std::string& account_id) {
  return write_failed(call, "cannot store account status", account_id);
}

// The endpoint followed by the start of a query: "?" when it has none yet,
// "&" after a query it already carries.
std::string query_start(const std::string& endpoint) {
  if (endpoint.find('?') == std::string::npos) return endpoint + "?";
  if (endpoint.back() == '?' || endpoint.back() == '&') return endpoint;
  return endpoint + "&";
}

json oauth_begin(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::nobody);
  if (found.refusal) return *found.refusal;
  const Account& a = found.account;
  ArgReader in(call.args);
  const std::string endpoint = in.text("authorize_endpoint");
  const std::string redirect_uri = in.text("redirect_uri", kDefaultRedirectUri);
  // The challenge and the state count by being sent, null included.
  const bool has_challenge = in.present("code_challenge");
  const std::string challenge = in.text("code_challenge");
  const bool has_state = in.present("state");
  const std::string state = in.text("state");
  const std::string hint = in.text("login_hint");
  if (auto refused = in.refusal(call.id, a.id)) return *refused;
  if (endpoint.empty() || a.client_id.empty()) {
    return Engine::fail(call.id, "protocol",
                        "authorize_endpoint and account client_id are required (provider config, "
                        "not hard-coded)",
                        false, a.id);
  }

  std::string url =
      query_start(endpoint) + "response_type=code&client_id=" + url_encode(a.client_id) +
      "&scope=" + url_encode(a.oauth_scope) + "&access_type=offline&prompt=consent&redirect_uri=" +
      url_encode(redirect_uri);
  if (has_challenge) {
    url += "&code_challenge=" + url_encode(challenge) + "&code_challenge_method=S256";
  }
  if (has_state) url += "&state=" + url_encode(state);
  if (!hint.empty()) url += "&login_hint=" + url_encode(hint);

  int64_t deadline = now_epoch() + kSignInSeconds;
  if (!write_together(engine.store, [&] {
        return engine.store.set_account_status(a.id, "authorizing", "oauth_begin", "") &&
               engine.store.set_authorizing_deadline(a.id, deadline);
      }))
    return status_not_stored(call, a.id);
  emit_account_status(engine, a.id, "authorizing", "oauth_begin");
  return Engine::ok(
      call.id,
      json{{"authorize_url", url}, {"account_id", a.id}, {"authorizing_deadline", deadline}});
}

json oauth_cancel(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::nobody);
  if (found.refusal) return *found.refusal;
  Account& a = found.account;

  engine.normalize_authorizing(a);
  if (a.status != "authorizing") {
    return Engine::ok(call.id, json{{"account_id", a.id}, {"status", a.status}});
  }
  if (!write_together(engine.store, [&] {
        return engine.store.set_account_status(a.id, "needs_reauth", kCancelledReason, "auth") &&
               engine.store.set_authorizing_deadline(a.id, 0);
      }))
    return status_not_stored(call, a.id);
  emit_account_status(engine, a.id, "needs_reauth", kCancelledReason, "auth");
  engine.emit("needs_reauth", json{{"account_id", a.id}, {"reason", kCancelledReason}});
  return Engine::ok(call.id, json{{"account_id", a.id}, {"status", "needs_reauth"}});
}

// Clears the sign-in deadline when oauth_complete ends, whichever way. Until
// then the account stays "authorizing" with its deadline, so a listing
// during a slow code exchange does not take the sign-in for an abandoned one.
class DeadlineClearer {
 public:
  DeadlineClearer(Store& store, std::string account_id)
      : store_(store), account_id_(std::move(account_id)) {}
  ~DeadlineClearer() { store_.set_authorizing_deadline(account_id_, 0); }
  DeadlineClearer(const DeadlineClearer&) = delete;
  DeadlineClearer& operator=(const DeadlineClearer&) = delete;

 private:
  Store& store_;
  std::string account_id_;
};

json connect_account(Engine& engine, const CommandCall& call, const std::string& account_id,
                     const char* event_reason) {
  if (!engine.store.set_account_status(account_id, "connected", "oauth_complete", ""))
    return status_not_stored(call, account_id);
  if (event_reason != nullptr) emit_account_status(engine, account_id, "connected", event_reason);
  engine.resume_after_sign_in(account_id);
  return Engine::ok(call.id, json{{"account_id", account_id}, {"status", "connected"}});
}

// True when an account other than account_id already has the address, in
// any letter case.
bool address_taken(Engine& engine, const std::string& account_id, const std::string& address) {
  std::string wanted = ascii_lower(address);
  for (const Account& other : engine.store.list_accounts()) {
    if (other.id != account_id && !other.email.empty() && ascii_lower(other.email) == wanted) {
      return true;
    }
  }
  return false;
}

// The sign-in's arguments, checked before anything is written.
struct Completion {
  ClientTokens tokens;
  std::optional<std::string> password;
  std::optional<std::string> code;
  std::string client_secret;
  std::string redirect_uri;
  std::string code_verifier;
  int64_t expires_in = 0;
};

// A text that counts by being sent: null is sent as the empty text.
std::optional<std::string> given_text(ArgReader& in, const char* key) {
  std::string value = in.text(key);
  if (!in.present(key)) return std::nullopt;
  return value;
}

// Stores the client secret the client sent, if any; the refusal when the
// vault did not take it.
std::optional<json> store_client_secret(const CommandCall& call, const std::string& account_id,
                                        const std::string& secret) {
  if (secret.empty()) return std::nullopt;
  KcResult r = keychain_set(kClientSecretService, account_id, secret);
  if (r.ok) return std::nullopt;
  return Engine::fail(call.id, "local", "cannot store client_secret in keychain: " + r.message, false,
                      account_id);
}

// Exchanges the code; the client secret sent with it is stored only once
// the endpoint has taken it.
json exchange_code(Engine& engine, const CommandCall& call, const Account& a,
                   const Completion& given) {
  std::string access_token;
  std::string err;
  std::string category;
  std::string address;
  std::unique_lock refreshes(engine.refresh_lock(a.id));
  if (!oauth_exchange_code(a, *given.code, given.redirect_uri, given.code_verifier,
                           given.client_secret, access_token, err, category, address)) {
    engine.store.set_account_status(a.id, "needs_reauth", err, category);
    emit_account_status(engine, a.id, "needs_reauth", err, category);
    return Engine::fail(call.id, category, err, category == "network" || category == "server",
                        a.id);
  }
  if (auto refused = store_client_secret(call, a.id, given.client_secret)) return *refused;
  if (!a.email.empty()) return connect_account(engine, call, a.id, "oauth_complete");
  // A removal waits for refreshes: the half-made account may go below.
  refreshes.unlock();

  // An account added without an address takes the one the provider
  // confirms, unless there is none or another account already has it: then
  // the half-made account goes again. One holding a control character
  // (which would end the From line or the envelope it goes into) is none.
  if (address.empty() || has_control_byte(address)) {
    purge_account(engine, a.id);
    return Engine::fail(call.id, "auth", kNoConfirmedAddress, true, a.id);
  }
  if (address_taken(engine, a.id, address)) {
    purge_account(engine, a.id);
    return Engine::fail(call.id, "auth",
                        "该邮箱已存在账号：" + address + "，本次授权已取消，不会重复创建", false,
                        a.id);
  }
  // The address is the account's e-mail; the user name the user gave stays
  // the login name (a provider's login need not be the address it confirms).
  const std::string& username = a.username.empty() ? address : a.username;
  if (!engine.store.set_account_identity(a.id, address, username, err)) {
    return Engine::fail(call.id, "local", "cannot store account identity: " + err, false, a.id);
  }
  return connect_account(engine, call, a.id, "oauth_complete");
}

json oauth_complete(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::nobody);
  if (found.refusal) return *found.refusal;
  // One change of the account's secrets at a time: a removal meanwhile
  // finishes first, and the account is then gone, so no token is stored
  // under its id.
  std::lock_guard change_lock(engine.account_change_locks[found.account.id]);
  found = lookup_account(engine, call, NotFoundOwner::nobody);
  if (found.refusal) return *found.refusal;
  const Account& a = found.account;
  DeadlineClearer clear_deadline(engine.store, a.id);
  ArgReader in(call.args);
  Completion given;
  given.tokens = read_client_tokens(in);
  given.password = given_text(in, "password");
  given.code = given_text(in, "code");
  given.client_secret = in.text("client_secret");
  given.redirect_uri = in.text("redirect_uri", kDefaultRedirectUri);
  given.code_verifier = in.text("code_verifier");
  given.expires_in = in.integer<int64_t>("expires_in", 3600);
  // An empty password would delete the stored one and still report the
  // account connected.
  if (given.password && given.password->empty()) in.refuse("password must not be empty");
  // Every refusal comes before the first write: a refused call leaves the
  // vault as it was, a refresh token or client secret sent with it included.
  if (!given.password && !given.tokens.access && !given.code) in.refuse(kNeedsTokenOrCode);
  if (auto refused = in.refusal(call.id, a.id)) return *refused;
  if (!given.password && !given.tokens.access) return exchange_code(engine, call, a, given);

  // A refresh under way ends before the new secrets are stored: its tokens,
  // of the grant they replace, would otherwise be stored over them.
  std::lock_guard refreshes(engine.refresh_lock(a.id));
  if (auto refused = store_client_secret(call, a.id, given.client_secret)) return *refused;
  if (given.tokens.access) {
    KcResult r = keychain_set(kAccessService, a.id, *given.tokens.access);
    if (!r.ok) {
      return Engine::fail(call.id, "local", "cannot store access token in keychain: " + r.message,
                          false, a.id);
    }
    oauth_store_access_expiry(a.id, given.expires_in);
  }
  if (given.tokens.refresh) {
    KcResult r = keychain_set(kRefreshService, a.id, *given.tokens.refresh);
    if (!r.ok) {
      return Engine::fail(call.id, "local", "cannot store refresh token in keychain: " + r.message,
                          false, a.id);
    }
  }
  if (!given.password) return connect_account(engine, call, a.id, nullptr);
  KcResult r = keychain_set(kPasswordService, a.id, *given.password);
  if (!r.ok) {
    return Engine::fail(call.id, "local", "cannot store credential in keychain: " + r.message,
                        false, a.id);
  }
  return connect_account(engine, call, a.id, "credential_updated");
}

}  // namespace

std::span<const Command> oauth_commands() {
  static const Command commands[] = {
      {"oauth_begin", oauth_begin},
      {"oauth_cancel", oauth_cancel},
      {"oauth_complete", oauth_complete},
  };
  return commands;
}

}  // namespace orvane
