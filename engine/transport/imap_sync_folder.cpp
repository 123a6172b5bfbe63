#include "transport/imap_sync_folder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "store/base/clock.h"
#include "store/placeholder_match.h"
#include "transport/imap_fetched.h"
#include "transport/imap_flag_fetch.h"
#include "transport/imap_session.h"

namespace orvane {

namespace {

// New messages fetched per folder and run; when more are new, the newest
// come first and the rest in later runs.
constexpr size_t kMaxFetchPerFolder = 2000;
constexpr int kHeadPage = 5000;

// What SELECT said about the folder (0 for what it did not say).
struct Selected {
  int64_t uidvalidity = 0;
  int64_t uidnext = 0;
  int64_t exists = 0;
  bool exists_stated = false;  // an EXISTS answer came, 0 included
  int64_t modseq = 0;  // HIGHESTMODSEQ, only read with CONDSTORE enabled
};

// The server's side of a folder as this run read it.
struct ServerSide {
  bool incremental = false;
  ServerFlagMap flags;
  DeclaredSizes sizes;
  std::vector<uint32_t> expected_new;  // incremental: stored UIDNEXT up to below the server's
};

// Only the stored copies of server messages are compared with the server:
// an import, a moved row or a sent copy is no copy of the message its UID
// names there, whatever that UID is.
bool server_copy(const Message& head) {
  return head.origin == MessageOrigin::server && head.uid >= 1;
}

enum class Read { done, failed, stopped };

bool stop_now(SyncRun& run) {
  if (run.should_stop && run.should_stop()) run.result.cancelled = true;
  return run.result.cancelled;
}

// SELECT; false when the server refused it or, with lost set, when the
// connection is gone.
bool select_folder(SyncRun& run, const std::string& path, Selected& out, bool& lost) {
  std::string err;
  if (!imap_check_arg(path, "folder name", err)) {
    std::fprintf(stderr, "orvane: %s\n", err.c_str());
    return false;
  }
  mailimap* session = run.link.session;
  uint64_t modseq = 0;
  int rc = run.link.enabled.condstore ? mailimap_select_condstore(session, path.c_str(), &modseq)
                                      : mailimap_select(session, path.c_str());
  lost = rc == MAILIMAP_ERROR_STREAM;
  if (rc != MAILIMAP_NO_ERROR) return false;
  if (const mailimap_selection_info* info = session->imap_selection_info) {
    out.uidvalidity = info->sel_uidvalidity;
    out.uidnext = info->sel_uidnext;
    out.exists_stated = info->sel_has_exists;
    out.exists = info->sel_has_exists ? info->sel_exists : 0;
  }
  out.modseq = static_cast<int64_t>(std::min<uint64_t>(modseq, INT64_MAX));
  return true;
}

// The UID of the folder's last message (sequence number exists), which
// bounds the UIDs to read where SELECT stated no UIDNEXT; 0 when the server
// did not tell it.
uint32_t last_uid(mailimap* session, int64_t exists) {
  if (exists < 1 || exists > UINT32_MAX) return 0;
  mailimap_set* set = mailimap_set_new_single(static_cast<uint32_t>(exists));
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att(mailimap_fetch_att_new_uid());
  clist* result = nullptr;
  uint32_t uid = 0;
  if (mailimap_fetch(session, set, type, &result) == MAILIMAP_NO_ERROR) {
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
      auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
      if (att->att_number != static_cast<uint32_t>(exists)) continue;
      if (const uint32_t read = imap_read_fetched(att).uid; read != 0) uid = read;
    }
    mailimap_fetch_list_free(result);
  }
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  return uid;
}

// Every stored message of the folder, without bodies, read in pages.
Read load_local_heads(SyncRun& run, const std::string& path, std::vector<Message>& heads) {
  for (int offset = 0;; offset += kHeadPage) {
    if (stop_now(run)) return Read::stopped;
    std::vector<Message> page =
        run.store.list_message_heads(run.link.account.id, path, offset, kHeadPage);
    heads.insert(heads.end(), std::make_move_iterator(page.begin()),
                 std::make_move_iterator(page.end()));
    if (page.size() < static_cast<size_t>(kHeadPage)) return Read::done;
  }
}

// Flags and sizes of UIDs from first up to below uidnext, window by window.
Read read_flag_windows(SyncRun& run, int64_t first, int64_t uidnext, ServerSide& server) {
  for (int64_t s = first; s < uidnext; s += kFlagWindowUids) {
    if (stop_now(run)) return Read::stopped;
    int64_t last = std::min(s + kFlagWindowUids - 1, uidnext - 1);
    if (!imap_fetch_flag_window(run.link.session, static_cast<uint32_t>(s),
                                static_cast<uint32_t>(last), server.flags, server.sizes))
      return Read::failed;
  }
  return Read::done;
}

// The changes since the stored watermark; done only when they account for
// every new UID and touch no UID the store does not know.
Read read_incremental(SyncRun& run, const Folder& stored, const Selected& sel,
                      const std::unordered_set<uint32_t>& local_uids, ServerSide& server) {
  if (!imap_fetch_changed_flags(run.link.session, static_cast<uint64_t>(stored.wm_modseq),
                                server.flags, server.sizes))
    return Read::failed;
  if (sel.uidnext > stored.wm_uidnext) {
    Read r = read_flag_windows(run, stored.wm_uidnext, sel.uidnext, server);
    if (r != Read::done) return r;
  }
  int64_t new_seen = 0;
  for (const auto& [uid, flags] : server.flags) {
    if (uid >= sel.uidnext) return Read::failed;
    if (uid >= stored.wm_uidnext)
      ++new_seen;
    else if (!local_uids.count(uid))
      return Read::failed;
  }
  if (new_seen != sel.uidnext - stored.wm_uidnext) return Read::failed;
  for (int64_t uid = stored.wm_uidnext; uid < sel.uidnext; ++uid)
    server.expected_new.push_back(static_cast<uint32_t>(uid));
  return Read::done;
}

// The UIDs known on both sides, and whether a local copy the server no
// longer has could not be removed.
struct Reconciled {
  std::unordered_set<uint32_t> matched;
  bool deletes_failed = false;
};

// The flags named by the user's flag changes the server has not taken yet
// (waiting for their turn or their retry, being written, or held), and
// \Deleted of the permanent deletes, by the store id of their rows, a later
// change of a flag over an earlier one.
struct ChangedFlags {
  std::optional<bool> seen, flagged, answered, deleted;
};
std::map<std::string, ChangedFlags> flags_on_their_way(Store& store, const std::string& account_id) {
  std::map<std::string, ChangedFlags> out;
  for (const QueueItem& q : store.queue_list("")) {
    if (q.account_id != account_id || (q.kind != "set_flags" && q.kind != "delete") ||
        q.status == "failed")
      continue;
    const json payload = json::parse(q.payload_json, nullptr, false);
    if (!payload.is_object()) continue;
    ChangedFlags& changed = out[js_value(payload, "message_id", "")];
    if (q.kind == "delete") {
      changed.deleted = true;
      continue;
    }
    for (auto [key, flag] : {std::pair{"seen", &ChangedFlags::seen},
                             std::pair{"flagged", &ChangedFlags::flagged},
                             std::pair{"answered", &ChangedFlags::answered}})
      if (payload.contains(key) && payload[key].is_boolean()) changed.*flag = payload[key].get<bool>();
  }
  return out;
}

// Mirrors server flags into the store and, in a full comparison, removes
// local copies the server no longer has. A flag the user changed keeps the
// user's value until the change reaches the server: the listing would
// otherwise show the change undone until then. changing holds the changes
// on their way when the heads were read, before the server was (one the
// server took since is not in what was read); a flag the user changed
// after the heads were read keeps the value written since.
Reconciled reconcile(SyncRun& run, const std::vector<Message>& heads, const ServerSide& server,
                     const std::map<std::string, ChangedFlags>& changing) {
  Reconciled out;
  std::unordered_set<uint32_t>& matched = out.matched;
  for (const Message& head : heads) {
    if (!server_copy(head)) continue;
    const uint32_t uid = static_cast<uint32_t>(head.uid);
    auto found = server.flags.find(uid);
    if (found != server.flags.end()) {
      matched.insert(uid);
      ServerFlags f = found->second;
      if (auto changed = changing.find(head.id); changed != changing.end()) {
        f.seen = changed->second.seen.value_or(f.seen);
        f.flagged = changed->second.flagged.value_or(f.flagged);
        f.answered = changed->second.answered.value_or(f.answered);
        f.deleted = changed->second.deleted.value_or(f.deleted);
      }
      ServerFlags local{head.seen, head.flagged, head.answered, head.deleted, head.draft};
      if (!(local == f)) {
        run.store.set_flags_as_read(head, f.seen, f.flagged, f.answered, f.deleted, f.draft);
        ++run.result.flag_updates;
      }
    } else if (server.incremental) {
      matched.insert(uid);  // not among the changes: unchanged on the server
    } else if (run.store.delete_gone_message(head.id)) {
      ++run.result.local_deletions;
    } else {
      out.deletes_failed = true;
    }
  }
  return out;
}

// Whether every UID the run takes as stored is held by a server copy of
// the store now. Queued moves and deletes change the folder's rows beside
// the sync, and a watermark over a UID the store lacks would hide it from
// every later sync.
bool stored_as_read(SyncRun& run, const std::string& path, const ServerSide& server,
                    const std::unordered_set<uint32_t>& local_uids) {
  std::unordered_set<int64_t> stored;
  if (!run.store.server_copy_uids(run.link.account.id, path, stored)) return false;
  auto held = [&](uint32_t uid) { return stored.count(uid) > 0; };
  if (!server.incremental)
    return std::all_of(server.flags.begin(), server.flags.end(),
                       [&](const auto& entry) { return held(entry.first); });
  return std::all_of(local_uids.begin(), local_uids.end(), held) &&
         std::all_of(server.expected_new.begin(), server.expected_new.end(), held);
}

// The UIDs new to the store, ascending; at most kMaxFetchPerFolder, the
// newest, when more are new (left says how many more then).
std::vector<uint32_t> uids_to_fetch(const ServerSide& server,
                                    const std::unordered_set<uint32_t>& matched, size_t& left) {
  std::vector<uint32_t> uids;
  if (server.incremental) {
    for (uint32_t uid : server.expected_new)
      if (!matched.count(uid)) uids.push_back(uid);
  } else {
    for (const auto& [uid, flags] : server.flags)
      if (!matched.count(uid)) uids.push_back(uid);
  }
  left = uids.size() > kMaxFetchPerFolder ? uids.size() - kMaxFetchPerFolder : 0;
  if (left > 0) {
    std::sort(uids.rbegin(), uids.rend());
    uids.resize(kMaxFetchPerFolder);
  }
  return uids;
}

// The rows a queued move still has to bring into path on the server.
std::set<std::string> moves_under_way(Store& store, const std::string& account_id,
                                      const std::string& path) {
  std::set<std::string> ids;
  for (const QueueItem& q : store.queue_list("")) {
    if (q.account_id != account_id || q.kind != "move" ||
        (q.status != "pending" && q.status != "processing"))
      continue;
    json payload = json::parse(q.payload_json, nullptr, false);
    if (payload.is_object() && js_value(payload, "dest_folder", "") == path)
      ids.insert(js_value(payload, "message_id", ""));
  }
  return ids;
}

// The UIDs of path whose messages a queued move (pending or being worked
// on) takes out of it, under the folder's UIDVALIDITY now (uidvalidity):
// each stands for the moved row, wherever that row is now, until the move
// is settled, and is no new message of the folder. A move recorded without
// the UIDVALIDITY of its UID counts under the one stored with the folder
// (stored_uidvalidity), unless the folder was made anew since.
std::unordered_set<uint32_t> uids_moving_out(Store& store, const std::string& account_id,
                                             const std::string& path, int64_t uidvalidity,
                                             int64_t stored_uidvalidity) {
  std::unordered_set<uint32_t> uids;
  for (const QueueItem& q : store.queue_list("")) {
    if (q.account_id != account_id || q.kind != "move" ||
        (q.status != "pending" && q.status != "processing"))
      continue;
    json payload = json::parse(q.payload_json, nullptr, false);
    if (!payload.is_object() || js_value(payload, "src_folder", "") != path) continue;
    const int64_t uid = js_value<long long>(payload, "uid", 0);
    int64_t given_under = js_value<long long>(payload, "uidvalidity", 0);
    if (given_under == 0) given_under = stored_uidvalidity;
    if (uid >= 1 && uid <= UINT32_MAX && uidvalidity != 0 && given_under == uidvalidity)
      uids.insert(static_cast<uint32_t>(uid));
  }
  return uids;
}

// The ids of the placeholders that still wait for a server copy to come
// into path: a moved row a queued move brings there; a sent copy whose
// Sent copy an item of the queue is to file (a given-up one too: until the
// user drops it, the copy here is the message's only one); a sent copy the
// provider files itself, until a read of the whole folder found no copy
// of it (the provider may file it moments after the send, so one such
// read is waited through). Any other one stands for nothing the server
// will bring.
std::set<std::string> waiting_placeholders(Store& store, const std::string& account_id,
                                           const std::string& path,
                                           const std::vector<Message>& placeholders) {
  std::set<std::string> waiting = moves_under_way(store, account_id, path);
  std::set<std::string> filing;
  for (const QueueItem& q : store.queue_list("")) {
    if (q.account_id != account_id || q.kind != "file_sent_copy") continue;
    const json payload = json::parse(q.payload_json, nullptr, false);
    if (payload.is_object()) filing.insert(js_value(payload, "message_id", ""));
  }
  const bool provider_files = std::any_of(placeholders.begin(), placeholders.end(), [](const Message& p) {
    return p.origin == MessageOrigin::sent_by_provider;
  });
  const std::set<std::string> missed =
      provider_files ? store.placeholders_missed(account_id, path) : std::set<std::string>{};
  for (const Message& p : placeholders)
    if ((p.origin == MessageOrigin::sent_by_provider && !missed.count(p.id)) ||
        (p.origin == MessageOrigin::sent && filing.count(p.message_id)))
      waiting.insert(p.id);
  return waiting;
}

// Each local placeholder (a row standing for a server copy: a sent copy, a
// moved row) whose server copy is stored now, among the messages already
// stored or just fetched, is replaced by it. A stored message is a copy
// only by its Message-ID; a message just fetched may also be one by
// subject, sender and date (its Message-ID rewritten by the server), but
// only when no other message of the account carries its Message-ID. A
// moved row waits for its move: the queue gives it its UID in the folder.
// A sent copy the engine files is paired by its Message-ID alone (see
// placeholder_pairs). An import stands for nothing and is never replaced.
// One that waited for nothing before the server was read (strays holds
// those), pairs with no copy and still waits for nothing stands for no
// message the server holds here: another client moved or expunged it, or
// its move was given up or dropped. Once the run has read the folder
// whole (complete), it goes; the folder where the server holds the message
// brings it as a message of its own. A sent copy the provider files that
// such a run finds no copy for is noted so: the next run that finds none
// either removes it. Returns how many went.
int replace_placeholders(SyncRun& run, const std::string& path, const std::vector<Message>& heads,
                         const std::unordered_set<uint32_t>& matched, const FolderFetch& fetched,
                         const std::set<std::string>& strays, bool complete) {
  auto placeholder = [](const Message& h) { return stands_for_server_copy(h.origin); };
  // Most folders hold none, and the candidates are copies of every message.
  if (std::none_of(heads.begin(), heads.end(), placeholder)) return 0;
  const std::string& account_id = run.link.account.id;
  const std::set<std::string> moving = moves_under_way(run.store, account_id, path);
  std::vector<Message> placeholders;
  std::vector<Message> candidates;
  for (const Message& head : heads) {
    if (placeholder(head) && !moving.count(head.id))
      placeholders.push_back(head);
    else if (server_copy(head) && matched.count(static_cast<uint32_t>(head.uid)))
      candidates.push_back(head);
  }
  std::set<std::string> just_fetched;
  for (const Message& m : fetched.stored) just_fetched.insert(m.id);
  candidates.insert(candidates.end(), fetched.stored.begin(), fetched.stored.end());
  auto may_guess = [&](const Message& candidate) {
    if (!just_fetched.count(candidate.id)) return false;
    if (candidate.message_id.empty()) return true;
    for (const Message& m : run.store.list_messages_by_header_id(account_id, candidate.message_id))
      if (m.id != candidate.id) return false;
    return true;
  };
  const std::vector<int> pairs = placeholder_pairs(placeholders, candidates, may_guess);
  std::vector<Message> unpaired;
  for (size_t p = 0; p < placeholders.size(); ++p) {
    if (pairs[p] >= 0)
      run.store.replace_placeholder(placeholders[p].id, candidates[pairs[p]].id);
    else if (complete && strays.count(placeholders[p].id))
      unpaired.push_back(placeholders[p]);
    else if (complete && placeholders[p].origin == MessageOrigin::sent_by_provider)
      run.store.note_placeholder_missed(placeholders[p].id);
  }
  if (unpaired.empty()) return 0;
  // Waiting again since (the client retried its move, say), a row stays.
  const std::set<std::string> waiting_now =
      waiting_placeholders(run.store, account_id, path, unpaired);
  int removed = 0;
  for (const Message& stray : unpaired)
    if (!waiting_now.count(stray.id) && run.store.delete_stray_placeholder(stray.id, path))
      ++removed;
  return removed;
}

// The folder could not be read through: counted as failed, no watermark.
FolderStep folder_failed(SyncRun& run, const std::string& path, int64_t folder_start) {
  sync_report_progress(run, path, folder_start);
  ++run.folders_failed;
  return FolderStep::next;
}

}  // namespace

