#include "commands/account_lookup.h"

namespace orvane {

AccountLookup lookup_account(Engine& engine, const CommandCall& call, NotFoundOwner owner) {
  std::string id = js_value(call.args, "account_id", "");
  AccountLookup found;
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
