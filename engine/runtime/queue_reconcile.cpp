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

// The message goes back to its source only while it is still where the
// failed move put it: a later move by the client stands.
void undo_move(Engine& engine, const std::string& account_id, const std::string& message_id,
               const std::string& src, const std::string& dest) {
  Message message;
  if (src.empty() || !engine.store.get_message(message_id, message) ||
      message.folder_path != dest)
    return;
  if (!engine.store.move_message_local(message.id, src)) return;
  changed(engine, account_id, src);
  changed(engine, account_id, dest);
}

}  // namespace

void reconcile_failed_op(Engine& engine, const QueueItem& item, const std::string& error,
                         const std::optional<Message>& located) {
  const std::string& kind = item.kind;
  if (kind != "create_folder" && kind != "rename_folder" && kind != "delete_folder" &&
      kind != "move" && kind != "delete" && kind != "set_flags")
    return;
  json payload = json::parse(item.payload_json, nullptr, false);
  if (!payload.is_object()) payload = json::object();
  auto text = [&](const char* key) { return js_value(payload, key, ""); };
  json details{{"account_id", item.account_id}, {"error", error}, {"kind", kind}};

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
    undo_move(engine, item.account_id, located ? located->id : text("message_id"),
              text("src_folder"), text("dest_folder"));
  } else if (kind == "delete") {
    details["folder"] = text("folder");
    details["message_id"] = text("message_id");
    details["header_message_id"] = text("header_message_id");
  } else {
    details["folder"] = text("folder");
  }
  engine.emit("folder_op_failed", details);
}

}  // namespace orvane
