// Fetching an account's secret from the vault (refreshing OAuth tokens),
// removing the secrets of accounts that never came to be, and expiring an
// OAuth sign-in left unfinished.

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "runtime/engine.h"
#include "store/base/clock.h"
#include "store/base/text.h"
#include "transport/credential_services.h"
#include "transport/oauth_client.h"
#include "transport/vault.h"

namespace orvane {

namespace {

const char kAuthorizingTimeout[] = "授权超时。可能是登录页面已被关闭，或服务商没有回应";
const char kUnusableStoredToken[] = "the stored access token holds a control character; sign in again";

void announce_needs_reauth(Engine& engine, const std::string& account_id,
                           const std::string& reason) {
  engine.emit("account_status", json{{"account_id", account_id},
                                     {"status", "needs_reauth"},
                                     {"reason", reason},
                                     {"category", "auth"}});
  engine.emit("needs_reauth", json{{"account_id", account_id}, {"reason", reason}});
}

// Whether a stored access token can go into a request: a control byte in
// it (which no token client takes any more, but an earlier release may
// have stored) would end the header line or command it is written into.
bool usable_access_token(const std::string& token) { return !token.empty() && !has_control_byte(token); }

// The stored access token when it is usable and its expiry has not passed
// (an expiry that cannot be read counts as not passed). A vault that cannot
// be read leaves its message in err; the refresh decides all the same.
bool current_access_token(const std::string& account_id, std::string& secret, std::string& err) {
  KcResult r = keychain_get(kAccessService, account_id, secret);
  if (r.ok && usable_access_token(secret) && !oauth_access_expired(account_id)) return true;
  if (!r.ok && r.code != kKeychainItemNotFound) err = "credential store read failed: " + r.message;
  return false;
}

// The access token the vault holds for the account, current or not (""
// for none, or when the vault cannot be read).
std::string stored_access_token(const std::string& account_id) {
  std::string token;
  return keychain_get(kAccessService, account_id, token).ok ? token : std::string();
}

// Whether the vault holds an access token for the account that no request
// can carry.
bool stored_token_unusable(const std::string& account_id) {
  std::string token;
  return keychain_get(kAccessService, account_id, token).ok && !token.empty() && !usable_access_token(token);
}

// Whether a and b name the same servers, the same sign-in and the same
// token endpoint: what a secret is stored beside, and goes with.
bool same_sign_in(const Account& a, const Account& b) {
  return a.imap_host == b.imap_host && a.imap_port == b.imap_port && a.imap_tls == b.imap_tls &&
         a.smtp_host == b.smtp_host && a.smtp_port == b.smtp_port && a.smtp_tls == b.smtp_tls &&
         a.username == b.username && a.dav_base_url == b.dav_base_url && a.auth_type == b.auth_type &&
         a.token_endpoint == b.token_endpoint && a.client_id == b.client_id;
}

constexpr char kAccountGone[] = "account no longer exists";
// A change of settings comes with one or two store writes; settings that
// change more often than a secret can be read are not used.
constexpr int kSettingsReads = 5;

}  // namespace

std::mutex& Engine::refresh_lock(const std::string& account_id) {
  return refresh_locks_[account_id];
}

std::shared_mutex& Engine::account_work_fence(const std::string& account_id) {
  return work_fences_[account_id];
}

bool Engine::fenced_removal(const std::string& account_id, const std::function<bool()>& remove) {
  std::unique_lock work(account_work_fence(account_id));
  std::lock_guard refresh(refresh_lock(account_id));
  return remove();
}

void Engine::note_removed_unsent(const std::vector<std::string>& queue_ids) {
  std::lock_guard lock(removed_unsent_mutex_);
  removed_unsent_.insert(queue_ids.begin(), queue_ids.end());
}

void Engine::forget_removed_unsent(const std::vector<std::string>& queue_ids) {
  std::lock_guard lock(removed_unsent_mutex_);
  for (const std::string& id : queue_ids) removed_unsent_.erase(id);
}

bool Engine::removed_unsent(const std::string& queue_id) {
  std::lock_guard lock(removed_unsent_mutex_);
  return removed_unsent_.erase(queue_id) > 0;
}

bool Engine::renew_access_token(const Account& account, const std::string& refused,
                                std::string& secret, std::string& err, std::string& category) {
  std::lock_guard<std::mutex> lock(refresh_lock(account.id));
  // A removal holds this lock while it takes the account away: a refresh
  // after it would store tokens under an id that is gone.
  Account stored;
  if (!store.get_account(account.id, stored)) {
    err = kAccountGone;
    category = "local";
    return false;
  }
  // A caller that waited here may find the token another one just got: a
  // second refresh would spend the refresh token that one was given, and
  // a provider that rotates refresh tokens refuses the old one.
  if (current_access_token(account.id, secret, err) && secret != refused) return true;
  // The refresh token goes to the token endpoint stored beside it now,
  // whatever the caller read before the lock.
  return oauth_refresh(stored, secret, err, category);
}

bool Engine::get_secret(Account& account, std::string& secret, std::string& err, std::string& category) {
  for (int read = 0; read < kSettingsReads; ++read) {
    Account before;
    if (!store.get_account(account.id, before)) {
      err = kAccountGone;
      category = "local";
      return false;
    }
    account = before;
    if (!stored_secret(account, secret, err, category)) return false;
    Account after;
    if (store.get_account(account.id, after) && same_sign_in(before, after)) return true;
  }
  err = "the account's settings kept changing while its credential was read";
  category = "local";
  return false;
}

bool Engine::stored_secret(const Account& account, std::string& secret, std::string& err, std::string& category) {
  if (account.auth_type != "oauth2") {
    // While a change is noted, its settings are stored and the password
    // that came with them is the one waiting beside the old.
    const std::optional<bool> change = store.password_change(account.id);
    KcResult r;
    if (change && *change)
      r = {false, kKeychainItemNotFound, ""};
    else
      r = keychain_get(change ? kPasswordChangeService : kPasswordService, account.id, secret);
    if (r.ok) return true;
    bool missing = r.code == kKeychainItemNotFound;
    err = missing ? "no credential stored for account" : "credential store read failed: " + r.message;
    category = missing ? "auth" : "local";
    return false;
  }
  // A refused refresh counts only for the grant it was made with: the grant
  // a new sign-in stored since is tried in its turn.
  for (int grant = 0; grant < 2; ++grant) {
    const std::string held = stored_access_token(account.id);
    // The token and its expiry are read under the refresh lock: read beside
    // a refresh, the old token could pair with the new expiry and pass as
    // current.
    if (renew_access_token(account, "", secret, err, category)) return true;
    // No refresh replaced a stored token that can go in no request: only a
    // new sign-in will, whatever kept the refresh from it.
    if (stored_token_unusable(account.id)) {
      err = kUnusableStoredToken;
      category = "auth";
    }
    if (category != "auth" || refusal_stands(account, held, err)) return false;
  }
  return false;
}

bool Engine::refusal_stands(const Account& account, const std::string& refused, const std::string& reason) {
  std::unique_lock<std::mutex> refreshes(refresh_lock(account.id), std::defer_lock);
  if (account.auth_type == "oauth2") {
    refreshes.lock();
    if (stored_access_token(account.id) != refused) return false;
  }
  ask_to_sign_in_again(account.id, reason);
  return true;
}

Engine::Retry Engine::retry_after_refusal(const Account& account, const std::string& refused, std::string& next,
                                          std::string& error, std::string& category) {
  // The next credential is read with the settings stored beside it: when
  // those are no longer the ones the refused credential went to (a new
  // server and its password given meanwhile), nothing goes to the old
  // server again.
  Account stored = account;
  if (account.auth_type != "oauth2") {
    std::string err;
    std::string read_category;
    const bool read = get_secret(stored, next, err, read_category);
    if (!same_sign_in(account, stored) || !store.get_account(account.id, stored)) return Retry::superseded;
    return read && next != refused ? Retry::again : Retry::stands;
  }
  if (!store.get_account(account.id, stored) || !same_sign_in(account, stored)) return Retry::superseded;
  std::string err;
  std::string refresh_category;
  if (renew_access_token(stored, refused, next, err, refresh_category)) {
    if (!store.get_account(account.id, stored) || !same_sign_in(account, stored)) return Retry::superseded;
    return Retry::again;
  }
  if (refresh_category == "local" && err == kAccountGone) return Retry::superseded;
  error += "; " + err;
  // Only a refused grant says the user must sign in again.
  if (refresh_category != "auth") category = refresh_category;
  return Retry::stands;
}

void Engine::ask_to_sign_in_again(const std::string& account_id, const std::string& reason) {
  store.set_account_status(account_id, "needs_reauth", reason, "auth");
  announce_needs_reauth(*this, account_id, reason);
}

void Engine::forget_abandoned_credentials() {
  for (const std::string& id : store.pending_credentials()) {
    Account account;
    bool forgotten = true;
    if (!store.get_account(id, account)) {
      for (const char* service : kAccountServices) forgotten = keychain_delete(service, id).ok && forgotten;
    }
    if (forgotten) store.drop_pending_credentials(id);
  }
  // Expiries are listed first: an expiry is written after its token, so
  // one listed without a token has lost it to a removal.
  std::vector<std::string> expiries;
  std::vector<std::string> tokens;
  if (!keychain_accounts(kAccessExpiryService, expiries).ok || !keychain_accounts(kAccessService, tokens).ok) return;
  const std::set<std::string> with_token(tokens.begin(), tokens.end());
  for (const std::string& id : expiries) {
    if (!with_token.contains(id)) keychain_delete(kAccessExpiryService, id);
  }
}

bool Engine::finish_password_change(const std::string& account_id, bool removal) {
  KcResult r;
  if (removal) {
    r = keychain_delete(kPasswordService, account_id);
  } else {
    std::string password;
    r = keychain_get(kPasswordChangeService, account_id, password);
    // The waiting password goes only after the note: a note without one
    // (a vault put back from a copy) has nothing left to put in place.
    if (r.ok) r = keychain_set(kPasswordService, account_id, password);
    else if (r.code == kKeychainItemNotFound) r = {};
  }
  if (!r.ok || !store.drop_password_change(account_id)) return false;
  // Left behind, it goes at the next start: no note names it any more.
  keychain_delete(kPasswordChangeService, account_id);
  return true;
}

void Engine::finish_password_changes() {
  for (const auto& [id, removal] : store.password_changes()) {
    if (!finish_password_change(id, removal))
      std::fprintf(stderr, "orvane_engine: the password change of account %s is not finished yet\n",
                   id.c_str());
  }
  std::vector<std::string> waiting;
  if (!keychain_accounts(kPasswordChangeService, waiting).ok) return;
  for (const std::string& id : waiting) {
    Account account;
    if (store.get_account(id, account) && !store.password_change(id))
      keychain_delete(kPasswordChangeService, id);
  }
}

bool Engine::normalize_authorizing(Account& account) {
  if (account.status != "authorizing") return false;
  int64_t now = now_epoch();
  if (account.authorizing_deadline >= 1 && now < account.authorizing_deadline) return false;
  // The record may be stale: a sign-in that completed, or was expired by
  // another caller, since it was read must not be undone or announced
  // again. The caller gets the row as it is now.
  if (!store.expire_authorizing(account.id, now, kAuthorizingTimeout)) {
    store.get_account(account.id, account);
    return false;
  }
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

json Engine::normalized_accounts_json(std::vector<Account> accounts) {
  std::map<std::string, std::string> last = store.sync_state_last_all();
  json out = json::array();
  for (Account& account : accounts) {
    normalize_authorizing(account);
    auto it = last.find(account.id);
    out.push_back(account_json_with_last_sync(account, it == last.end() ? std::string() : it->second));
  }
  return out;
}

}  // namespace orvane
