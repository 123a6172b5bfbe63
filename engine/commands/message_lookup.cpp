#include "commands/message_lookup.h"

#include "commands/arg_reader.h"
#include "commands/message_page.h"

namespace orvane {

MessageLookup find_target_message(Engine& engine, const CommandCall& call) {
  MessageLookup found;
  ArgReader in(call.args);
  const std::string id = in.text("message_id");
  const std::string header_id = in.text("header_message_id");
  const std::string account_id = in.text("account_id");
  found.refusal = in.refusal(call.id);
  if (found.refusal) return found;
  bool read = true;
  if (!id.empty() && engine.store.get_message(id, found.message, &read)) return found;
  if (read && !header_id.empty() &&
      engine.store.get_message_by_header_id(account_id, header_id, found.message, &read))
    return found;
  found.refusal = read ? Engine::fail(call.id, "local", "message not found", false, "")
                       : page_read_failed(call, account_id);
  return found;
}

bool placeholder_without_server_copy(Engine& engine, const Message& message) {
  if (!stands_for_server_copy(message.origin)) return false;
  // A server copy in its own folder is what a queued change finds there. One
  // in another folder is of no help: a move dropped or given up leaves its
  // row where the message never went, while the server keeps it where it
  // was, and a move from here could never find it.
  if (!message.message_id.empty())
    for (const Message& m :
         engine.store.list_messages_by_header_id(message.account_id, message.message_id))
      if (m.origin == MessageOrigin::server && m.folder_path == message.folder_path) return false;
  for (const QueueItem& q : engine.store.queue_list("")) {
    if (q.account_id != message.account_id || q.kind != "move" ||
        (q.status != "pending" && q.status != "processing"))
      continue;
    json payload = json::parse(q.payload_json, nullptr, false);
    if (!payload.is_object() || js_value(payload, "dest_folder", "") != message.folder_path)
      continue;
    if (js_value(payload, "message_id", "") == message.id ||
        (!message.message_id.empty() &&
         js_value(payload, "header_message_id", "") == message.message_id))
      return false;
  }
  return true;
}

}  // namespace orvane