void sync_report_progress(SyncRun& run, const std::string& path, int64_t folder_start) {
  if (!run.on_progress) return;
  run.slow = sync_progress_mark_slow(run.slow, run.sync_start, folder_start, now_epoch());
  run.on_progress(SyncProgress{path, run.folder_index, run.result.folders_total, folder_start,
                               run.result.messages_added, run.result.messages_remaining,
                               run.slow});
}

FolderStep imap_sync_folder(SyncRun& run, const std::string& path) {
  SyncResult& r = run.result;
  const std::string& account_id = run.link.account.id;
  ++run.folder_index;
  Selected sel;
  bool lost = false;
  if (!select_folder(run, path, sel, lost)) {
    if (!lost) return FolderStep::next;
    // Without a connection every folder left would be passed over as well,
    // and a sync that did only some of them would read as a success.
    r.error = "IMAP session lost during sync: " + path;
    r.category = "network";
    return FolderStep::stop;
  }
  const int64_t folder_start = now_epoch();
  sync_report_progress(run, path, folder_start);

  // Read before the server is: a placeholder that waits for nothing now
  // stands for nothing the server holds here (see replace_placeholders).
  bool placeholders_read = false;
  const std::vector<Message> placeholders =
      run.store.placeholders_in(account_id, path, &placeholders_read);
  const std::set<std::string> waiting =
      waiting_placeholders(run.store, account_id, path, placeholders);
  std::set<std::string> strays;
  bool provider_copy_awaited = false;
  for (const Message& p : placeholders) {
    if (!waiting.count(p.id))
      strays.insert(p.id);
    else if (p.origin == MessageOrigin::sent_by_provider)
      provider_copy_awaited = true;
  }

  Folder stored;
  const bool have_row = run.store.get_folder(account_id, path, stored);
  // The folder was made anew: its stored UIDs name nothing now. What only
  // this store holds (an import, a sent copy not yet filed, a moved message
  // waiting for its server move) is no server copy and stays.
  const bool remade = have_row && stored.uidvalidity != 0 && sel.uidvalidity != 0 &&
                      stored.uidvalidity != sel.uidvalidity;
  if (remade) run.store.wipe_folder_server_copies(account_id, path);

  WatermarkDecision decision = watermark_decide(
      have_row && stored.wm_valid, stored.uidvalidity, sel.uidvalidity, stored.wm_exists,
      sel.exists, stored.wm_uidnext, sel.uidnext, stored.wm_modseq, sel.modseq);
  // A folder the server left as it was may still hold placeholders that
  // stand for nothing, or a sent copy the provider was to file and has not:
  // it is compared in full, which settles them.
  if (decision == WatermarkDecision::unchanged && (!strays.empty() || provider_copy_awaited))
    decision = WatermarkDecision::full;
  if (decision == WatermarkDecision::unchanged) {
    ++r.folders_done;
    sync_report_progress(run, path, folder_start);
    return FolderStep::next;
  }

  std::vector<Message> heads;
  if (load_local_heads(run, path, heads) == Read::stopped) return FolderStep::stop;
  // Read after the heads, before the server.
  const std::map<std::string, ChangedFlags> on_their_way =
      heads.empty() ? std::map<std::string, ChangedFlags>{}
                    : flags_on_their_way(run.store, account_id);
  // Read after the heads: a move made meanwhile has its item by then, the
  // command storing both at once.
  const std::unordered_set<uint32_t> moving_out =
      uids_moving_out(run.store, account_id, path, sel.uidvalidity,
                      have_row && !remade ? stored.uidvalidity : 0);
  // Known here, but only the server copies among them are stored here: the
  // watermark waits until the moves out are settled.
  std::unordered_set<uint32_t> local_uids = moving_out;
  for (const Message& head : heads)
    if (server_copy(head)) local_uids.insert(static_cast<uint32_t>(head.uid));
  // Rows whose kind is not known yet are decided on every UID the server
  // holds.
  const bool undecided = std::any_of(heads.begin(), heads.end(), [](const Message& h) {
    return h.origin == MessageOrigin::undecided;
  });

  ServerSide server;
  if (decision == WatermarkDecision::incremental && !undecided) {
    server.incremental = true;
    Read read = read_incremental(run, stored, sel, local_uids, server);
    if (read == Read::stopped) return FolderStep::stop;
    if (read == Read::failed) server = ServerSide{};
  }
  if (!server.incremental) {
    // Without UIDNEXT the windows would read nothing, and an empty server
    // side would remove every local copy: the last message's UID bounds
    // them instead, and only a folder whose size the server stated as 0 is
    // known to be empty.
    int64_t uidnext = sel.uidnext;
    if (uidnext == 0 && sel.exists_stated && sel.exists > 0)
      if (const uint32_t last = last_uid(run.link.session, sel.exists); last != 0)
        uidnext = int64_t{last} + 1;
    if (uidnext == 0 && (!sel.exists_stated || sel.exists > 0))
      return folder_failed(run, path, folder_start);
    Read read = read_flag_windows(run, 1, uidnext, server);
    if (read == Read::stopped) return FolderStep::stop;
    if (read == Read::failed) return folder_failed(run, path, folder_start);
  }

  const std::unordered_set<uint32_t> still_undecided =
      undecided ? decide_undecided_rows(run, path, heads, server.flags, remade)
                : std::unordered_set<uint32_t>{};
  for (const Message& head : heads)
    if (server_copy(head)) local_uids.insert(static_cast<uint32_t>(head.uid));
  Reconciled reconciled = reconcile(run, heads, server, on_their_way);
  // What the server holds under an undecided row's UID is not fetched: it
  // may be the row itself. The folder keeps no watermark meanwhile.
  reconciled.matched.insert(still_undecided.begin(), still_undecided.end());
  reconciled.matched.insert(moving_out.begin(), moving_out.end());
  size_t left = 0;
  std::vector<uint32_t> uids = uids_to_fetch(server, reconciled.matched, left);
  FolderFetch fetched;
  imap_fetch_new_messages(run.store, run.link, path, uids, server.sizes, run.should_stop, fetched,
                          r.messages_added);
  if (fetched.cancelled) r.cancelled = true;
  // What was asked for and not stored is left for the next run, which asks
  // again (the folder keeps no watermark).
  r.messages_remaining += fetched.unfetched;
  r.messages_not_returned += fetched.unfetched - fetched.not_stored;
  r.messages_not_stored += fetched.not_stored;
  if (fetched.not_stored > 0 && r.store_error.empty()) r.store_error = fetched.store_error;
  const bool complete = fetched.unfetched == 0 && left == 0 && !fetched.cancelled &&
                        !fetched.session_lost && placeholders_read;
  r.local_deletions +=
      replace_placeholders(run, path, heads, reconciled.matched, fetched, strays, complete);

  int64_t highest_uid = 0;
  if (server.incremental)
    highest_uid = sel.exists == 0 ? 0 : sel.uidnext - 1;
  else if (!server.flags.empty())
    highest_uid = server.flags.rbegin()->first;

  // Stored even when the fetch broke off: what it did store are server
  // copies, which a later change of UIDVALIDITY must know to remove.
  run.store.set_folder_uidvalidity(account_id, path, sel.uidvalidity, highest_uid);
  if (fetched.session_lost) {
    if (!run.link.session) {
      if (r.error.empty()) r.error = "IMAP session lost during fetch: " + path;
      r.category = "network";
      return FolderStep::stop;
    }
    return folder_failed(run, path, folder_start);
  }

  // A watermark promises that the store holds what the server holds below
  // its UIDNEXT: not after missing or left-over messages, nor after a
  // cancel; and without the folder's UIDNEXT and size a later run could not
  // tell what changed. Where the store lost a copy meanwhile, or kept one
  // the server no longer has, the next run compares the folder in full.
  if (sel.modseq != 0 && sel.uidnext != 0 && sel.exists_stated && fetched.unfetched == 0 &&
      left == 0 && !r.cancelled) {
    if (!reconciled.deletes_failed && stored_as_read(run, path, server, local_uids))
      run.store.set_folder_watermark(account_id, path, sel.uidnext, sel.exists, sel.modseq,
                                     run.link.enabled.condstore, run.link.enabled.qresync);
    else
      run.store.drop_folder_watermark(account_id, path);
  }
  run.store.refresh_folder_counts(account_id, path);
  // The runs that follow fetch the rest.
  r.messages_remaining += static_cast<int32_t>(left);
  ++r.folders_done;
  sync_report_progress(run, path, folder_start);
  return FolderStep::next;
}

}  // namespace orvane
