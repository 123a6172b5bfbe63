// snooze_message and unsnooze_message move a message into the account's
// snooze folder (keeping a record of the snooze) and back to the inbox,
// locally at once and on the server through a queued move; snooze_put,
// snooze_list and snooze_remove keep the records directly. The engine never
// acts on a due time: a snooze ends only by unsnooze_message.

#include "commands/message_lookup.h"
#include "commands/queued_op.h"
#include "runtime/server_folder.h"
#include "store/clock.h"

namespace orvane {

namespace {

json local_refusal(const CommandCall& call, const std::string& message) {
  return Engine::fail(call.id, "local", message, false, "");
}

// The account's first folder, in path order, whose special use holds role
// or whose last path segment is one of names; "" when none is.
std::string find_role_folder(Store& store, const std::string& account_id, const std::string& role,
                             std::initializer_list<const char*> names) {
  for (const Folder& f : store.list_folders(account_id)) {
    if (!role.empty() && f.special_use.find(role) != std::string::npos) return f.path;
    const size_t slash = f.path.rfind('/');
    const std::string leaf = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
    for (const char* name : names) {
      if (leaf == name) return f.path;
    }
  }
  return "";
}

// folder as the server knows it, when the message's account is stored.
std::string server_folder(Engine& engine, const Message& m, const std::string& folder) {
  Account account;
  if (!engine.store.get_account(m.account_id, account)) return folder;
  return resolve_server_folder(engine.store, account, folder);
}

json snooze_message(Engine& engine, const CommandCall& call) {
  MessageLookup found = find_target_message(engine, call);
  if (found.refusal) return *found.refusal;
  const Message& m = found.message;
  const int64_t due_at_ms = js_value<long long>(call.args, "due_at_ms", 0);
  if (due_at_ms <= 0) return Engine::fail(call.id, "protocol", "due_at_ms required", false, "");
  std::string snoozed = find_role_folder(engine.store, m.account_id, "Snoozed",
                                         {"Snoozed", "\xE7\xA8\x8D\xE5\x90\x8E\xE5\xA4\x84\xE7\x90\x86"});
  if (snoozed.empty()) return local_refusal(call, "no_snoozed_folder");
  if (placeholder_without_server_copy(engine, m)) {
    return local_refusal(call, "local placeholder has no server copy; snooze not queued");
  }
  snoozed = server_folder(engine, m, snoozed);

  if (m.folder_path != snoozed) {
    QueuedMove moved = move_locally_and_queue(engine, call, m, snoozed, "local move failed");
    if (moved.refusal) return *moved.refusal;
  }

  // The record is kept under the copy that lies in the snooze folder when
  // the account holds several copies of the message.
  std::string key = m.id;
  if (!m.message_id.empty()) {
    for (const Message& copy : engine.store.list_messages_by_header_id(m.account_id, m.message_id)) {
      if (copy.folder_path == snoozed) {
        key = copy.id;
        break;
      }
    }
  }
  SnoozeRow record;
  record.message_id = key;
  record.account_id = m.account_id;
  record.stable_id = m.message_id;
  record.from_folder = m.folder_path;
  record.snoozed_folder = snoozed;
  record.preset = js_value(call.args, "preset", "agent");
  record.due_at_ms = due_at_ms;
  record.created_at_ms = now_epoch() * 1000;
  record.subject = m.subject;
  // Without its record the message would sit in the snooze folder with
  // nothing to end the snooze; the caller must hear of it and try again.
  if (!engine.store.snooze_put(record)) {
    return Engine::fail(call.id, "local", "snooze record write failed", true, "");
  }
  return Engine::ok(call.id, json{{"message_id", key}, {"record", snooze_row_json(record)}});
}

json unsnooze_message(Engine& engine, const CommandCall& call) {
  MessageLookup found = find_target_message(engine, call);
  if (found.refusal) return *found.refusal;
  const Message& m = found.message;
  SnoozeRow record;
  const bool had_record = engine.store.snooze_get(m.id, record) ||
                          (!m.message_id.empty() && engine.store.snooze_get(m.message_id, record));
  std::string inbox = find_role_folder(engine.store, m.account_id, "Inbox", {"INBOX", "Inbox"});
  if (inbox.empty()) return local_refusal(call, "no_inbox_folder");
  inbox = server_folder(engine, m, inbox);

  if (m.folder_path != inbox) {
    if (placeholder_without_server_copy(engine, m)) {
      return local_refusal(call, "local placeholder has no server copy; unsnooze not queued");
    }
    QueuedMove moved = move_locally_and_queue(engine, call, m, inbox, "local move failed");
    if (moved.refusal) return *moved.refusal;
  }
  if (had_record) engine.store.snooze_remove(record.message_id);
  return Engine::ok(call.id, json{{"message_id", m.id}, {"had_record", had_record}});
}

json snooze_put(Engine& engine, const CommandCall& call) {
  const SnoozeRow record = snooze_row_from_json(call.args);
  if (record.message_id.empty()) {
    return Engine::fail(call.id, "protocol", "record.message_id required", false, "");
  }
  if (!engine.store.snooze_put(record)) return local_refusal(call, "snooze record write failed");
  return Engine::ok(call.id, json{{"message_id", record.message_id}});
}

json snooze_list(Engine& engine, const CommandCall& call) {
  json snoozes = json::array();
  for (const SnoozeRow& s : engine.store.snooze_list(js_value(call.args, "account_id", ""))) {
    snoozes.push_back(snooze_row_json(s));
  }
  return Engine::ok(call.id, json{{"snoozes", std::move(snoozes)}});
}

json snooze_remove(Engine& engine, const CommandCall& call) {
  return Engine::ok(call.id,
                    json{{"removed", engine.store.snooze_remove(js_value(call.args, "key", ""))}});
}

}  // namespace

std::span<const Command> snooze_commands() {
  static const Command commands[] = {
      {"snooze_message", snooze_message},     {"unsnooze_message", unsnooze_message},
      {"snooze_put", snooze_put},             {"snooze_list", snooze_list},
      {"snooze_remove", snooze_remove},
  };
  return commands;
}

}  // namespace orvane
