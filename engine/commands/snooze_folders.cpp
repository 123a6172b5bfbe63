/*
 * Looks up an account's snooze folder and inbox in the store's folder list, read anew on each
 * call, so no result is cached here.
 */
#include "commands/snooze_folders.h"

namespace orvane {

std::string snooze_folder(Store& store, const std::string& account_id) {
  return folder_by_role_or_name(store.list_folders(account_id), "Snoozed",
                                {"Snoozed", "\xE7\xA8\x8D\xE5\x90\x8E\xE5\xA4\x84\xE7\x90\x86"});
}

std::string inbox_folder(Store& store, const std::string& account_id) {
  return folder_by_role_or_name(store.list_folders(account_id), "Inbox", {"INBOX", "Inbox"});
}

}  // namespace orvane
