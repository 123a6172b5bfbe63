// The folder list and the folder commands CREATE, RENAME and DELETE.

#include <set>

#include "transport/imap_ops.h"
#include "transport/imap_session.h"

namespace orvane {

namespace {

static_assert(MAILIMAP_ERROR_CREATE == 22 && MAILIMAP_ERROR_DELETE == 23 &&
                  MAILIMAP_ERROR_RENAME == 30,
              "the folder-command result codes are handed to callers as numbers");

// Runs one folder command in a session of its own; its result code goes to
// code when one is given.
bool folder_command(const Account& account, const std::string& secret, bool oauth,
                    std::string& err, int* code, const char* failure,
                    const std::function<int(mailimap*)>& command) {
  // code is written only once the command has run, on success as well as on refusal. When the
  // argument check of a caller below fails first, it keeps the value it came with.
  return with_session(account, secret, oauth, [&](mailimap* session) {
    int r = command(session);
    if (code) *code = r;
    if (r == MAILIMAP_NO_ERROR) return true;
    // The error text is built inside the callback because imap_refusal needs the session.
    err = imap_refusal(session, failure, account.imap_host, r);
    return false;
  }, err);
}

}  // namespace

bool imap_list_on_session(mailimap* session, const std::string& account_id,
                          std::vector<Folder>& folders) {
  folders.clear();
  clist* list = nullptr;
  // The pattern "*" also matches across hierarchy separators, so nested folders come back in this
  // one LIST.
  if (mailimap_list(session, "", "*", &list) != MAILIMAP_NO_ERROR) {
    if (list) mailimap_list_result_free(list);
    return false;
  }
  for (clistiter* it = list ? clist_begin(list) : nullptr; it; it = clist_next(it)) {
    auto* entry = static_cast<mailimap_mailbox_list*>(clist_content(it));
    if (!entry->mb_name) continue;
    Folder folder;
    folder.account_id = account_id;
    folder.path = entry->mb_name;
    folder.special_use = special_use_of(entry, folder.path);
    // A folder counts as selectable unless the server marked it \Noselect; an entry without any
    // flags is selectable too.
    folder.selectable = !(entry->mb_flag && entry->mb_flag->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG &&
                          entry->mb_flag->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_NOSELECT);
    folders.push_back(std::move(folder));
  }
  if (list) mailimap_list_result_free(list);
  return true;
}

bool imap_list_folders(const Account& account, const std::string& secret, bool oauth,
                       std::vector<Folder>& folders, std::string& err) {
  // Cleared before the session is opened, so that a failed connection does not leave an earlier
  // list in folders.
  folders.clear();
  return with_session(account, secret, oauth, [&](mailimap* session) {
    if (imap_list_on_session(session, account.id, folders)) return true;
    err = "LIST failed";
    return false;
  }, err);
}

void store_listed_folders(Store& store, const std::string& account_id,
                          const std::vector<Folder>& listed) {
  std::set<std::string> names;
  for (Folder folder : listed) {
    Folder stored;
    // LIST tells nothing about UIDVALIDITY or the highest UID. Both are carried over from the
    // stored row, so that the upsert is not handed blank values for a folder already synchronised.
    if (store.get_folder(account_id, folder.path, stored)) {
      folder.uidvalidity = stored.uidvalidity;
      folder.highest_uid = stored.highest_uid;
    }
    folder.on_server = true;
    store.upsert_folder(folder);
    names.insert(folder.path);
  }
  // A server lists its Inbox at least: a list without a single folder says
  // nothing about which folders are gone.
  if (names.empty()) return;
  // Stored folders missing from the list are settled one by one. With INBOX, Sent and Old stored
  // and only INBOX and Sent listed, just Old is passed on.
  for (const Folder& stored : store.list_folders(account_id))
    if (!names.count(stored.path)) store.settle_unlisted_folder(account_id, stored.path);
}

// The store is touched only after a complete LIST, so a failed one changes no folder and leaves
// folder_count at 0. The count includes folders that cannot be selected.
bool imap_refresh_folder_list(Store& store, const Account& account, const std::string& secret,
                              bool oauth, std::string& err, int& folder_count) {
  folder_count = 0;
  std::vector<Folder> listed;
  if (!imap_list_folders(account, secret, oauth, listed, err)) return false;
  store_listed_folders(store, account.id, listed);
  folder_count = static_cast<int>(listed.size());
  return true;
}

bool imap_create_folder(const Account& account, const std::string& path,
                        const std::string& secret, bool oauth, std::string& err, int* code) {
  // Checked before a session is opened: a name that cannot be sent costs no connection.
  if (!imap_check_arg(path, "the folder name", err)) return false;
  return folder_command(account, secret, oauth, err, code, "CREATE failed",
                        [&](mailimap* s) { return mailimap_create(s, path.c_str()); });
}

bool imap_rename_folder(const Account& account, const std::string& old_path,
                        const std::string& new_path, const std::string& secret, bool oauth,
                        std::string& err, int* code) {
  // Both names go into the same command, so both must pass; the old one is checked first, and err
  // then speaks of that one alone.
  if (!imap_check_arg(old_path, "the folder name", err) ||
      !imap_check_arg(new_path, "the new folder name", err))
    return false;
  return folder_command(account, secret, oauth, err, code, "RENAME failed", [&](mailimap* s) {
    return mailimap_rename(s, old_path.c_str(), new_path.c_str());
  });
}

bool imap_delete_folder(const Account& account, const std::string& path,
                        const std::string& secret, bool oauth, std::string& err, int* code) {
  if (!imap_check_arg(path, "the folder name", err)) return false;
  return folder_command(account, secret, oauth, err, code, "DELETE failed",
                        [&](mailimap* s) { return mailimap_delete(s, path.c_str()); });
}

// Tells a server's refusal of the command from other failures, such as a lost connection. A CREATE
// answered with NO gives 22 and returns true; MAILIMAP_NO_ERROR returns false.
bool imap_folder_op_refused(int code) {
  return code == MAILIMAP_ERROR_CREATE || code == MAILIMAP_ERROR_DELETE ||
         code == MAILIMAP_ERROR_RENAME;
}

}  // namespace orvane
