#pragma once
// The account commands (add_account, update_account, remove_account,
// list_accounts) and what the sign-in commands share with them: the tokens
// a client hands over and the removal of an account a sign-in abandoned.

#include <optional>
#include <string>

#include "commands/arg_reader.h"
#include "runtime/engine.h"
#include "transport/credential_services.h"

namespace orvane {

// The settings add_account and update_account both take, each over the
// value a holds (the template's, or the stored one) when its key is left
// out. A port outside 1 to 65535, a host name with a control character or
// a space, and a URL that is no http or https URL or names a user or
// password are refused.
void read_account_settings(ArgReader& in, Account& a);

// A new account (with an id of its own) from the settings add_account
// takes; the template's values where the arguments give none. An e-mail
// address without "@" or with a control character is refused, and so is
// what read_account_settings refuses.
Account account_from_args(ArgReader& in);

// The OAuth tokens a client hands over ("access_token", "refresh_token"),
// read as the token endpoint's answers are: an empty access token is
// refused (storing it would delete the one stored), an empty refresh token
// is none (the stored one stays), and a token holding a control byte is
// refused (it is sent in a header line as it is). Absent or null: none.
struct ClientTokens {
  std::optional<std::string> access;
  std::optional<std::string> refresh;
};
ClientTokens read_client_tokens(ArgReader& in);

// Removes an account without a trace and without asking: its polling and
// running operations (waited for), its vault entries, its rows and
// files, its fallback secret. Every step is tried whatever the others
// answer; nothing is audited or announced.
void purge_account(Engine& engine, const std::string& account_id);

}  // namespace orvane
