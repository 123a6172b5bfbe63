#pragma once
// Brings the local store of one account up to date with its IMAP server,
// for all folders or one: the folder list, then per folder a decision from
// the stored watermark (unchanged, incremental with CONDSTORE, or a full
// comparison), flag mirroring, removal of messages gone from the server,
// fetching of new ones, replacement of sent placeholders by their server
// copies, and the new watermark.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/records/account.h"
#include "store/store.h"
#include "transport/imap_fetch.h"
#include "transport/imap_fetched.h"

namespace orvane {

struct SyncResult {
  bool ok = false;
  std::string error;
  // "network", "auth", "server", or "local" (new messages the store could
  // not write)
  std::string category = "network";
  int32_t folders_done = 0;          // completed or found unchanged
  int32_t messages_added = 0;        // running count, also in progress reports
  int32_t folders_total = 0;
  int32_t messages_added_at_end = 0;  // set only when the sync reached its end
  int32_t flag_updates = 0;
  int32_t local_deletions = 0;
  // New messages left for later runs, over every folder done (running
  // count, also in progress reports): those the per-folder limit left,
  // and those asked for but not stored, which the two counts below tell
  // apart.
  int32_t messages_remaining = 0;
  // Asked for, and the server returned nothing: another client may have
  // removed them meanwhile; the next sync asks again.
  int32_t messages_not_returned = 0;
  // Returned, but the store could not write them (the sync then fails as
  // "local"), and why where the store said.
  int32_t messages_not_stored = 0;
  std::string store_error;
  bool cancelled = false;
};

// Server flags by UID, ascending.
using ServerFlagMap = std::map<uint32_t, ServerFlags>;

// The sync of the account's folders, or of only_folder when it is not
// empty. should_stop (may be empty) is polled between steps; on_progress
// (may be empty) is called on this thread after every folder step.
SyncResult imap_sync_account(Store& store, const Account& account, const std::string& only_folder,
                             const std::string& secret, bool oauth,
                             const std::function<bool()>& should_stop,
                             const std::function<void(const SyncProgress&)>& on_progress);

// The paths of (path, role) pairs in sync order: the inbox first (role
// exactly "\Inbox"), then the other folders with a role, then the rest,
// each group in the order given.
std::vector<std::string> order_sync_folders(
    const std::vector<std::pair<std::string, std::string>>& folders);

enum class WatermarkDecision { full = 0, unchanged = 1, incremental = 2 };

// How a folder is brought up to date, from its stored watermark and what
// SELECT said now.
WatermarkDecision watermark_decide(bool valid, int64_t stored_uidvalidity,
                                   int64_t server_uidvalidity, int64_t stored_exists,
                                   int64_t server_exists, int64_t stored_uidnext,
                                   int64_t server_uidnext, int64_t stored_modseq,
                                   int64_t server_modseq);

// Adds the flags of every fetched message with a UID to flags and, when
// the response has it, its RFC822.SIZE to sizes.
void collect_fetch_flags(clist* result, ServerFlagMap& flags, DeclaredSizes& sizes);

}  // namespace orvane
