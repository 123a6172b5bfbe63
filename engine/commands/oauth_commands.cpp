// The OAuth sign-in of an account, driven by the client: oauth_begin hands
// out the provider's authorization URL and marks the account "authorizing"
// until a deadline; the client opens the page, receives the redirect itself
// and ends the sign-in with oauth_complete (a code to exchange, or tokens it
// got itself) or oauth_cancel. The only state between the calls is the
// stored status and deadline, so any connection may finish a sign-in, even
// after a restart. The client makes the PKCE pair and the state value and
// checks the state; the engine only passes them on.

#include <string>

#include "commands/account_commands.h"
#include "commands/account_lookup.h"
#include "commands/command.h"
#include "store/clock.h"
#include "store/text.h"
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
  const json& args = call.args;

  std::string endpoint = js_value(args, "authorize_endpoint", "");
  if (endpoint.empty() || a.client_id.empty()) {
    return Engine::fail(call.id, "protocol",
                        "authorize_endpoint and account client_id are required (provider config, "
                        "not hard-coded)",
                        false, a.id);
  }

  std::string url =
      query_start(endpoint) + "response_type=code&client_id=" + url_encode(a.client_id) +
      "&scope=" + url_encode(a.oauth_scope) + "&access_type=offline&prompt=consent&redirect_uri=" +
      url_encode(js_value(args, "redirect_uri", kDefaultRedirectUri));
  if (arg_present(args, "code_challenge")) {
    url += "&code_challenge=" + url_encode(js_value(args, "code_challenge", "")) +
           "&code_challenge_method=S256";
  }
  if (arg_present(args, "state")) url += "&state=" + url_encode(js_value(args, "state", ""));
  std::string hint = js_value(args, "login_hint", "");
  if (!hint.empty()) url += "&login_hint=" + url_encode(hint);

  engine.store.set_account_status(a.id, "authorizing", "oauth_begin", "");
  int64_t deadline = now_epoch() + kSignInSeconds;
  engine.store.set_authorizing_deadline(a.id, deadline);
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
  engine.store.set_account_status(a.id, "needs_reauth", kCancelledReason, "auth");
  engine.store.set_authorizing_deadline(a.id, 0);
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
  engine.store.set_account_status(account_id, "connected", "oauth_complete", "");
  if (event_reason != nullptr) emit_account_status(engine, account_id, "connected", event_reason);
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

json exchange_code(Engine& engine, const CommandCall& call, const Account& a) {
  const json& args = call.args;
  std::string access_token;
  std::string err;
  std::string category;
  std::string address;
  if (!oauth_exchange_code(
          a, js_value(args, "code", ""), js_value(args, "redirect_uri", kDefaultRedirectUri),
          js_value(args, "code_verifier", ""), access_token, err, category, address)) {
    engine.store.set_account_status(a.id, "needs_reauth", err, category);
    emit_account_status(engine, a.id, "needs_reauth", err, category);
    return Engine::fail(call.id, category, err, category == "network" || category == "server",
                        a.id);
  }
  if (!a.email.empty()) return connect_account(engine, call, a.id, "oauth_complete");

  // An account added without an address takes the one the provider
  // confirms, unless there is none or another account already has it: then
  // the half-made account goes again.
  if (address.empty()) {
    purge_account(engine, a.id);
    return Engine::fail(call.id, "auth", kNoConfirmedAddress, true, a.id);
  }
  if (address_taken(engine, a.id, address)) {
    purge_account(engine, a.id);
    return Engine::fail(call.id, "auth",
                        "该邮箱已存在账号：" + address + "，本次授权已取消，不会重复创建", false,
                        a.id);
  }
  if (!engine.store.set_account_identity(a.id, address, address, err)) {
    return Engine::fail(call.id, "local", "cannot store account identity: " + err, false, a.id);
  }
  return connect_account(engine, call, a.id, "oauth_complete");
}

json oauth_complete(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::nobody);
  if (found.refusal) return *found.refusal;
  const Account& a = found.account;
  const json& args = call.args;
  DeadlineClearer clear_deadline(engine.store, a.id);

  // An access token that is not a usable text is refused before anything
  // is written: storing it would delete the account's token and still
  // report the account connected.
  const bool has_access = arg_present(args, "access_token");
  if (!args.is_object() || (has_access && js_value(args, "access_token", "").empty())) {
    return Engine::fail(call.id, "protocol", kNeedsTokenOrCode, false, a.id);
  }

  std::string client_secret = js_value(args, "client_secret", "");
  if (!client_secret.empty()) {
    KcResult r = keychain_set(kClientSecretService, a.id, client_secret);
    if (!r.ok) {
      return Engine::fail(call.id, "local", "cannot store client_secret in keychain: " + r.message,
                          false, a.id);
    }
  }
  if (has_access) {
    KcResult r = keychain_set(kAccessService, a.id, js_value(args, "access_token", ""));
    if (!r.ok) {
      return Engine::fail(call.id, "local", "cannot store access token in keychain: " + r.message,
                          false, a.id);
    }
    oauth_store_access_expiry(a.id, js_value<long long>(args, "expires_in", 3600));
  }
  if (arg_present(args, "refresh_token")) {
    KcResult r = keychain_set(kRefreshService, a.id, js_value(args, "refresh_token", ""));
    if (!r.ok) {
      return Engine::fail(call.id, "local", "cannot store refresh token in keychain: " + r.message,
                          false, a.id);
    }
  }
  if (arg_present(args, "password")) {
    KcResult r = keychain_set(kPasswordService, a.id, js_value(args, "password", ""));
    if (!r.ok) {
      return Engine::fail(call.id, "local", "cannot store credential in keychain: " + r.message,
                          false, a.id);
    }
    return connect_account(engine, call, a.id, "credential_updated");
  }
  if (has_access) return connect_account(engine, call, a.id, nullptr);
  if (arg_present(args, "code")) return exchange_code(engine, call, a);
  return Engine::fail(call.id, "protocol", kNeedsTokenOrCode, false, a.id);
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
