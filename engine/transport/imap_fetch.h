#pragma once
// Fetching the messages a synchronisation found new: the UIDs are cut into
// batches bounded by count and declared size, each batch comes in one UID
// FETCH, every message is parsed and stored with its attachment files, and
// what a batch did not deliver is asked for one UID at a time. Also the
// progress record a synchronisation reports after every folder step.

#include <libetpan/libetpan.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "message/attachment_files.h"
#include "store/base/json_util.h"
#include "store/records/account.h"
#include "store/records/message.h"
#include "store/store.h"
#include "transport/imap_session.h"

namespace orvane {

// Bounds of one FETCH answer: few enough messages and few enough bytes that
// its memory stays bounded, while small messages still travel together.
constexpr size_t kFetchBatchMaxUids = 200;
constexpr size_t kFetchBatchFirstUids = 25;  // a folder's first batch; each later one doubles
constexpr uint64_t kFetchBatchMaxBytes = 8388608;  // 8 MiB

// UID -> RFC822.SIZE as the server declared it.
using DeclaredSizes = std::unordered_map<uint32_t, uint64_t>;

struct FetchBatch {
  std::vector<uint32_t> uids;  // in plan order
  uint64_t total_size = 0;     // sum of the declared sizes (0 for unknown ones)
};

// The UIDs, in the order given, cut into batches whose declared total stays
// within kFetchBatchMaxBytes, batch n (from 0) holding at most
// kFetchBatchFirstUids << n UIDs and never more than kFetchBatchMaxUids;
// a single message larger than that forms a batch of its own.
std::vector<FetchBatch> plan_fetch_batches(const std::vector<uint32_t>& uids,
                                           const DeclaredSizes& sizes);

// The message's first INTERNALDATE as "7 Mar 2025 09:05:00 +0100"; "" when
// it has none, or one without a year or day.
std::string extract_internaldate(const mailimap_msg_att* att);

// The IMAP side of one synchronisation. The reconnect step replaces the
// session for the rest of the sync.
struct ImapSyncLink {
  Account account;
  std::string secret;
  bool oauth = false;
  mailimap* session = nullptr;  // null once it could not be re-established
  CondstoreQresync enabled{};   // what the current session's server confirmed
};

// What fetching one folder's new messages left behind.
struct FolderFetch {
  // Every message stored by this run, without bodies and attachments, with
  // the id of its stored row: the candidates for replacing sent placeholders.
  std::vector<Message> stored;
  int unfetched = 0;  // UIDs asked for that were never stored
  // Of those, how many the server did return but the store could not
  // write, and why, where the store said (its write lock held elsewhere);
  // the others the server never returned (another client may have removed
  // them meanwhile).
  int not_stored = 0;
  std::string store_error;
  // The UIDs returned whose message could not be stored so far.
  std::unordered_set<uint32_t> refused;
  bool cancelled = false;     // the cancel predicate stopped the batches
  bool session_lost = false;  // a reconnect failed; see link.session
};

// The UID set of uids in their order: each run of consecutive ascending
// UIDs becomes one range, every other UID stays single. Caller frees it.
mailimap_set* imap_uid_set(const std::vector<uint32_t>& uids);

// UID FETCH uids (UID FLAGS INTERNALDATE BODY.PEEK[]); libetpan's result
// code. result holds whatever came back, also on failure (may be null).
int imap_fetch_uids(mailimap* session, const std::vector<uint32_t>& uids, clist** result);

// The messages of one FETCH answer, parsed: those of the requested UIDs
// that carry their body, each once, none already in fetched.
struct ParsedFetch {
  std::vector<uint32_t> uids;                    // in the answer's order
  std::vector<std::optional<Message>> messages;  // none where the parse failed
  StagedAttachments attachments;                 // keyed by the index in messages
};

// Reads and parses the messages of a fetch result (which it leaves to the
// caller to free); the parsed messages own their bytes, except the bytes of
// their attachments, which are written and flushed to temporary files
// (attachments) waiting for their messages' ids. A message that cannot be
// parsed is kept with what the parser left, its flags and date; one whose
// parse threw has none (said on standard error).
ParsedFetch imap_parse_fetched(clist* result, const std::string& account_id,
                               const std::string& path,
                               const std::unordered_set<uint32_t>& requested,
                               const std::unordered_set<uint32_t>& fetched);

// Stores the parsed messages in one transaction, renames their attachment
// files into place, and adds each stored UID to fetched. A message that cannot be
// stored is left out of fetched (so it counts as not fetched) with a line on
// standard error, and so is the whole batch when its transaction cannot be
// committed.
void imap_store_parsed(Store& store, ParsedFetch& parsed, const std::string& path,
                       std::unordered_set<uint32_t>& fetched, FolderFetch& folder,
                       int32_t& messages_added);

// Parses and stores every message of the fetch result that is one of the
// requested UIDs and carries its body, lands its attachment files, and adds
// its UID to fetched (imap_parse_fetched, then imap_store_parsed). A message that cannot be stored is left out of fetched
// (so it counts as not fetched) with a line on standard error, and so is
// the whole answer when its transaction cannot be committed; one that cannot
// be parsed is stored with what the parser left, its flags and date.
void imap_store_fetched(Store& store, clist* result, const std::string& account_id,
                        const std::string& path, const std::unordered_set<uint32_t>& requested,
                        std::unordered_set<uint32_t>& fetched, FolderFetch& folder,
                        int32_t& messages_added);

// Logs out of the current session, opens and logs in a new one and selects
// path again. False when no new session could be logged in (link.session is
// null then) or the new session could not select path (it stays).
bool imap_reconnect(ImapSyncLink& link, const std::string& path);

// Fetches and stores the messages of uids (the selected folder path) in
// planned batches, each batch's FETCH sent while the one before is stored;
// what a batch did not deliver is fetched UID by UID, and a failed fetch
// costs one reconnect. should_stop (may be empty) is asked before every
// batch is taken; a FETCH already sent is waited for.
void imap_fetch_new_messages(Store& store, ImapSyncLink& link, const std::string& path,
                             const std::vector<uint32_t>& uids, const DeclaredSizes& sizes,
                             const std::function<bool()>& should_stop, FolderFetch& folder,
                             int32_t& messages_added);

// Where a synchronisation stands, reported after every folder step.
struct SyncProgress {
  std::string folder;
  int32_t folder_index = 0;  // SELECT attempts so far in this sync, from 1
  int32_t folders_total = 0;
  int64_t folder_start = 0;  // epoch seconds
  int32_t messages_added = 0;
  int32_t messages_remaining = 0;  // left by the per-folder limit for later runs
  bool slow = false;
};

// A sync is slow once one folder took over 2 minutes or the whole sync
// over 10; a start of 0 is not known and never counts. Once slow, slow for
// the rest of the sync.
bool sync_progress_mark_slow(bool already_slow, int64_t sync_start, int64_t folder_start,
                             int64_t now);

// The progress as stored in the in-flight record, taken at now.
json sync_progress_json(const SyncProgress& progress, int64_t now);

}  // namespace orvane
