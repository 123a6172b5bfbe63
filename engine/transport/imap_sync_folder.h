#pragma once
// The per-folder steps of an IMAP synchronisation and the state they share
// with the account loop of imap_sync_account.

#include <cstdint>
#include <functional>
#include <string>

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

// Reports where the sync stands (nothing without a progress callback).
void sync_report_progress(SyncRun& run, const std::string& path, int64_t folder_start);

}  // namespace orvane
