// The folder list and the folder commands CREATE, RENAME and DELETE.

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
  return with_session(account, secret, oauth, [&](mailimap* session) {
    int r = command(session);
    if (code) *code = r;
    if (r == MAILIMAP_NO_ERROR) return true;
    err = imap_refusal(session, failure, account.imap_host, r);
    return false;
  }, err);
}

}  // namespace

bool imap_list_folders(const Account& account, const std::string& secret, bool oauth,
                       std::vector<Folder>& folders, std::string& err) {
  folders.clear();
  return with_session(account, secret, oauth, [&](mailimap* session) {
    clist* list = nullptr;
    if (mailimap_list(session, "", "*", &list) != MAILIMAP_NO_ERROR) {
      err = "LIST failed";
      return false;
    }
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) {
      auto* entry = static_cast<mailimap_mailbox_list*>(clist_content(it));
      if (!entry->mb_name) continue;
      Folder folder;
      folder.account_id = account.id;
      folder.path = entry->mb_name;
      folder.special_use = special_use_of(entry, folder.path);
      folders.push_back(std::move(folder));
    }
    mailimap_list_result_free(list);
    return true;
  }, err);
}

bool imap_refresh_folder_list(Store& store, const Account& account, const std::string& secret,
                              bool oauth, std::string& err, int& folder_count) {
  folder_count = 0;
  std::vector<Folder> listed;
  if (!imap_list_folders(account, secret, oauth, listed, err)) return false;
  for (Folder& folder : listed) {
    Folder stored;
    if (store.get_folder(account.id, folder.path, stored)) {
      folder.uidvalidity = stored.uidvalidity;
      folder.highest_uid = stored.highest_uid;
    }
    store.upsert_folder(folder);
    ++folder_count;
  }
  return true;
}

bool imap_create_folder(const Account& account, const std::string& path,
                        const std::string& secret, bool oauth, std::string& err, int* code) {
  if (!imap_check_arg(path, "the folder name", err)) return false;
  return folder_command(account, secret, oauth, err, code, "CREATE failed",
                        [&](mailimap* s) { return mailimap_create(s, path.c_str()); });
}

bool imap_rename_folder(const Account& account, const std::string& old_path,
                        const std::string& new_path, const std::string& secret, bool oauth,
                        std::string& err, int* code) {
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

bool imap_folder_op_refused(int code) {
  return code == MAILIMAP_ERROR_CREATE || code == MAILIMAP_ERROR_DELETE ||
         code == MAILIMAP_ERROR_RENAME;
}

}  // namespace orvane
