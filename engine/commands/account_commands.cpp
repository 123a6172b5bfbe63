#include "commands/account_commands.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "commands/account_lookup.h"
#include "commands/arg_reader.h"
#include "commands/command.h"
#include "commands/store_writes.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "transport/vault.h"

namespace orvane {

namespace {

// A port a connection can be made to: "<key> out of range (1..65535)" for
// any other number.
int port_arg(ArgReader& in, const char* key, int def) {
  return static_cast<int>(
      in.integer_within(key, def, 1, 65535, std::string(key) + " out of range (1..65535)"));
}

// The credentials of an account without a row (one an add_account refusal
// leaves, one removed), and, once they are gone, the note of them; a note
// left is finished at the next start.
bool delete_noted_credentials(Engine& engine, const std::string& account_id) {
  bool deleted = true;
  for (const char* service : kAccountServices) deleted = keychain_delete(service, account_id).ok && deleted;
  return deleted && engine.store.drop_pending_credentials(account_id);
}

// The account's rows (with the writes of with, in the same step) and then
// its secrets, once its sends and token refreshes under way have ended and
// with none starting meanwhile (Engine::fenced_removal). Its changes the
// server never took (sends not sent, calendar, contact and mail changes
// not written) are told so to a command still waiting on one. False when
// the store kept
// the rows; secrets the vault keeps (a failed write, a kill) stay noted
// and go at the next start.
bool remove_fenced(Engine& engine, const std::string& id, const std::function<bool()>& with = nullptr) {
  return engine.fenced_removal(id, [&] {
    std::vector<std::string> unsent;
    for (const QueueItem& q : engine.store.queue_list(""))
      if (q.account_id == id && !(q.kind == "send" && q.submission == "accepted")) unsent.push_back(q.id);
    // Noted before the items go: a send waiting on one reads an item gone
    // and not noted as sent, and would answer done. A removal that does not
    // come about forgets the note, which would otherwise call a send lost
    // that goes out later.
    engine.note_removed_unsent(unsent);
    if (!engine.store.remove_account(id, with)) {
      engine.forget_removed_unsent(unsent);
      return false;
    }
    if (!delete_noted_credentials(engine, id)) {
      std::fprintf(stderr, "orvane_engine: the credentials of removed account %s go at the next start\n",
                   id.c_str());
    }
    return true;
  });
}

// The first step of every removal: no poll starts a sync of the account
// any more, and its running operations are cancelled and waited for, so
// none writes rows for the account once it is gone. The account's polling
// as it was, to restore when the removal does not come about.
std::optional<Engine::PollEntry> stop_account_work(Engine& engine, const std::string& account_id) {
  std::optional<Engine::PollEntry> polled = engine.disable_background_poll(account_id);
  engine.cancel_account_ops(account_id, "account_removed");
  return polled;
}

json add_account(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  Account a = account_from_args(in);
  // An OAuth account may come without an address: its sign-in supplies it.
  if (a.email.empty() && a.auth_type != "oauth2") in.refuse("email is required");
  const bool has_password = in.has("password");
  const std::string password = in.text("password");
  const ClientTokens tokens = read_client_tokens(in);
  if (auto refused = in.refusal(call.id)) return *refused;
  const struct {
    const char* service;
    const std::optional<std::string> value;
  } credentials[] = {
      {kPasswordService, has_password ? std::optional(password) : std::nullopt},
      {kAccessService, tokens.access},
      {kRefreshService, tokens.refresh},
  };

  // Noted before the vault holds anything of an account that has no row
  // yet: a kill in between leaves the note, and the next start removes what
  // the vault holds for it.
  std::string err;
  if (!engine.store.note_pending_credentials(a.id, err)) {
    return write_failed(call, "cannot store account: " + err);
  }
  for (const auto& c : credentials) {
    if (!c.value) continue;
    KcResult r = keychain_set(c.service, a.id, *c.value);
    if (!r.ok) {
      delete_noted_credentials(engine, a.id);
      return Engine::fail(call.id, "local", "cannot store credential in keychain: " + r.message,
                          false, "");
    }
  }

  // The account is stored with its status in one write, which ends the note.
  a.status = a.auth_type != "oauth2" || tokens.access || tokens.refresh ? "connected" : "needs_reauth";
  if (!write_together(engine.store, [&] {
        return engine.store.add_account(a, err) && engine.store.drop_pending_credentials(a.id);
      }, &err)) {
    delete_noted_credentials(engine, a.id);
    return write_failed(call, "cannot store account: " + err);
  }

  emit_account_status(engine, a.id, a.status, "account_added");
  return Engine::ok(call.id, account_json(a));
}

json update_account(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  // Read again under the lock, so that a change made meanwhile is built on.
  std::lock_guard change_lock(engine.account_change_locks[found.account.id]);
  found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  Account& a = found.account;

  // The address, auth type, folder names and provider profile are fixed
  // once the account exists.
  ArgReader in(call.args);
  read_account_settings(in, a);
  // A password given as null removes the stored one.
  const bool new_password = in.present("password");
  const std::string password = in.text("password");
  if (auto refused = in.refusal(call.id, a.id)) return *refused;

  // The settings and the password are one change, after a kill too: the
  // new password waits in the vault beside the old one until the settings
  // are stored, with the status and a note of the change, in one write.
  // Until that write the old pair stands (a waiting password without a
  // note goes at the next start); from it the new pair does, and the note
  // has the new password put in the old one's place, now or at the next
  // start. An empty password waits as none: the change removes it.
  if (new_password) {
    // An earlier change the vault did not finish (its write failed) is
    // finished first: its waiting password is the account's, and staged
    // over, a failure of this change would lose it, leaving its settings
    // with the password before it.
    if (std::optional<bool> earlier = engine.store.password_change(a.id);
        earlier && !engine.finish_password_change(a.id, *earlier)) {
      return Engine::fail(call.id, "local",
                          "cannot store credential in keychain: the account's earlier password change is not "
                          "finished yet (the vault did not take it)",
                          true, a.id);
    }
  }
  // What waits in the vault now (a change a kill cut short before its
  // settings were stored) is put back should this change not be stored.
  std::string was_waiting;
  const bool had_waiting = new_password && !password.empty() &&
                           keychain_get(kPasswordChangeService, a.id, was_waiting).ok;
  if (new_password && !password.empty()) {
    KcResult r = keychain_set(kPasswordChangeService, a.id, password);
    if (!r.ok) {
      return Engine::fail(call.id, "local", "cannot store credential in keychain: " + r.message,
                          false, a.id);
    }
  }
  std::string err;
  if (!write_together(engine.store, [&] {
        return engine.store.update_account_config(a, err) &&
               engine.store.set_account_status(a.id, "connected", "", "") &&
               (!new_password || engine.store.note_password_change(a.id, password.empty(), err));
      }, &err)) {
    if (had_waiting)
      keychain_set(kPasswordChangeService, a.id, was_waiting);
    else if (new_password && !password.empty())
      keychain_delete(kPasswordChangeService, a.id);
    return write_failed(call, "cannot update account: " + err, a.id);
  }
  if (new_password && !engine.finish_password_change(a.id, password.empty())) {
    std::fprintf(stderr, "orvane_engine: the new password of account %s takes the old one's place at the next start\n",
                 a.id.c_str());
  }

  a.status = "connected";
  a.status_reason.clear();
  a.status_category.clear();
  emit_account_status(engine, a.id, "connected", "account_updated");
  // Calendar and contact changes the old credential's refusal stopped go
  // with the account's new settings.
  engine.resume_after_sign_in(a.id);
  return Engine::ok(call.id, account_json(a));
}

json remove_account(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  const std::string id = found.account.id;
  // No password change is staged once the secrets are gone.
  std::lock_guard change_lock(engine.account_change_locks[id]);

  // A vault that cannot be read could not give the secrets up once the
  // rows are gone: the removal is refused while nothing has changed.
  std::vector<std::string> with_password;
  if (KcResult r = keychain_accounts(kPasswordService, with_password); !r.ok) {
    return Engine::fail(call.id, "local", "cannot delete credential from keychain: " + r.message, true, id);
  }
  AgentAudit audit;
  audit.id = make_id("aud");
  audit.ts = now_epoch();
  audit.account_id = id;
  audit.tool = "__account_removed";
  audit.result = "ok";
  audit.detail = "grants invalidated on account removal";
  // The rows, the grants and the audit row go in one step, which notes the
  // credentials still in the vault; a store that keeps the account (say
  // another program holds the database) refuses the removal whole.
  std::optional<Engine::PollEntry> polled = stop_account_work(engine, id);
  if (!remove_fenced(engine, id, [&] {
        return engine.store.agent_clear_grants_for_account(id) && engine.store.agent_audit_add(audit);
      })) {
    if (polled) engine.restore_background_poll(id, *polled);
    return Engine::fail(call.id, "local", "cannot remove account", true, id);
  }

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

void read_account_settings(ArgReader& in, Account& a) {
  // It goes into the From line of every message sent: a line break would
  // end that line and start a header of the client's own.
  a.display_name = in.line_text("display_name", a.display_name);
  a.imap_host = in.host("imap_host", a.imap_host);
  a.imap_port = port_arg(in, "imap_port", a.imap_port);
  a.imap_tls = in.flag("imap_tls", a.imap_tls);
  a.smtp_host = in.host("smtp_host", a.smtp_host);
  a.smtp_port = port_arg(in, "smtp_port", a.smtp_port);
  a.smtp_tls = in.flag("smtp_tls", a.smtp_tls);
  a.username = in.text("username", a.username);
  a.token_endpoint = in.url("token_endpoint", a.token_endpoint);
  a.client_id = in.text("client_id", a.client_id);
  a.oauth_scope = in.text("oauth_scope", a.oauth_scope);
  a.dav_base_url = in.url("dav_base_url", a.dav_base_url);
}

Account account_from_args(ArgReader& in) {
  Account a;
  a.id = make_id("acc");
  // It goes into the From line and the envelope as it is: a line break or
  // NUL would end them early.
  a.email = in.line_text("email");
  // Mail is sent from it and a sign-in matched to it: a text without "@"
  // is a mistake, and would only fail later, at a server.
  if (!a.email.empty() && a.email.find('@') == std::string::npos)
    in.refuse("email must be an e-mail address");
  a.username = a.email;
  read_account_settings(in, a);
  a.auth_type = in.text("auth_type", "password");
  a.sent_folder = in.text("sent_folder", "Sent");
  a.trash_folder = in.text("trash_folder", "Trash");
  a.provider_profile = in.text("provider_profile");
  return a;
}

ClientTokens read_client_tokens(ArgReader& in) {
  ClientTokens tokens;
  if (in.has("access_token")) {
    tokens.access = in.line_text("access_token");
    if (tokens.access->empty()) in.refuse("access_token must not be empty");
  }
  if (in.has("refresh_token")) {
    tokens.refresh = in.line_text("refresh_token");
    if (tokens.refresh->empty()) tokens.refresh.reset();
  }
  return tokens;
}

void purge_account(Engine& engine, const std::string& account_id) {
  stop_account_work(engine, account_id);
  remove_fenced(engine, account_id);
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
