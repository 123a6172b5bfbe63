#include "commands/message_lookup.h"

namespace orvane {

MessageLookup find_target_message(Engine& engine, const CommandCall& call) {
  MessageLookup found;
  if (engine.store.get_message(js_value(call.args, "message_id", ""), found.message)) return found;
  const std::string header_id = js_value(call.args, "header_message_id", "");
  if (header_id.empty() ||
      !engine.store.get_message_by_header_id(js_value(call.args, "account_id", ""), header_id,
                                             found.message)) {
    found.refusal = Engine::fail(call.id, "local", "message not found", false, "");
  }
  return found;
}

}  // namespace orvane
