/*
 * Runs one account's sync over a single IMAP session and picks the way a folder is brought up to
 * date. imap_sync_account opens the session, refreshes the stored folder list, orders the paths
 * and hands them one at a time to imap_sync_folder. A SyncRun carries the store, session,
 * callbacks and result through these steps. Login has to come before ENABLE and LIST, and once the
 * session is in the run, imap_sync_account closes it on the way out.
 */
#include "transport/imap_sync.h"

#include "store/base/clock.h"
#include "transport/imap_ops.h"
#include "transport/imap_session.h"
#include "transport/imap_sync_folder.h"

namespace orvane {

namespace {

// Logs in and enables CONDSTORE/QRESYNC; false with the result's error
// and category set when the session cannot be used.
bool open_sync_session(SyncRun& run) {
  SyncResult& r = run.result;
  std::string err;
  mailimap* session = nullptr;
  if (imap_open_session(run.link.account, session, err) != ImapOpen::opened) {
    // The category keeps its default, "network", when no session could be opened.
    r.error = err;
    return false;
  }
  maybe_send_imap_id(session, run.link.account);
  // This writes the category even on success, leaving "auth" there, so a later failure has to set
  // its own.
  if (!imap_login_any(session, run.link.account, run.link.secret, run.link.oauth, err, r.category)) {
    imap_close_session(session);
    r.error = err;
    return false;
  }
  mailimap_capability_data* caps = nullptr;
  if (mailimap_capability(session, &caps) == MAILIMAP_NO_ERROR && caps)
    mailimap_capability_data_free(caps);
  // Handed to the run only after login: the failure paths above close the session themselves, and
  // the caller returns without closing.
  run.link.session = session;
  run.link.enabled = enable_condstore_qresync(session);
  return true;
}

// LIST "" "*", taken into the store (store_listed_folders); the (path,
// role) pairs in LIST order. False when LIST failed.
bool refresh_folder_list(SyncRun& run, std::vector<std::pair<std::string, std::string>>& out) {
  std::vector<Folder> listed;
  if (!imap_list_on_session(run.link.session, run.link.account.id, listed)) return false;
  store_listed_folders(run.store, run.link.account.id, listed);
  for (const Folder& folder : listed) out.emplace_back(folder.path, folder.special_use);
  return true;
}

}  // namespace

// Three passes keep the given order within each group: (A, ""), (S, "\Sent"), (I, "\Inbox") gives
// I, S, A.
std::vector<std::string> order_sync_folders(
    const std::vector<std::pair<std::string, std::string>>& folders) {
  std::vector<std::string> order;
  for (const auto& [path, role] : folders)
    if (role == "\\Inbox") order.push_back(path);
  for (const auto& [path, role] : folders)
    if (!role.empty() && role != "\\Inbox") order.push_back(path);
  for (const auto& [path, role] : folders)
    if (role.empty()) order.push_back(path);
  return order;
}

// With stored UIDNEXT 100, 40 messages and modseq 500, a server at 103, 43 and 510 gives
// incremental, since both grew by 3. At 103 and 42 one message has gone, so full.
WatermarkDecision watermark_decide(bool valid, int64_t stored_uidvalidity,
                                   int64_t server_uidvalidity, int64_t stored_exists,
                                   int64_t server_exists, int64_t stored_uidnext,
                                   int64_t server_uidnext, int64_t stored_modseq,
                                   int64_t server_modseq) {
  using D = WatermarkDecision;
  // UIDs keep their meaning only under one UIDVALIDITY; when it is 0 or differs, stored UIDs
  // cannot be matched to the server's.
  if (!valid || stored_uidvalidity == 0 || server_uidvalidity == 0 ||
      stored_uidvalidity != server_uidvalidity)
    return D::full;
  if (server_uidnext < stored_uidnext || server_exists < stored_exists ||
      server_modseq < stored_modseq || stored_modseq < 1 || server_modseq < 1)
    return D::full;
  // Fewer new messages than new UIDs: something was expunged, which only a
  // full comparison notices.
  if (server_uidnext - stored_uidnext != server_exists - stored_exists) return D::full;
  if (server_uidnext == stored_uidnext && server_exists == stored_exists &&
      server_modseq == stored_modseq)
    return D::unchanged;
  // New messages without a higher modseq do not fit together, so CHANGEDSINCE could not be relied
  // on.
  return server_modseq > stored_modseq ? D::incremental : D::full;
}

SyncResult imap_sync_account(Store& store, const Account& account, const std::string& only_folder,
                             const std::string& secret, bool oauth,
                             const std::function<bool()>& should_stop,
                             const std::function<void(const SyncProgress&)>& on_progress) {
  SyncRun run{.store = store,
              .link = {.account = account, .secret = secret, .oauth = oauth},
              .should_stop = should_stop,
              .on_progress = on_progress};
  run.sync_start = now_epoch();
  SyncResult& r = run.result;
  if (!open_sync_session(run)) return r;

  std::vector<std::pair<std::string, std::string>> listed;
  if (!refresh_folder_list(run, listed)) {
    imap_close_session(run.link.session);
    r.error = "LIST failed";
    r.category = "server";
    return r;
  }
  std::vector<std::string> paths;
  if (only_folder.empty()) {
    paths = order_sync_folders(listed);
  } else {
    // A folder the server does not list leaves paths empty, and the run then ends ok with
    // folders_total 0.
    for (const auto& pair : listed)
      if (pair.first == only_folder) paths.push_back(pair.first);
  }
  r.folders_total = static_cast<int32_t>(paths.size());

  for (const std::string& path : paths) {
    if (r.cancelled || (should_stop && should_stop())) {
      r.cancelled = true;
      imap_close_session(run.link.session);
      return r;
    }
    // A step that lets the loop go on must leave the session open, as the next folder and the
    // final close use it.
    if (imap_sync_folder(run, path) == FolderStep::stop) {
      if (run.link.session) imap_close_session(run.link.session);
      return r;
    }
  }

  imap_close_session(run.link.session);
  r.messages_added_at_end = r.messages_added;
  // One finished folder is enough: 1 done and 4 failed is ok, 0 done and 2 failed is not.
  r.ok = r.folders_done > 0 || run.folders_failed == 0 || r.cancelled;
  if (!r.ok) {
    r.error = "folder sync incomplete";
    r.category = "server";
  } else if (r.messages_not_stored > 0 && !r.cancelled) {
    // Mail the server handed over and the store did not keep is no success.
    r.ok = false;
    r.category = "local";
    const bool one = r.messages_not_stored == 1;
    r.error = std::to_string(r.messages_not_stored) + (one ? " new message" : " new messages") +
              " could not be stored" + (r.store_error.empty() ? "" : ": " + r.store_error) +
              "; the next sync fetches " + (one ? "it" : "them") + " again";
  }
  return r;
}

}  // namespace orvane
