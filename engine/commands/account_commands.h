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

// A new account (with an id of its own) from the settings add_account
// takes; the template's values where the arguments give none. An e-mail
// address without "@" and a port outside 1 to 65535 are refused.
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
