/*
 * Turns a call's account id into either the stored account or a ready refusal, which a command
 * tests before it uses the account, and announces status changes as events.
 */
#include "commands/account_lookup.h"

#include "commands/arg_reader.h"

namespace orvane {

AccountLookup lookup_account(Engine& engine, const CommandCall& call, NotFoundOwner owner) {
  ArgReader in(call.args);
  const std::string id = in.required_text("account_id");
  AccountLookup found;
  found.refusal = in.refusal(call.id);
  // A missing, empty or non-string id ends here with no owner named, whatever owner says, and the
  // store is not asked.
  if (found.refusal) return found;
  if (!engine.store.get_account(id, found.account)) {
    found.refusal = Engine::fail(call.id, "local", "account not found", false,
                                 owner == NotFoundOwner::requested_id ? id : "");
  }
  return found;
}

void emit_account_status(Engine& engine, const std::string& account_id, const std::string& status,
                         const std::string& reason, const std::string& category) {
  json data{{"account_id", account_id}, {"status", status}, {"reason", reason}};
  if (!category.empty()) data["category"] = category;
  engine.emit("account_status", data);
}

}  // namespace orvane
