// set_flags, move_message and delete_message: the message changes in the
// store at once and the same change is queued for the server. When the
// queue item cannot be stored the local change is taken back, so the store
// never shows a change that will not reach the server. An import changes
// in the store alone: nothing about it goes to a server, and the reply's
// "queued_op" is empty.

#include "commands/arg_reader.h"
#include "commands/message_lookup.h"
#include "commands/queued_op.h"
#include "commands/store_writes.h"
#include "runtime/server_folder.h"

namespace orvane {

namespace {

// A flag change and its queue item are stored together or not at all.
const ChangeRefusals kFlagRefusals{"cannot queue operation", "cannot queue operation"};

// The local move to destination and its queued server side; the reply, or
// a refusal. move_failed is the refusal text of a failed local move.
json move_and_queue(Engine& engine, const CommandCall& call, const Message& m,
                    const std::string& destination, const std::string& move_failed,
                    json reply) {
  QueuedMove moved = move_locally_and_queue(engine, call, m, destination, move_failed);
  if (moved.refusal) return *moved.refusal;
  reply["message_id"] = m.id;
  reply["queued_op"] = moved.op_id;
  return Engine::ok(call.id, reply);
}

json set_flags(Engine& engine, const CommandCall& call) {
  MessageLookup found = find_target_message(engine, call);
  if (found.refusal) return *found.refusal;
  const Message& m = found.message;
  ArgReader in(call.args);
  const bool seen = in.flag("seen", m.seen);
  const bool flagged = in.flag("flagged", m.flagged);
  const bool answered = in.flag("answered", m.answered);
  if (auto refused = in.refusal(call.id)) return *refused;
  auto write_flags = [&] {
    return engine.store.set_flags(m.id, seen, flagged, answered, m.deleted, m.draft);
  };
  std::string queued;
  if (m.origin == MessageOrigin::import) {
    if (!write_flags()) return write_failed(call, "cannot store flags");
  } else {
    QueueItem item = new_queue_item(m.account_id, "set_flags");
    auto refusal = store_change(engine, call, "", item, kFlagRefusals, [&](json& payload) {
      payload = chosen_message(engine, m);
      payload["folder"] = m.folder_path;
      // Only the flags the user named go to the server: another client may
      // have set the others there since the store last read them.
      if (in.has("answered")) payload["answered"] = answered;
      if (in.has("flagged")) payload["flagged"] = flagged;
      if (in.has("seen")) payload["seen"] = seen;
      return write_flags();
    });
    if (refusal) return *refusal;
    queued = item.id;
  }
  folder_changed(engine, m.account_id, m.folder_path);
  return Engine::ok(call.id, json{{"message_id", m.id}, {"queued_op", queued}});
}

json move_message(Engine& engine, const CommandCall& call) {
  MessageLookup found = find_target_message(engine, call);
  if (found.refusal) return *found.refusal;
  const Message& m = found.message;
  ArgReader in(call.args);
  std::string destination = in.folder_path("dest_folder");
  if (auto refused = in.refusal(call.id)) return *refused;
  if (placeholder_without_server_copy(engine, m))
    return local_refusal(call, "local placeholder has no server copy; move not queued");
  Account account;
  if (engine.store.get_account(m.account_id, account))
    destination = resolve_server_folder(engine.store, account, destination);
  return move_and_queue(engine, call, m, destination, "local move failed", json::object());
}

// The first unsettled queued deletion of the same message, when there is one.
std::optional<std::string> queued_deletion(Engine& engine, const Message& m) {
  for (const QueueItem& q : engine.store.queue_list("")) {
    if (q.account_id != m.account_id || q.kind != "delete" ||
        (q.status != "pending" && q.status != "processing"))
      continue;
    json payload = json::parse(q.payload_json, nullptr, false);
    if (!payload.is_object()) continue;
    if (js_value(payload, "message_id", "") == m.id ||
        (!m.message_id.empty() && js_value(payload, "header_message_id", "") == m.message_id))
      return q.id;
  }
  return std::nullopt;
}

json delete_message(Engine& engine, const CommandCall& call) {
  MessageLookup found = find_target_message(engine, call);
  if (found.refusal) return *found.refusal;
  const Message& m = found.message;
  ArgReader in(call.args);
  const bool permanent = in.flag("permanent", false);
  if (auto refused = in.refusal(call.id)) return *refused;
  Account account;
  engine.store.get_account(m.account_id, account);
  const std::string trash = resolve_server_folder(engine.store, account, account.trash_folder);

  if (!permanent && !trash.empty() && m.folder_path != trash) {
    if (placeholder_without_server_copy(engine, m))
      return local_refusal(call, "local placeholder has no server copy; move to trash not queued");
    return move_and_queue(engine, call, m, trash, "local move to trash failed",
                          json{{"moved_to", trash}});
  }

  if (m.origin == MessageOrigin::import) {
    if (!engine.store.delete_message_local(m.id)) return write_failed(call, "local delete failed");
    folder_changed(engine, m.account_id, m.folder_path);
    return Engine::ok(call.id, json{{"message_id", m.id}, {"queued_op", ""}});
  }
  if (std::optional<std::string> queued = queued_deletion(engine, m)) {
    if (!engine.store.set_flags(m.id, m.seen, m.flagged, m.answered, true, m.draft))
      return cannot_queue(call, "");
    return Engine::ok(call.id, json{{"deduped", true}, {"message_id", m.id}, {"queued_op", *queued}});
  }
  QueueItem item = new_queue_item(m.account_id, "delete");
  auto refusal = store_change(engine, call, "", item, kFlagRefusals, [&](json& payload) {
    payload = chosen_message(engine, m);
    payload["folder"] = m.folder_path;
    return engine.store.set_flags(m.id, m.seen, m.flagged, m.answered, true, m.draft);
  });
  if (refusal) return *refusal;
  return Engine::ok(call.id, json{{"message_id", m.id}, {"queued_op", item.id}});
}

}  // namespace

std::span<const Command> organize_commands() {
  static const Command commands[] = {
      {"set_flags", set_flags},
      {"move_message", move_message},
      {"delete_message", delete_message},
  };
  return commands;
}

}  // namespace orvane
