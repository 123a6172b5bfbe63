#include "transport/imap_fetch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "message/attachment_files.h"
#include "message/parse_bridge.h"
#include "store/base/clock.h"
#include "store/base/run_spread.h"
#include "transport/imap_batch_prefetch.h"
#include "transport/imap_fetched.h"

namespace orvane {

namespace {

bool stop_asked(const std::function<bool()>& should_stop) { return should_stop && should_stop(); }

// The parsed message of one fetch response, ready to store.
Message message_of(const ImapFetched& f, const mailimap_msg_att* att, const std::string& account_id,
                   const std::string& path) {
  Message m;
  if (f.body_length > 0) parse_eml(std::string(f.body, f.body_length), m);
  m.account_id = account_id;
  m.folder_path = path;
  m.uid = f.uid;
  m.seen = f.flags.seen;
  m.flagged = f.flags.flagged;
  m.answered = f.flags.answered;
  m.deleted = f.flags.deleted;
  m.draft = f.flags.draft;
  if (m.date_iso.empty()) m.date_iso = extract_internaldate(att);
  if (m.date_iso.empty()) m.date_iso = now_iso();
  return m;
}

// What the placeholder comparison reads of a stored message; its bodies and
// attachment bytes are not kept for the rest of the folder.
Message candidate_of(Message m) {
  m.body_text.clear();
  m.body_html.clear();
  m.attachments.clear();
  return m;
}

// One message of a fetch response, not yet parsed.
struct Arrival {
  ImapFetched fetched;
  const mailimap_msg_att* att;
};

// Parsing is most of the CPU time of a first sync, and messages parse
// independently, so a batch is parsed on several cores while the store,
// which serialises its writers anyway, takes the results in order.
constexpr unsigned kParseThreads = 4;

// The parsed message of each arrival, in order; none for one whose parse
// failed (said on standard error).
std::vector<std::optional<Message>> parse_arrivals(const std::vector<Arrival>& arrivals,
                                                   const std::string& account_id,
                                                   const std::string& path) {
  std::vector<std::optional<Message>> out(arrivals.size());
  const size_t threads =
      std::min<size_t>(kParseThreads, std::max(1u, std::thread::hardware_concurrency()));
  run_spread(arrivals.size(), threads, [&](size_t i) {
    try {
      out[i] = message_of(arrivals[i].fetched, arrivals[i].att, account_id, path);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "orvane: fetched message UID %u of %s: %s\n", arrivals[i].fetched.uid,
                   path.c_str(), e.what());
    }
  });
  return out;
}

// Stores what the answer to a FETCH brought; false when the fetch failed.
bool store_answer(Store& store, const std::string& path, FetchAnswer answer,
                  std::unordered_set<uint32_t>& fetched, FolderFetch& folder,
                  int32_t& messages_added) {
  imap_store_parsed(store, answer.parsed, path, fetched, folder, messages_added);
  return answer.rc == MAILIMAP_NO_ERROR;
}

// The most UIDs batch n of a folder may hold. The store takes nothing of a
// batch before its whole answer is fetched and parsed, so the first batches
// are small and the store begins soon after the folder is opened; the
// following ones double up to the limit while it works.
size_t batch_uid_cap(size_t n) {
  return n >= 8 ? kFetchBatchMaxUids : std::min(kFetchBatchMaxUids, kFetchBatchFirstUids << n);
}

}  // namespace

std::vector<FetchBatch> plan_fetch_batches(const std::vector<uint32_t>& uids,
                                           const DeclaredSizes& sizes) {
  std::vector<FetchBatch> batches;
  FetchBatch current;
  size_t cap = batch_uid_cap(0);
  for (uint32_t uid : uids) {
    auto found = sizes.find(uid);
    uint64_t size = found == sizes.end() ? 0 : found->second;
    if (!current.uids.empty() &&
        (current.uids.size() >= cap || current.total_size + size > kFetchBatchMaxBytes)) {
      batches.push_back(std::move(current));
      current = FetchBatch{};
      cap = batch_uid_cap(batches.size());
    }
    current.uids.push_back(uid);
    current.total_size += size;
  }
  if (!current.uids.empty()) batches.push_back(std::move(current));
  return batches;
}

mailimap_set* imap_uid_set(const std::vector<uint32_t>& uids) {
  mailimap_set* set = mailimap_set_new_empty();
  for (size_t i = 0; i < uids.size();) {
    size_t last = i;
    while (last + 1 < uids.size() && uids[last] != UINT32_MAX && uids[last + 1] == uids[last] + 1)
      ++last;
    if (last == i)
      mailimap_set_add_single(set, uids[i]);
    else
      mailimap_set_add_interval(set, uids[i], uids[last]);
    i = last + 1;
  }
  return set;
}

