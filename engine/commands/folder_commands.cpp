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

// The folder path under key, else under fallback. An empty path, or one a
// line break would cut short, is refused with missing.
std::string path_arg(ArgReader& in, const char* key, const char* fallback,
                     const std::string& missing) {
  // The fallback is read only when key is absent and the fallback is present. With both sent, key
  // wins; with neither, key gives the empty path refused below.
  const char* used = !in.has(key) && in.has(fallback) ? fallback : key;
  const std::string path = in.text(used);
  if (path.empty() || path.find_first_of("\r\n") != std::string::npos) in.refuse(missing);
  // A refusal above does not end the function: it waits in the reader, so the caller must check
  // in.refusal before it uses the path.
  return in.optional_folder_path(used);
}

// A new folder's path as the server will store it: IMAP servers drop a
// trailing hierarchy delimiter ("trail/" becomes "trail"), so the local
// folder takes the same name.
std::string new_path_arg(ArgReader& in, const char* key, const char* fallback,
                         const std::string& missing) {
  std::string path = path_arg(in, key, fallback, missing);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Checked again after the delimiters are gone: "/" passes path_arg as a non-empty path but
  // leaves nothing here.
  if (path.empty()) in.refuse(missing);
  return path;
}

constexpr char kPathRequired[] = "folder path is required";
constexpr char kPathsRequired[] = "folder and new_folder are required";

// Protected by its name alone, before the store is asked.
bool protected_name(const Account& account, const std::string& path) {
  // Only the Inbox is matched in any letter case, as IMAP treats that name; the Sent and Trash
  // names must match exactly. With a Sent folder "Sent", "INBOX" and "inbox" are both protected
  // but "sent" is not.
  return ascii_lower(path) == "inbox" || path == account.sent_folder ||
         path == account.trash_folder;
}

// Needs the stored row, since special_use is known only from there; callers therefore ask
// protected_name first and this once the folder is found.
bool is_special_use_folder(const Account& account, const Folder& folder) {
  return !folder.special_use.empty() || protected_name(account, folder.path);
}

// Folder paths are the server's mailbox names in modified UTF-7.
json not_seven_bit(const CommandCall& call, const std::string& path) {
  return Engine::fail(call.id, "protocol", "folder path is not valid IMAP modified UTF-7: " + path,
                      false, path);
}

