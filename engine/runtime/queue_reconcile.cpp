// The undo after a message or folder item failed for good: the client saw
// the change at once, so what the server never got is taken back locally
// where that can be done, and the client is told with folder_op_failed.

#include "runtime/queue_work.h"

namespace orvane {

namespace {

void changed(Engine& engine, const std::string& account_id, const std::string& folder) {
  engine.emit("folder_changed", json{{"account_id", account_id}, {"folder", folder}});
}

// A folder the command created is taken away again only while nothing of
// the server's is in it: not synchronised yet and empty.
void undo_create(Engine& engine, const std::string& account_id, const std::string& path) {
  Folder folder;
  if (!engine.store.get_folder(account_id, path, folder) || folder.uidvalidity != 0 ||
      !engine.store.list_message_heads(account_id, path, 0, 1).empty())
    return;
  if (engine.store.delete_folder(account_id, path)) changed(engine, account_id, path);
}

void undo_rename(Engine& engine, const std::string& account_id, const std::string& old_path,
                 const std::string& new_path) {
  Folder folder;
  if (!engine.store.get_folder(account_id, new_path, folder)) return;
  if (engine.store.rename_folder(account_id, new_path, old_path))
    engine.emit("folder_changed",
                json{{"account_id", account_id}, {"folder", old_path}, {"old_folder", new_path}});
}

// A snooze whose move was given up did not happen: its record, written
// with the move, would show the mail snoozed in a folder it is not in.
void drop_snooze_record(Store& store, const std::string& message_id, const std::string& folder) {
  SnoozeRow record;
  if (store.snooze_get(message_id, record) && record.message_id == message_id &&
      record.snoozed_folder == folder)
    store.snooze_remove(message_id);
}

// Where the server holds the message of a failed move is where its row
// goes: back to the source under its UID there, or kept in the destination
// under its UID there, or removed when the server holds it in neither. When
// the move could not tell, it goes back under its old UID and the source is
// compared in full at the next sync, which removes it unless the server
// still has it; a source the server no longer lists (another client
// renamed or deleted it) holds it no more, and no sync would look there
// again, so then it is removed. A row the server may never have had (an
// import, or one whose kind the server has not told) is never removed: it
// goes back under the UID it had there. Only a row still where the move put
// it is touched: a later move by the client stands. Where the server may
// still hold the message in the source while the row has gone on (a later
// move made from the destination, which cannot find it there) or is gone,
// no row there stands for it: the source is compared in full at the next
// sync, which stores it again.
void undo_move(Engine& engine, const std::string& account_id, const std::string& message_id,
               const json& payload, const MovePlace& place) {
  Store& store = engine.store;
  const std::string src = js_value(payload, "src_folder", "");
  const std::string dest = js_value(payload, "dest_folder", "");
  if (src.empty()) return;
  Message message;
  if (!store.get_message(message_id, message) || message.folder_path != dest) {
    if (place.in_source != 0) store.drop_folder_watermark(account_id, src);
    return;
  }
  if (place.in_source < 0) store.drop_folder_watermark(account_id, src);
  Folder source;
  const bool source_listed = store.get_folder(account_id, src, source) && source.on_server;
  const int64_t old_uid = js_value<long long>(payload, "uid", 0);
  bool moved = false;
  const bool stays_in_dest = place.in_source != 1 && place.dest_uid != 0;
  if (message.origin == MessageOrigin::import || message.origin == MessageOrigin::undecided)
    moved = store.put_back_local(message.id, src, old_uid);
  else if (place.in_source == 1)
    moved = store.place_message(message.id, src, place.source_uid);
  else if (stays_in_dest)
    moved = store.place_message(message.id, dest, place.dest_uid);
  else if (place.in_source == 0 || !source_listed)
    moved = store.delete_message_local(message.id);
  else
    moved = old_uid >= 1 ? store.place_message(message.id, src, old_uid)
                         : store.move_message_local(message.id, src);
  if (!moved) return;
  if (!stays_in_dest) drop_snooze_record(store, message.id, dest);
  changed(engine, account_id, src);
  changed(engine, account_id, dest);
}

}  // namespace

void reconcile_failed_op(Engine& engine, const QueueItem& item, const QueueOutcome& outcome) {
  const std::string& kind = item.kind;
  if (kind != "create_folder" && kind != "rename_folder" && kind != "delete_folder" &&
      kind != "move" && kind != "delete" && kind != "set_flags")
    return;
  json payload = json::parse(item.payload_json, nullptr, false);
  if (!payload.is_object()) payload = json::object();
  auto text = [&](const char* key) { return js_value(payload, key, ""); };
  json details{{"account_id", item.account_id}, {"error", outcome.error}, {"kind", kind}};

  if (kind == "create_folder") {
    details["folder"] = text("folder");
    undo_create(engine, item.account_id, text("folder"));
  } else if (kind == "rename_folder") {
    details["old_path"] = text("old_path");
    details["new_path"] = text("new_path");
    undo_rename(engine, item.account_id, text("old_path"), text("new_path"));
  } else if (kind == "delete_folder") {
    details["folder"] = text("folder");
    // The server may still have the folder: a fresh list brings it back.
    Account account;
    if (engine.store.get_account(item.account_id, account))
      engine.request_folder_list_refresh(account);
  } else if (kind == "move") {
    details["dest_folder"] = text("dest_folder");
    undo_move(engine, item.account_id,
              outcome.located ? outcome.located->id : text("message_id"), payload,
              outcome.place);
  } else if (kind == "delete") {
    details["folder"] = text("folder");
    details["message_id"] = text("message_id");
    details["header_message_id"] = text("header_message_id");
  } else {
    details["folder"] = text("folder");
  }
  // The flags the change set here (\Deleted, for a delete) were shown
  // over the server's while it was on its way: the next sync compares the
  // folder in full and shows them as the server holds them.
  if (kind == "set_flags" || kind == "delete")
    engine.store.drop_folder_watermark(item.account_id, text("folder"));
  engine.emit("folder_op_failed", details);
}

}  // namespace orvane
