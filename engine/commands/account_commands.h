#pragma once
// The account commands (add_account, update_account, remove_account,
// list_accounts) and what the sign-in commands share with them: the vault
// items of an account and the removal of an account a sign-in abandoned.

#include <string>

#include "commands/arg_reader.h"
#include "runtime/engine.h"

namespace orvane {

// The vault items an account owns; the account id is each item's account
// key. The token client's access-token expiry is its own business and is
// left alone by every removal.
inline constexpr const char* kPasswordService = "orvane.password";
inline constexpr const char* kAccessService = "orvane.access";
inline constexpr const char* kRefreshService = "orvane.refresh";
inline constexpr const char* kClientSecretService = "orvane.client_secret";

// A new account (with an id of its own) from the settings add_account
// takes; the template's values where the arguments give none. An e-mail
// address without "@" and a port outside 1 to 65535 are refused.
Account account_from_args(ArgReader& in);

// Removes an account without a trace and without asking: its polling and
// running operations (waited for), its four vault items, its rows and
// files, its fallback secret. Every step is tried whatever the others
// answer; nothing is audited or announced.
void purge_account(Engine& engine, const std::string& account_id);

}  // namespace orvane