// Goes without lookup_account, unlike the changing commands: an unknown account_id is not refused
// here, and the reply lists whatever the store returns for it.
json list_folders(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string account_id = in.text("account_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  json folders = json::array();
  for (const Folder& f : engine.store.list_folders(account_id))
    folders.push_back(folder_json(f));
  return Engine::ok(call.id, json{{"folders", std::move(folders)}});
}

// Every refusal on the arguments or on an existing folder comes before the queue item is made, so
// a refused call changes nothing. The account reference points into found, which has to live as
// long as it is used.
json create_folder(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  const Account& account = found.account;
  ArgReader in(call.args);
  const std::string path = new_path_arg(in, "folder", "path", kPathRequired);
  if (auto refused = in.refusal(call.id, account.id)) return *refused;
  if (!is_ascii(path)) return not_seven_bit(call, path);
  Folder folder;
  if (engine.store.get_folder(account.id, path, folder))
    return local_refusal(call, "folder already exists: " + path, path);
  folder.id = make_id("fld");
  folder.account_id = account.id;
  folder.path = path;
  QueueItem item = new_queue_item(account.id, "create_folder");
  const ChangeRefusals refusals{"cannot store folder: " + path, "cannot queue operation"};
  // The callback both fills the payload the server change will carry and makes the store change,
  // so the two name the same path. Its false return reports that the store did not take the
  // change.
  auto refusal = store_change(engine, call, path, item, refusals, [&](json& payload) {
    payload = json{{"folder", path}};
    return engine.store.upsert_folder(folder);
  });
  if (refusal) return *refusal;
  folder_changed(engine, account.id, path);
  // Read back so that the reply shows the folder as the store holds it, not as it was put together
  // above.
  engine.store.get_folder(account.id, path, folder);
  return Engine::ok(call.id, json{{"folder", folder_json(folder)}, {"queued_op", item.id}});
}

// Checks run from the cheapest to those that need the store: arguments, protected name, the old
// folder's row, then the new name. Only the new name must be ASCII here, so this check does not
// keep a folder with another name from being renamed.
json rename_folder(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  const Account& account = found.account;
  ArgReader in(call.args);
  const std::string path = path_arg(in, "folder", "old_path", kPathsRequired);
  const std::string new_path = new_path_arg(in, "new_folder", "new_path", kPathsRequired);
  if (auto refused = in.refusal(call.id, account.id)) return *refused;
  if (!is_ascii(new_path)) return not_seven_bit(call, new_path);
  const std::string refused = "special-use folder cannot be renamed: " + path;
  // Asked before the lookup, so a protected name gets this refusal even when the store has no row
  // for it.
  if (protected_name(account, path)) return local_refusal(call, refused, path);
  Folder folder;
  if (!engine.store.get_folder(account.id, path, folder))
    return local_refusal(call, "folder not found: " + path, path);
  if (is_special_use_folder(account, folder)) return local_refusal(call, refused, path);
  Folder taken;
  // A trailing delimiter is already gone from new_path, so renaming "Work" to "Work/" looks up
  // "Work", finds the folder itself and is refused as existing.
  if (engine.store.get_folder(account.id, new_path, taken))
    return local_refusal(call, "folder already exists: " + new_path, new_path);
  QueueItem item = new_queue_item(account.id, "rename_folder");
  const ChangeRefusals refusals{"cannot rename folder: " + path, "cannot queue operation"};
  auto refusal = store_change(engine, call, path, item, refusals, [&](json& payload) {
    payload = json{{"new_path", new_path}, {"old_path", path}};
    return engine.store.rename_folder(account.id, path, new_path);
  });
  if (refusal) return *refusal;
  // Sent directly and not through folder_changed because a listener needs both names to follow the
  // rename.
  engine.emit("folder_changed",
              json{{"account_id", account.id}, {"folder", new_path}, {"old_folder", path}});
  engine.store.get_folder(account.id, new_path, folder);
  return Engine::ok(call.id, json{{"folder", folder_json(folder)},
                                  {"old_folder", path},
                                  {"queued_op", item.id}});
}

// The old path keeps a trailing "/", as only new paths are trimmed: "Work/" is looked up exactly
// so. The folder's messages leave the store together with it, while the queued payload names the
// folder alone.
json delete_folder(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  const Account& account = found.account;
  ArgReader in(call.args);
  const std::string path = path_arg(in, "folder", "path", kPathRequired);
  if (auto refused = in.refusal(call.id, account.id)) return *refused;
  const std::string refused = "special-use folder cannot be deleted: " + path;
  if (protected_name(account, path)) return local_refusal(call, refused, path);
  Folder folder;
  if (!engine.store.get_folder(account.id, path, folder))
    return local_refusal(call, "folder not found: " + path, path);
  // The second check catches a folder whose name is ordinary but whose row carries a special use.
  if (is_special_use_folder(account, folder)) return local_refusal(call, refused, path);
  QueueItem item = new_queue_item(account.id, "delete_folder");
  const ChangeRefusals refusals{"cannot delete folder: " + path, "cannot queue operation"};
  auto refusal = store_change(engine, call, path, item, refusals, [&](json& payload) {
    payload = json{{"folder", path}};
    return engine.store.delete_folder_with_messages(account.id, path);
  });
  if (refusal) return *refusal;
  folder_changed(engine, account.id, path);
  // The reply names the path, as there is no folder row left to show.
  return Engine::ok(call.id, json{{"deleted", path}, {"queued_op", item.id}});
}

}  // namespace

std::span<const Command> folder_commands() {
  // Static for the same reason as any table behind a span: the span does not own the entries.
  static const Command commands[] = {
      {"list_folders", list_folders},
      {"create_folder", create_folder},
      {"rename_folder", rename_folder},
      {"delete_folder", delete_folder},
  };
  return commands;
}

}  // namespace orvane
