#pragma once
// The per-folder steps of an IMAP synchronisation and the state they share
// with the account loop of imap_sync_account.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/store.h"
#include "transport/imap_fetch.h"
#include "transport/imap_sync.h"

namespace orvane {

// One synchronisation in progress.
struct SyncRun {
  Store& store;
  ImapSyncLink link;
  const std::function<bool()>& should_stop;
  const std::function<void(const SyncProgress&)>& on_progress;
  int64_t sync_start = 0;
  bool slow = false;         // once set, kept for the rest of the sync
  int32_t folder_index = 0;  // SELECT attempts so far
  int32_t folders_failed = 0;
  SyncResult result{};
};

enum class FolderStep {
  next,  // go on with the next folder
  stop,  // the sync ends now: cancelled, or the session is lost for good
};

// Selects path and brings it up to date.
FolderStep imap_sync_folder(SyncRun& run, const std::string& path);

// Decides the folder's undecided rows among heads (imap_sync_undecided.cpp):
// one whose UID the server holds, under the UIDVALIDITY it was stored
// under, with the same message becomes a server copy, any other an import;
// heads are updated with what was decided. server_flags holds every UID of
// the selected folder; uids_outdated says the folder was made anew since
// the rows were stored. Returns the UIDs of rows left undecided because
// the server could not be asked: nothing may be fetched under them.
std::unordered_set<uint32_t> decide_undecided_rows(SyncRun& run, const std::string& path,
                                                   std::vector<Message>& heads,
                                                   const ServerFlagMap& server_flags,
                                                   bool uids_outdated);

// Reports where the sync stands (nothing without a progress callback).
void sync_report_progress(SyncRun& run, const std::string& path, int64_t folder_start);

}  // namespace orvane
