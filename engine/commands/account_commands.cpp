#include "commands/account_commands.h"

#include <vector>

#include "commands/account_lookup.h"
#include "commands/command.h"
#include "store/clock.h"
#include "store/ids.h"
#include "transport/vault.h"

namespace orvane {

namespace {

// A TLS flag of add_account: a value that is present must be a JSON boolean;
// any other type raises, and the dispatcher answers with its internal-error
// reply before anything is stored.
bool strict_flag(const json& args, const char* key, bool def) {
  return arg_present(args, key) ? args.at(key).get<bool>() : def;
}

void erase_fallback_secret(Engine& engine, const std::string& account_id) {
  std::lock_guard lock(engine.secret_fallback_mutex);
  engine.secret_fallback.erase(account_id);
}

// What an add_account refusal leaves behind: none of the credentials it may
// have stored.
void delete_added_credentials(const std::string& account_id) {
  for (const char* service : {kPasswordService, kAccessService, kRefreshService}) {
    keychain_delete(service, account_id);
  }
}

// The first step of every removal: no poll starts a sync of the account
// any more, and its running operations are cancelled and waited for, so
// none writes rows for the account once it is gone.
void stop_account_work(Engine& engine, const std::string& account_id) {
  engine.disable_background_poll(account_id);
  engine.cancel_account_ops(account_id, "account_removed");
}

// The last steps of every removal, once the vault items are gone. False
// when the store kept the account: its removal is undone whole, and the
// caller must not report it gone.
bool drop_account_state(Engine& engine, const std::string& account_id) {
  erase_fallback_secret(engine, account_id);
  return engine.store.remove_account(account_id);
}

json add_account(Engine& engine, const CommandCall& call) {
  const json& args = call.args;
  Account a;
  a.id = make_id("acc");
  a.email = js_value(args, "email", "");
  a.display_name = js_value(args, "display_name", "");
  a.imap_host = js_value(args, "imap_host", "");
  a.imap_port = js_value<int>(args, "imap_port", 993);
  a.imap_tls = strict_flag(args, "imap_tls", true);
  a.smtp_host = js_value(args, "smtp_host", "");
  a.smtp_port = js_value<int>(args, "smtp_port", 465);
  a.smtp_tls = strict_flag(args, "smtp_tls", true);
  a.username = js_value<std::string>(args, "username", a.email);
  a.auth_type = js_value(args, "auth_type", "password");
  a.sent_folder = js_value(args, "sent_folder", "Sent");
  a.trash_folder = js_value(args, "trash_folder", "Trash");
  a.token_endpoint = js_value(args, "token_endpoint", "");
  a.client_id = js_value(args, "client_id", "");
  a.oauth_scope = js_value(args, "oauth_scope", "");
  a.provider_profile = js_value(args, "provider_profile", "");
  a.dav_base_url = js_value(args, "dav_base_url", "");

  // An OAuth account may come without an address: its sign-in supplies it.
  if (a.email.empty() && a.auth_type != "oauth2") {
    return Engine::fail(call.id, "protocol", "email is required", false, "");
  }

  const bool has_password = arg_present(args, "password");
  const bool has_access = arg_present(args, "access_token");
  const bool has_refresh = arg_present(args, "refresh_token");
  const struct {
    bool given;
    const char* service;
    const char* key;
  } credentials[] = {
      {has_password, kPasswordService, "password"},
      {has_access, kAccessService, "access_token"},
      {has_refresh, kRefreshService, "refresh_token"},
  };
  for (const auto& c : credentials) {
    if (!c.given) continue;
    KcResult r = keychain_set(c.service, a.id, js_value(args, c.key, ""));
    if (!r.ok) {
      delete_added_credentials(a.id);
      return Engine::fail(call.id, "local", "cannot store credential in keychain: " + r.message,
                          false, "");
    }
  }

  std::string err;
  if (!engine.store.add_account(a, err)) {
    delete_added_credentials(a.id);
    return Engine::fail(call.id, "local", "cannot store account: " + err, false, "");
  }

  {
    std::lock_guard lock(engine.secret_fallback_mutex);
    if (has_password) engine.secret_fallback[a.id] = js_value(args, "password", "");
    if (has_access) engine.secret_fallback[a.id] = js_value(args, "access_token", "");
  }

  a.status = a.auth_type != "oauth2" || has_access || has_refresh ? "connected" : "needs_reauth";
  engine.store.set_account_status(a.id, a.status, "", "");
  emit_account_status(engine, a.id, a.status, "account_added");
  return Engine::ok(call.id, account_json(a));
}

json update_account(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  Account& a = found.account;
  const json& args = call.args;

  // Each stored value is its read's default: a missing key or a value of
  // another type leaves the field as it is. The address, auth type, folder
  // names and provider profile are fixed once the account exists.
  a.display_name = js_value<std::string>(args, "display_name", a.display_name);
  a.imap_host = js_value<std::string>(args, "imap_host", a.imap_host);
  a.imap_port = js_value<int>(args, "imap_port", a.imap_port);
  a.imap_tls = js_value<bool>(args, "imap_tls", a.imap_tls);
  a.smtp_host = js_value<std::string>(args, "smtp_host", a.smtp_host);
  a.smtp_port = js_value<int>(args, "smtp_port", a.smtp_port);
  a.smtp_tls = js_value<bool>(args, "smtp_tls", a.smtp_tls);
  a.username = js_value<std::string>(args, "username", a.username);
  a.token_endpoint = js_value<std::string>(args, "token_endpoint", a.token_endpoint);
  a.client_id = js_value<std::string>(args, "client_id", a.client_id);
  a.oauth_scope = js_value<std::string>(args, "oauth_scope", a.oauth_scope);
  a.dav_base_url = js_value<std::string>(args, "dav_base_url", a.dav_base_url);

  std::string err;
  if (!engine.store.update_account_config(a, err)) {
    return Engine::fail(call.id, "local", "cannot update account: " + err, false, a.id);
  }
  if (arg_present(args, "password")) {
    KcResult r = keychain_set(kPasswordService, a.id, js_value(args, "password", ""));
    if (!r.ok) {
      return Engine::fail(call.id, "local", "cannot store credential in keychain: " + r.message,
                          false, a.id);
    }
  }

  engine.store.set_account_status(a.id, "connected", "", "");
  a.status = "connected";
  a.status_reason.clear();
  a.status_category.clear();
  emit_account_status(engine, a.id, "connected", "account_updated");
  return Engine::ok(call.id, account_json(a));
}

json remove_account(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  const std::string id = found.account.id;

  stop_account_work(engine, id);
  for (const char* service :
       {kPasswordService, kAccessService, kRefreshService, kClientSecretService}) {
    KcResult r = keychain_delete(service, id);
    if (!r.ok) {
      return Engine::fail(call.id, "local", "cannot delete credential from keychain: " + r.message,
                          true, id);
    }
  }
  if (!drop_account_state(engine, id)) {
    return Engine::fail(call.id, "local", "cannot remove account", true, id);
  }
  engine.store.agent_clear_grants_for_account(id);

  AgentAudit audit;
  audit.id = make_id("aud");
  audit.ts = now_epoch();
  audit.account_id = id;
  audit.tool = "__account_removed";
  audit.result = "ok";
  audit.detail = "grants invalidated on account removal";
  engine.store.agent_audit_add(audit);

  emit_account_status(engine, id, "disabled", "account_removed");
  return Engine::ok(call.id, json{{"removed", id}});
}

json list_accounts(Engine& engine, const CommandCall& call) {
  std::vector<Account> accounts;
  std::string err;
  if (!engine.store.list_accounts(accounts, err)) {
    return Engine::fail(call.id, "store_unavailable", "account store unavailable: " + err, true,
                        "");
  }
  return Engine::ok(call.id, json{{"accounts", engine.normalized_accounts_json(std::move(accounts))}});
}

}  // namespace

void purge_account(Engine& engine, const std::string& account_id) {
  stop_account_work(engine, account_id);
  for (const char* service :
       {kPasswordService, kAccessService, kRefreshService, kClientSecretService}) {
    keychain_delete(service, account_id);
  }
  drop_account_state(engine, account_id);
}

std::span<const Command> account_commands() {
  static const Command commands[] = {
      {"add_account", add_account},
      {"update_account", update_account},
      {"remove_account", remove_account},
      {"list_accounts", list_accounts},
  };
  return commands;
}

}  // namespace orvane
