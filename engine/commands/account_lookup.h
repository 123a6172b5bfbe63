#pragma once
// What every command that works on one account shares: finding the account
// its "account_id" names, and the account_status event that announces a new
// status.
//
// An Account as constructed is the template such a command starts from
// (ports 993 and 465, TLS on, status "unconfigured", folders "Sent" and
// "Trash", no deadline, every other text empty); the stored account is
// loaded over it.

#include <optional>
#include <string>

#include "commands/command.h"

namespace orvane {

// Whom the "account not found" refusal names: the requested id, or nobody.
enum class NotFoundOwner { requested_id, nobody };

struct AccountLookup {
  Account account;
  std::optional<json> refusal;  // the "account not found" reply when there is no such account
};

// The stored account named by the text "account_id" of the call's args,
// which must be given.
AccountLookup lookup_account(Engine& engine, const CommandCall& call, NotFoundOwner owner);

// Emits account_status {"account_id", "status", "reason"}, with "category"
// added when one is given.
void emit_account_status(Engine& engine, const std::string& account_id, const std::string& status,
                         const std::string& reason, const std::string& category = "");

}  // namespace orvane
