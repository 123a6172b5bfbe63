// list_folders, create_folder, rename_folder and delete_folder. The
// changing commands change the store at once and queue the same change for
// the server; the Inbox, the account's Sent and Trash folders and every
// folder with a special use are neither renamed nor deleted.

#include "commands/account_lookup.h"
#include "commands/arg_reader.h"
#include "commands/queued_op.h"
#include "store/base/ids.h"
#include "store/base/text.h"

namespace orvane {

namespace {

// The folder path under key, else under fallback; one must be given.
std::string path_arg(ArgReader& in, const char* key, const char* fallback) {
  return in.folder_path(!in.has(key) && in.has(fallback) ? fallback : key);
}

// Folder paths are the server's mailbox names in modified UTF-7.
bool seven_bit(const std::string& path) {
  for (unsigned char c : path)
    if (c >= 0x80) return false;
  return true;
}

// Protected by its name alone, before the store is asked.
bool protected_name(const Account& account, const std::string& path) {
  return ascii_lower(path) == "inbox" || path == account.sent_folder ||
         path == account.trash_folder;
}

bool is_special_use_folder(const Account& account, const Folder& folder) {
  return !folder.special_use.empty() || protected_name(account, folder.path);
}

json not_seven_bit(const CommandCall& call, const std::string& path) {
  return Engine::fail(call.id, "protocol", "folder path is not valid IMAP modified UTF-7: " + path,
                      false, path);
}

json list_folders(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string account_id = in.text("account_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  json folders = json::array();
  for (const Folder& f : engine.store.list_folders(account_id))
    folders.push_back(folder_json(f));
  return Engine::ok(call.id, json{{"folders", std::move(folders)}});
}

json create_folder(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  const Account& account = found.account;
  ArgReader in(call.args);
  const std::string path = path_arg(in, "folder", "path");
  if (auto refused = in.refusal(call.id, account.id)) return *refused;
  if (!seven_bit(path)) return not_seven_bit(call, path);
  Folder folder;
  if (engine.store.get_folder(account.id, path, folder))
    return local_refusal(call, "folder already exists: " + path, path);
  folder.id = make_id("fld");
  folder.account_id = account.id;
  folder.path = path;
  if (!engine.store.upsert_folder(folder))
    return local_refusal(call, "cannot store folder: " + path, path);
  std::optional<std::string> op = queue_server_op(engine, account.id, "create_folder",
                                                  json{{"folder", path}});
  if (!op) {
    engine.store.delete_folder(account.id, path);
    return cannot_queue(call, path);
  }
  folder_changed(engine, account.id, path);
  engine.store.get_folder(account.id, path, folder);
  return Engine::ok(call.id, json{{"folder", folder_json(folder)}, {"queued_op", *op}});
}

json rename_folder(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  const Account& account = found.account;
  ArgReader in(call.args);
  const std::string path = path_arg(in, "folder", "old_path");
  const std::string new_path = path_arg(in, "new_folder", "new_path");
  if (auto refused = in.refusal(call.id, account.id)) return *refused;
  if (!seven_bit(new_path)) return not_seven_bit(call, new_path);
  const std::string refused = "special-use folder cannot be renamed: " + path;
  if (protected_name(account, path)) return local_refusal(call, refused, path);
  Folder folder;
  if (!engine.store.get_folder(account.id, path, folder))
    return local_refusal(call, "folder not found: " + path, path);
  if (is_special_use_folder(account, folder)) return local_refusal(call, refused, path);
  Folder taken;
  if (engine.store.get_folder(account.id, new_path, taken))
    return local_refusal(call, "folder already exists: " + new_path, new_path);
  if (!engine.store.rename_folder(account.id, path, new_path))
    return local_refusal(call, "cannot rename folder: " + path, path);
  std::optional<std::string> op = queue_server_op(engine, account.id, "rename_folder",
                                                  json{{"new_path", new_path}, {"old_path", path}});
  if (!op) {
    engine.store.rename_folder(account.id, new_path, path);
    return cannot_queue(call, path);
  }
  engine.emit("folder_changed",
              json{{"account_id", account.id}, {"folder", new_path}, {"old_folder", path}});
  engine.store.get_folder(account.id, new_path, folder);
  return Engine::ok(call.id,
                    json{{"folder", folder_json(folder)}, {"old_folder", path}, {"queued_op", *op}});
}

json delete_folder(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  const Account& account = found.account;
  ArgReader in(call.args);
  const std::string path = path_arg(in, "folder", "path");
  if (auto refused = in.refusal(call.id, account.id)) return *refused;
  const std::string refused = "special-use folder cannot be deleted: " + path;
  if (protected_name(account, path)) return local_refusal(call, refused, path);
  Folder folder;
  if (!engine.store.get_folder(account.id, path, folder))
    return local_refusal(call, "folder not found: " + path, path);
  if (is_special_use_folder(account, folder)) return local_refusal(call, refused, path);
  if (!engine.store.delete_folder_with_messages(account.id, path))
    return local_refusal(call, "cannot delete folder: " + path, path);
  // The deleted rows cannot be put back; the server still has the folder,
  // and the next sync brings it back.
  std::optional<std::string> op =
      queue_server_op(engine, account.id, "delete_folder", json{{"folder", path}});
  folder_changed(engine, account.id, path);
  if (!op) return cannot_queue(call, path);
  return Engine::ok(call.id, json{{"deleted", path}, {"queued_op", *op}});
}

}  // namespace

std::span<const Command> folder_commands() {
  static const Command commands[] = {
      {"list_folders", list_folders},
      {"create_folder", create_folder},
      {"rename_folder", rename_folder},
      {"delete_folder", delete_folder},
  };
  return commands;
}

}  // namespace orvane
