// Fetching an account's secret from the vault (refreshing OAuth tokens) and
// expiring an OAuth sign-in left unfinished.

#include "runtime/engine.h"
#include "store/clock.h"
#include "transport/oauth_client.h"
#include "transport/vault.h"

namespace orvane {

namespace {

const char kAccessService[] = "orvane.access";
const char kPasswordService[] = "orvane.password";
const char kAuthorizingTimeout[] = "授权超时。可能是登录页面已被关闭，或服务商没有回应";

void announce_needs_reauth(Engine& engine, const std::string& account_id,
                           const std::string& reason) {
  engine.emit("account_status", json{{"account_id", account_id},
                                     {"status", "needs_reauth"},
                                     {"reason", reason},
                                     {"category", "auth"}});
  engine.emit("needs_reauth", json{{"account_id", account_id}, {"reason", reason}});
}

}  // namespace

bool Engine::get_secret(const Account& account, std::string& secret, std::string& err) {
  if (account.auth_type != "oauth2") {
    KcResult r = keychain_get(kPasswordService, account.id, secret);
    if (r.ok) return true;
    err = r.code == kKeychainItemNotFound ? "no credential stored for account"
                                          : "credential store read failed: " + r.message;
    return false;
  }
  KcResult r = keychain_get(kAccessService, account.id, secret);
  if (r.ok && !secret.empty() && !oauth_access_expired(account.id)) return true;
  // A vault that cannot be read does not keep the account from refreshing:
  // only the refresh decides.
  if (!r.ok && r.code != kKeychainItemNotFound) err = "credential store read failed: " + r.message;
  if (oauth_refresh(account, secret, err)) return true;
  store.set_account_status(account.id, "needs_reauth", err, "auth");
  announce_needs_reauth(*this, account.id, err);
  return false;
}

bool Engine::normalize_authorizing(Account& account) {
  if (account.status != "authorizing") return false;
  if (account.authorizing_deadline >= 1 && now_epoch() < account.authorizing_deadline) return false;
  // The store's answers are not waited on: the record and the events say
  // what the account is now either way.
  store.set_account_status(account.id, "needs_reauth", kAuthorizingTimeout, "auth");
  store.set_authorizing_deadline(account.id, 0);
  account.status = "needs_reauth";
  account.status_reason = kAuthorizingTimeout;
  account.status_category = "auth";
  account.authorizing_deadline = 0;
  announce_needs_reauth(*this, account.id, kAuthorizingTimeout);
  return true;
}

json Engine::normalized_account_json(Account account) {
  normalize_authorizing(account);
  return account_json_with_last_sync(account);
}

}  // namespace orvane
