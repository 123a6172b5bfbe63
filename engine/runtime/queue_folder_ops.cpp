// Queue work of the folder kinds: CREATE, RENAME and DELETE of the folder
// the client named, as named (the local store changed the sub-folders
// already).

#include "runtime/queue_work.h"
#include "transport/imap_ops.h"

namespace orvane {

namespace {

// The folder command's outcome; its result code lets the failure policy
// give up at once on a server that refused the command.
QueueOutcome folder_outcome(bool ok, const std::string& err, int code) {
  if (ok) return QueueOutcome::done();
  QueueOutcome out = QueueOutcome::failed(err, "server");
  out.folder_code = code;
  return out;
}

std::string text_of(const QueueWork& work, const char* key) {
  return js_value(work.payload, key, "");
}

// The command deleted the folder here before the server did; a sync that
// listed it in between brought it back with the server's messages. The
// server no longer has it: that copy goes now, not only at the next folder
// list. A folder never synchronised (made here again since) is the user's
// and stays.
void drop_folder_brought_back(Engine& engine, const std::string& account_id,
                              const std::string& path) {
  Folder folder;
  if (!engine.store.get_folder(account_id, path, folder) || folder.uidvalidity == 0) return;
  if (engine.store.wipe_folder_messages(account_id, path) &&
      engine.store.delete_folder(account_id, path))
    engine.emit("folder_changed", json{{"account_id", account_id}, {"folder", path}});
}

}  // namespace

QueueOutcome queue_create_folder(QueueWork& work) {
  std::string err;
  int code = 0;
  bool ok = imap_create_folder(work.account, text_of(work, "folder"), work.secret, work.oauth,
                               err, &code);
  return folder_outcome(ok, err, code);
}

QueueOutcome queue_rename_folder(QueueWork& work) {
  std::string err;
  int code = 0;
  bool ok = imap_rename_folder(work.account, text_of(work, "old_path"), text_of(work, "new_path"),
                               work.secret, work.oauth, err, &code);
  return folder_outcome(ok, err, code);
}

QueueOutcome queue_delete_folder(QueueWork& work) {
  std::string err;
  int code = 0;
  const std::string path = text_of(work, "folder");
  bool ok = imap_delete_folder(work.account, path, work.secret, work.oauth, err, &code);
  if (ok) drop_folder_brought_back(work.engine, work.account.id, path);
  return folder_outcome(ok, err, code);
}

}  // namespace orvane