int imap_fetch_uids(mailimap* session, const std::vector<uint32_t>& uids, clist** result) {
  *result = nullptr;
  mailimap_fetch_type* items = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(items, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(items, mailimap_fetch_att_new_flags());
  mailimap_fetch_type_new_fetch_att_list_add(items, mailimap_fetch_att_new_internaldate());
  // PEEK: fetching must not set \Seen on the server.
  mailimap_fetch_type_new_fetch_att_list_add(
      items, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
  mailimap_set* set = imap_uid_set(uids);
  int rc = mailimap_uid_fetch(session, set, items, result);
  mailimap_set_free(set);
  mailimap_fetch_type_free(items);
  // A failed fetch leaves *result pointing at a list the mail library has
  // freed already.
  if (rc != MAILIMAP_NO_ERROR) *result = nullptr;
  return rc;
}

ParsedFetch imap_parse_fetched(clist* result, const std::string& account_id,
                               const std::string& path,
                               const std::unordered_set<uint32_t>& requested,
                               const std::unordered_set<uint32_t>& fetched) {
  std::vector<Arrival> arrivals;
  ParsedFetch out;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    ImapFetched f = imap_read_fetched(att);
    // Responses the server sent on its own (flag changes of other messages,
    // or of this one before its body) are not this fetch's messages.
    if (f.uid == 0 || !f.has_body || !requested.count(f.uid) || fetched.count(f.uid) ||
        std::find(out.uids.begin(), out.uids.end(), f.uid) != out.uids.end())
      continue;
    arrivals.push_back({f, att});
    out.uids.push_back(f.uid);
  }
  out.messages = parse_arrivals(arrivals, account_id, path);
  // The attachment files reach the disk here, on the fetching side, while
  // an earlier batch is stored; storing only renames them into place.
  for (size_t i = 0; i < out.messages.size(); ++i)
    if (out.messages[i]) out.attachments.add(i, account_id, "", out.messages[i]->attachments);
  out.attachments.flush();
  return out;
}

void imap_store_parsed(Store& store, ParsedFetch& parsed, const std::string& path,
                       std::unordered_set<uint32_t>& fetched, FolderFetch& folder,
                       int32_t& messages_added) {
  if (parsed.uids.empty()) return;
  // One transaction for the batch: one commit instead of one per message.
  // When it fails nothing of the batch is kept, and it counts as not fetched.
  // The server keeps what it handed over, and the folder's watermark is
  // only written after its last batch, so a batch undone by a power cut is
  // fetched again by the next sync.
  std::string why;
  const bool in_transaction = store.begin_transaction(Store::Durability::refetchable, &why);
  // Each message's row is written first, its attachment files are renamed
  // into place under its id, and the attachment rows with their paths come
  // last, all before the commit.
  std::vector<Message> stored;
  std::vector<uint32_t> uids;
  stored.reserve(parsed.uids.size());
  uids.reserve(parsed.uids.size());
  for (size_t i = 0; i < parsed.uids.size(); ++i) {
    const uint32_t uid = parsed.uids[i];
    std::optional<Message>& m = parsed.messages[i];
    // A message that could not be stored stays out of fetched: it counts as
    // not fetched, so the folder keeps no watermark and the next sync asks
    // for it again.
    if (m && store.upsert_message(*m, &m->id)) {
      parsed.attachments.place(i, m->account_id, m->id, m->attachments);
      stored.push_back(std::move(*m));
      uids.push_back(uid);
      continue;
    }
    std::fprintf(stderr, "orvane: fetched message UID %u of %s could not be stored\n", uid,
                 path.c_str());
    folder.refused.insert(uid);
    if (!in_transaction) folder.store_error = why;
  }
  for (const Message& m : stored) store.replace_attachments(m.id, m.attachments);
  if (in_transaction && !store.commit_transaction()) {
    std::fprintf(stderr, "orvane: storing fetched messages of %s failed; fetched again later\n",
                 path.c_str());
    folder.refused.insert(uids.begin(), uids.end());
    return;
  }
  for (size_t i = 0; i < stored.size(); ++i) {
    folder.stored.push_back(candidate_of(std::move(stored[i])));
    fetched.insert(uids[i]);
    folder.refused.erase(uids[i]);
    ++messages_added;
  }
}

void imap_store_fetched(Store& store, clist* result, const std::string& account_id,
                        const std::string& path, const std::unordered_set<uint32_t>& requested,
                        std::unordered_set<uint32_t>& fetched, FolderFetch& folder,
                        int32_t& messages_added) {
  ParsedFetch parsed = imap_parse_fetched(result, account_id, path, requested, fetched);
  imap_store_parsed(store, parsed, path, fetched, folder, messages_added);
}

bool imap_reconnect(ImapSyncLink& link, const std::string& path) {
  if (link.session) imap_close_session(link.session);
  link.session = nullptr;
  std::string err;
  mailimap* session = nullptr;
  if (imap_open_session(link.account, session, err) != ImapOpen::opened) return false;
  maybe_send_imap_id(session, link.account);
  std::string category;
  if (!imap_login_any(session, link.account, link.secret, link.oauth, err, category)) {
    imap_close_session(session);
    return false;
  }
  link.session = session;
  link.enabled = enable_condstore_qresync(session);
  return imap_check_arg(path, "folder name", err) &&
         mailimap_select(session, path.c_str()) == MAILIMAP_NO_ERROR;
}

void imap_fetch_new_messages(Store& store, ImapSyncLink& link, const std::string& path,
                             const std::vector<uint32_t>& uids, const DeclaredSizes& sizes,
                             const std::function<bool()>& should_stop, FolderFetch& folder,
                             int32_t& messages_added) {
  const std::vector<FetchBatch> batches = plan_fetch_batches(uids, sizes);
  folder.stored.reserve(folder.stored.size() + uids.size());
  std::optional<BatchPrefetch> ahead;
  for (size_t i = 0; i < batches.size(); ++i) {
    const std::vector<uint32_t>& batch = batches[i].uids;
    if (stop_asked(should_stop)) {
      folder.cancelled = true;
      return;
    }
    if (!ahead) ahead.emplace(link.session, batches, i, link.account.id, path, should_stop);
    FetchAnswer answer = ahead->take();
    std::unordered_set<uint32_t> fetched;
    bool ok = store_answer(store, path, std::move(answer), fetched, folder, messages_added);
    const bool complete = fetched.size() >= batch.size();
    // A failed FETCH and a batch short of messages are recovered on the
    // session, so nothing else may be under way on it then; the batches
    // after it are fetched anew.
    if (!ok || !complete) ahead.reset();
    if (complete) continue;
    if (!ok && !imap_reconnect(link, path)) {
      folder.session_lost = true;
      return;
    }
    for (uint32_t uid : batch) {
      if (fetched.count(uid)) continue;
      if (stop_asked(should_stop)) {
        folder.cancelled = true;
        return;
      }
      ok = store_answer(store, path, fetch_answer(link.session, {uid}, link.account.id, path),
                        fetched, folder, messages_added);
      if (!fetched.count(uid)) {
        ++folder.unfetched;
        if (folder.refused.count(uid)) ++folder.not_stored;
      }
      if (!ok && !imap_reconnect(link, path)) {
        folder.session_lost = true;
        return;
      }
    }
  }
}

std::string extract_internaldate(const mailimap_msg_att* att) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!att || !att->att_list) return "";
  for (clistiter* it = clist_begin(att->att_list); it; it = clist_next(it)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
    if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) continue;
    const mailimap_msg_att_static* st = item->att_data.att_static;
    if (st->att_type != MAILIMAP_MSG_ATT_INTERNALDATE) continue;
    const mailimap_date_time* dt = st->att_data.att_internal_date;
    if (!dt || dt->dt_year <= 0 || dt->dt_day <= 0) return "";
    const char* month =
        dt->dt_month >= 1 && dt->dt_month <= 12 ? kMonths[dt->dt_month - 1] : kMonths[0];
    // The zone is the "+HHMM" field read as a signed number.
    int zone = std::abs(dt->dt_zone);
    char text[64];
    std::snprintf(text, sizeof(text), "%d %s %d %02d:%02d:%02d %c%02d%02d", dt->dt_day, month,
                  dt->dt_year, dt->dt_hour, dt->dt_min, dt->dt_sec, dt->dt_zone < 0 ? '-' : '+',
                  zone / 100, zone % 100);
    return text;
  }
  return "";
}

bool sync_progress_mark_slow(bool already_slow, int64_t sync_start, int64_t folder_start,
                             int64_t now) {
  return already_slow || (folder_start > 0 && now - folder_start > 120) ||
         (sync_start > 0 && now - sync_start > 600);
}

json sync_progress_json(const SyncProgress& progress, int64_t now) {
  return json{{"added", progress.messages_added},
              {"folder", progress.folder},
              {"folder_index", progress.folder_index},
              {"folder_started_at", progress.folder_start},
              {"folders_total", progress.folders_total},
              {"progress_updated_at", now},
              {"remaining", progress.messages_remaining},
              {"slow", progress.slow}};
}

}  // namespace orvane
