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
  bool ok = imap_delete_folder(work.account, text_of(work, "folder"), work.secret, work.oauth,
                               err, &code);
  return folder_outcome(ok, err, code);
}

}  // namespace orvane
