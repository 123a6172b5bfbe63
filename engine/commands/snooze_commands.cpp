// snooze_message and unsnooze_message move a message into the account's
// snooze folder (keeping a record of the snooze) and back to the inbox,
// locally at once and on the server through a queued move; snooze_put,
// snooze_list and snooze_remove keep the records directly. The engine never
// acts on a due time: a snooze ends only by unsnooze_message.

#include "commands/arg_reader.h"
#include "commands/message_lookup.h"
#include "commands/queued_op.h"
#include "commands/snooze_folders.h"
#include "commands/store_writes.h"
#include "store/base/clock.h"

namespace orvane {

namespace {

// The key of m's snooze record: the store id of the copy of m that lies
// in the snooze folder, when the account holds several copies of it.
std::string snooze_key(Store& store, const Message& m, const std::string& snoozed) {
  if (!m.message_id.empty()) {
    for (const Message& copy : store.list_messages_by_header_id(m.account_id, m.message_id)) {
      if (copy.folder_path == snoozed) return copy.id;
    }
  }
  return m.id;
}

json record_not_stored(const CommandCall& call) {
  return write_failed(call, "snooze record write failed");
}

// The snooze record of m: under its store id, else one keyed by or
// carrying its Message-ID. The copies of a mail in several accounts share
// that Message-ID, so only a record of m's account (or of none) is m's.
bool snooze_record_of(Store& store, const Message& m, SnoozeRow& record) {
  if (store.snooze_get(m.id, record)) return true;
  if (m.message_id.empty()) return false;
  const std::vector<SnoozeRow> all = store.snooze_list("");
  const SnoozeRow* by_stable_id = nullptr;
  for (const SnoozeRow& s : all) {
    if (!s.account_id.empty() && s.account_id != m.account_id) continue;
    if (s.message_id == m.message_id) {
      record = s;
      return true;
    }
    if (!by_stable_id && s.stable_id == m.message_id) by_stable_id = &s;
  }
  if (!by_stable_id) return false;
  record = *by_stable_id;
  return true;
}

json snooze_message(Engine& engine, const CommandCall& call) {
  MessageLookup found = find_target_message(engine, call);
  if (found.refusal) return *found.refusal;
  const Message& m = found.message;
  ArgReader in(call.args);
  const int64_t due_at_ms = in.integer<int64_t>("due_at_ms", 0);
  // A due time at or before the epoch is none at all.
  if (due_at_ms <= 0) in.refuse("due_at_ms required");
  const std::string preset = in.text("preset", "agent");
  if (auto refused = in.refusal(call.id)) return *refused;
  const std::string snoozed = snooze_folder(engine.store, m.account_id);
  if (snoozed.empty()) return local_refusal(call, "no_snoozed_folder");
  if (placeholder_without_server_copy(engine, m)) {
    return local_refusal(call, "local placeholder has no server copy; snooze not queued");
  }

  const bool moves = m.folder_path != snoozed;
  SnoozeRow record;
  record.account_id = m.account_id;
  record.stable_id = m.message_id;
  record.from_folder = m.folder_path;
  record.snoozed_folder = snoozed;
  record.preset = preset;
  record.due_at_ms = due_at_ms;
  record.created_at_ms = now_epoch() * 1000;
  record.subject = m.subject;
  // Without its record the message would sit in the snooze folder with
  // nothing to end the snooze: the record is stored with the move, or
  // neither is.
  bool recorded = true;
  auto write_record = [&] {
    record.message_id = snooze_key(engine.store, m, snoozed);
    // Snoozed again where it lies, the mail keeps the record's memory of
    // where it came from and since when it is snoozed; only the due time
    // and the preset change.
    SnoozeRow earlier;
    if (!moves && engine.store.snooze_get(record.message_id, earlier) &&
        earlier.message_id == record.message_id) {
      record.from_folder = earlier.from_folder;
      record.created_at_ms = earlier.created_at_ms;
    }
    recorded = engine.store.snooze_put(record);
    return recorded;
  };
  QueuedMove moved;
  if (moves) {
    moved = move_locally_and_queue(engine, call, m, snoozed, "local move failed", write_record);
    if (moved.refusal) return recorded ? *moved.refusal : record_not_stored(call);
  } else if (!write_record()) {
    return record_not_stored(call);
  }
  return Engine::ok(call.id, json{{"message_id", record.message_id},
                                  {"queued_op", moved.op_id},
                                  {"record", snooze_row_json(record)}});
}

json unsnooze_message(Engine& engine, const CommandCall& call) {
  MessageLookup found = find_target_message(engine, call);
  if (found.refusal) return *found.refusal;
  const Message& m = found.message;
  SnoozeRow record;
  const bool had_record = snooze_record_of(engine.store, m, record);
  const std::string inbox = inbox_folder(engine.store, m.account_id);
  if (inbox.empty()) return local_refusal(call, "no_inbox_folder");

  // The record goes with the move back, or neither does.
  bool removed = true;
  auto remove_record = [&] {
    if (had_record) engine.store.snooze_remove(record.message_id, &removed);
    return removed;
  };
  QueuedMove moved;
  if (m.folder_path != inbox) {
    if (placeholder_without_server_copy(engine, m)) {
      return local_refusal(call, "local placeholder has no server copy; unsnooze not queued");
    }
    moved = move_locally_and_queue(engine, call, m, inbox, "local move failed", remove_record);
    if (moved.refusal) return removed ? *moved.refusal : record_not_stored(call);
  } else if (!remove_record()) {
    return record_not_stored(call);
  }
  return Engine::ok(call.id,
                    json{{"message_id", m.id}, {"had_record", had_record}, {"queued_op", moved.op_id}});
}

json snooze_put(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  in.required_text("message_id", "record.message_id required");
  for (const char* key : {"account_id", "stable_id", "from_folder", "snoozed_folder", "preset",
                          "subject", "status", "dead_reason"})
    in.text(key);
  for (const char* key : {"due_at_ms", "created_at_ms", "message_date_ms", "dead_at_ms"})
    in.integer<int64_t>(key, 0);
  if (auto refused = in.refusal(call.id)) return *refused;
  const SnoozeRow record = snooze_row_from_json(call.args);
  if (!engine.store.snooze_put(record)) return record_not_stored(call);
  return Engine::ok(call.id, json{{"message_id", record.message_id}});
}

json snooze_list(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string account_id = in.text("account_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  json snoozes = json::array();
  for (const SnoozeRow& s : engine.store.snooze_list(account_id)) {
    snoozes.push_back(snooze_row_json(s));
  }
  return Engine::ok(call.id, json{{"snoozes", std::move(snoozes)}});
}

json snooze_remove(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string key = in.required_text("key");
  if (auto refused = in.refusal(call.id)) return *refused;
  bool written = false;
  const bool removed = engine.store.snooze_remove(key, &written);
  if (!written) return record_not_stored(call);
  return Engine::ok(call.id, json{{"removed", removed}});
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
