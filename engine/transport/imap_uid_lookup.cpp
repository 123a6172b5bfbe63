// Finding a stored message again on the server, and removing a UID with
// proof that it is gone.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "message/parse_bridge.h"
#include "transport/imap_fetch.h"
#include "transport/imap_fetched.h"
#include "transport/imap_moved_copy.h"
#include "transport/imap_ops.h"
#include "transport/imap_session.h"

namespace orvane {

namespace {

// What one UID FETCH answered about one message.
struct FetchedUid {
  uint32_t uid = 0;
  std::string message_id;  // of the ENVELOPE, when asked for and present
  bool has_message_id = false;
  bool has_envelope = false;
  MessageLook look;  // when asked for
};

// What a UID FETCH asks besides the UID.
enum class Ask { uid, envelope, look };

// UID FETCH of the set with UID, and ENVELOPE (and for the look the size
// and INTERNALDATE) when asked. Only answers that carry a UID of the set,
// and the ENVELOPE where it was asked, count: the server may add
// unsolicited FETCH answers about other messages, or about one of the set
// (a flag another client changed meanwhile), which would read as a message
// without a Message-ID.
bool fetch_uids(mailimap* session, const std::vector<uint32_t>& uids, Ask ask,
                std::vector<FetchedUid>& out) {
  out.clear();
  mailimap_set* set = mailimap_set_new_empty();
  for (uint32_t uid : uids) mailimap_set_add_single(set, uid);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  if (ask != Ask::uid)
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_envelope());
  if (ask == Ask::look) {
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
    mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_internaldate());
  }
  clist* result = nullptr;
  int r = mailimap_uid_fetch(session, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (r != MAILIMAP_NO_ERROR) return false;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    FetchedUid f;
    for (clistiter* i = clist_begin(att->att_list); i; i = clist_next(i)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i));
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
      const mailimap_msg_att_static* s = item->att_data.att_static;
      if (s->att_type == MAILIMAP_MSG_ATT_UID) f.uid = s->att_data.att_uid;
      if (s->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) f.look.size = s->att_data.att_rfc822_size;
      const mailimap_envelope* env =
          s->att_type == MAILIMAP_MSG_ATT_ENVELOPE ? s->att_data.att_env : nullptr;
      if (env) f.has_envelope = true;
      if (env && env->env_message_id) {
        f.message_id = env->env_message_id;
        f.has_message_id = true;
      }
      if (env && env->env_subject) f.look.subject = env->env_subject;
    }
    if (ask == Ask::look) {
      f.look.internaldate = extract_internaldate(att);
      f.look.message_id = f.message_id;
    }
    if (std::find(uids.begin(), uids.end(), f.uid) != uids.end() &&
        (ask == Ask::uid || f.has_envelope))
      out.push_back(f);
  }
  mailimap_fetch_list_free(result);
  return true;
}

bool fits_imap_uid(int64_t uid) { return uid >= 1 && uid <= UINT32_MAX; }

// Every UID of the selected folder whose Message-ID is exactly message_id,
// ascending: 1 when there is one, 0 when none, -1 when the server could
// not be asked.
int uids_by_message_id(mailimap* session, const std::string& message_id,
                       std::vector<uint32_t>& uids) {
  uids.clear();
  if (message_id.empty()) return 0;
  std::string unsafe;
  if (!imap_check_arg(message_id, "the Message-ID", unsafe)) return -1;
  mailimap_search_key* key =
      mailimap_search_key_new_header(strdup("Message-ID"), strdup(message_id.c_str()));
  clist* result = nullptr;
  int r = mailimap_uid_search(session, nullptr, key, &result);
  mailimap_search_key_free(key);
  if (r != MAILIMAP_NO_ERROR) return -1;
  std::vector<uint32_t> candidates;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    uint32_t u = *static_cast<uint32_t*>(clist_content(it));
    if (u != 0) candidates.push_back(u);
  }
  mailimap_search_result_free(result);
  if (candidates.empty()) return 0;
  // HEADER searches match substrings, without regard to case: a bare
  // Message-ID would also match longer ones. Only an exact envelope match
  // is this message.
  std::vector<FetchedUid> fetched;
  if (!fetch_uids(session, candidates, Ask::envelope, fetched)) return -1;
  for (const FetchedUid& f : fetched)
    if (f.has_message_id && f.message_id == message_id) uids.push_back(f.uid);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids.empty() ? 0 : 1;
}

// Whether the stored message tells what it looks like, so that a server
// message found by its Message-ID can be told from another one sharing it.
// A row of a server message always has its date; the engine's own copy of
// a message it sent carries a Message-ID the engine made for that message
// alone, and is not compared.
bool described(const Message& m) {
  return !m.date_iso.empty() && m.origin != MessageOrigin::sent &&
         m.origin != MessageOrigin::sent_by_provider;
}

}  // namespace

bool looks_as_stored(mailimap* session, const std::vector<uint32_t>& uids, const Message& stored,
                     std::vector<bool>& same) {
  same.assign(uids.size(), false);
  mailimap_set* set = mailimap_set_new_empty();
  for (uint32_t uid : uids) mailimap_set_add_single(set, uid);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_internaldate());
  mailimap_fetch_type_new_fetch_att_list_add(
      type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()));
  clist* result = nullptr;
  const int r = mailimap_uid_fetch(session, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (r != MAILIMAP_NO_ERROR) return false;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    const auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    const ImapFetched f = imap_read_fetched(att);
    const auto at = std::find(uids.begin(), uids.end(), f.uid);
    if (at == uids.end() || !f.has_body) continue;
    Message seen;
    parse_eml(std::string(f.body, f.body_length), seen);
    if (seen.date_iso.empty()) seen.date_iso = extract_internaldate(att);
    same[at - uids.begin()] = seen.subject == stored.subject && seen.from == stored.from &&
                              seen.date_iso == stored.date_iso;
  }
  mailimap_fetch_list_free(result);
  return true;
}

namespace {

// The smallest UID of the selected folder that holds this very message,
// found by its Message-ID: where the stored message is described, only a
// server message that looks as stored is it. A message sent again under
// the same Message-ID (a corrected version) is another message. A row a
// move brought here and no answer of the server has placed yet stands for
// a copy nothing has proven: only one with the row's very text is it,
// never a look-alike another client filed under its Message-ID and look.
int find_same_message(mailimap* session, const Message& message, uint32_t& uid) {
  uid = 0;
  std::vector<uint32_t> candidates;
  const int found = uids_by_message_id(session, message.message_id, candidates);
  if (found != 1) return found;
  if (message.origin == MessageOrigin::moved) {
    for (uint32_t candidate : candidates) {
      const int same = holds_rows_text(session, candidate, message);
      if (same < 0) return -1;
      if (same == 1) {
        uid = candidate;
        return 1;
      }
    }
    return 0;
  }
  std::vector<bool> same(candidates.size(), true);
  if (described(message) && !looks_as_stored(session, candidates, message, same)) return -1;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (same[i]) {
      uid = candidates[i];
      return 1;
    }
  return 0;
}

}  // namespace

bool uid_current(mailimap* session, const Message& message) {
  const mailimap_selection_info* info = session->imap_selection_info;
  return fits_imap_uid(message.uid) && message.uidvalidity != 0 && info &&
         info->sel_uidvalidity == message.uidvalidity;
}

bool message_ids_of_uids(mailimap* session, const std::vector<uint32_t>& uids,
                         std::map<uint32_t, std::string>& out) {
  out.clear();
  constexpr size_t kWindow = 1000;  // UIDs asked in one command
  std::vector<FetchedUid> fetched;
  for (size_t from = 0; from < uids.size(); from += kWindow) {
    const std::vector<uint32_t> window(
        uids.begin() + static_cast<std::ptrdiff_t>(from),
        uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), from + kWindow)));
    if (!fetch_uids(session, window, Ask::envelope, fetched)) return false;
    for (const FetchedUid& f : fetched) out[f.uid] = f.message_id;
  }
  return true;
}

std::vector<int> rows_under_their_uids(mailimap* session, const std::vector<const Message*>& rows) {
  std::vector<int> answers(rows.size(), -1);
  std::vector<uint32_t> uids;
  for (const Message* row : rows)
    if (fits_imap_uid(row->uid)) uids.push_back(static_cast<uint32_t>(row->uid));
  std::map<uint32_t, std::string> server_ids;
  if (uids.empty() || !message_ids_of_uids(session, uids, server_ids)) return answers;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Message& row = *rows[i];
    if (!fits_imap_uid(row.uid)) continue;
    const uint32_t uid = static_cast<uint32_t>(row.uid);
    const auto found = server_ids.find(uid);
    if (found == server_ids.end()) continue;
    if (!row.message_id.empty() || !found->second.empty()) {
      answers[i] = row.message_id == found->second ? 1 : 0;
      continue;
    }
    std::vector<bool> same;
    if (looks_as_stored(session, {uid}, row, same)) answers[i] = same.front() ? 1 : 0;
  }
  return answers;
}

bool uid_outdated(mailimap* session, const Message& message) {
  const mailimap_selection_info* info = session->imap_selection_info;
  return message.uidvalidity != 0 && info && info->sel_uidvalidity != 0 &&
         info->sel_uidvalidity != message.uidvalidity;
}

bool imap_uid_store_flag(mailimap* session, uint32_t uid, mailimap_flag* flag, bool add) {
  return imap_uid_store_flag_set(session, {uid}, flag, add);
}

bool imap_uid_store_flag_set(mailimap* session, const std::vector<uint32_t>& uids,
                             mailimap_flag* flag, bool add) {
  mailimap_flag_list* flags = mailimap_flag_list_new_empty();
  mailimap_flag_list_add(flags, flag);
  mailimap_store_att_flags* store = add ? mailimap_store_att_flags_new_add_flags_silent(flags)
                                        : mailimap_store_att_flags_new_remove_flags_silent(flags);
  mailimap_set* set = mailimap_set_new_empty();
  for (uint32_t uid : uids) mailimap_set_add_single(set, uid);
  int r = mailimap_uid_store(session, set, store);
  mailimap_set_free(set);
  mailimap_store_att_flags_free(store);
  return r == MAILIMAP_NO_ERROR;
}

int uid_presence(mailimap* session, uint32_t uid) {
  std::vector<FetchedUid> found;
  if (!fetch_uids(session, {uid}, Ask::uid, found)) return -1;
  return found.empty() ? 0 : 1;
}

int find_uid_by_message_id(mailimap* session, const std::string& message_id, uint32_t& uid) {
  std::vector<uint32_t> uids;
  const int found = uids_by_message_id(session, message_id, uids);
  uid = found == 1 ? uids.front() : 0;
  return found;
}

int look_of_uid(mailimap* session, uint32_t uid, MessageLook& look) {
  std::vector<FetchedUid> found;
  if (!fetch_uids(session, {uid}, Ask::look, found)) return -1;
  if (found.empty()) return 0;
  look = found.front().look;
  // A look without its date would match too much.
  return look.internaldate.empty() ? -1 : 1;
}

bool find_uids_by_look(mailimap* session, const MessageLook& look, std::vector<uint32_t>& uids) {
  uids.clear();
  // The exact size narrows the search; the date and Subject are compared on
  // what the server answers.
  mailimap_search_key* key = mailimap_search_key_new_smaller(look.size + 1);
  if (look.size > 0) {
    clist* both = clist_new();
    clist_append(both, key);
    clist_append(both, mailimap_search_key_new_larger(look.size - 1));
    key = mailimap_search_key_new_multiple(both);
  }
  clist* result = nullptr;
  const int r = mailimap_uid_search(session, nullptr, key, &result);
  mailimap_search_key_free(key);
  if (r != MAILIMAP_NO_ERROR) return false;
  std::vector<uint32_t> sized;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it))
    if (uint32_t u = *static_cast<uint32_t*>(clist_content(it)); u != 0) sized.push_back(u);
  mailimap_search_result_free(result);
  if (sized.empty()) return true;
  std::vector<FetchedUid> fetched;
  if (!fetch_uids(session, sized, Ask::look, fetched)) return false;
  for (const FetchedUid& f : fetched)
    if (f.look == look) uids.push_back(f.uid);
  return true;
}

int resolve_live_uid(mailimap* session, const Message& message, uint32_t& uid) {
  std::vector<uint32_t> uids;
  const int found = resolve_live_uids(session, {&message}, uids).front();
  uid = uids.front();
  return found;
}

std::vector<int> resolve_live_uids(mailimap* session, const std::vector<const Message*>& messages,
                                   std::vector<uint32_t>& uids) {
  uids.assign(messages.size(), 0);
  std::vector<int> answers(messages.size(), 0);
  // One FETCH of every stored UID, with the envelope: the UID may have been
  // given to another message since it was stored.
  // A UID given under another UIDVALIDITY names nothing in the folder as it
  // is now: such a message is found by its Message-ID alone.
  auto usable = [session](const Message& m) {
    return fits_imap_uid(m.uid) && !uid_outdated(session, m);
  };
  std::vector<uint32_t> stored;
  for (const Message* m : messages)
    if (usable(*m)) stored.push_back(static_cast<uint32_t>(m->uid));
  std::vector<FetchedUid> fetched;
  const bool asked = stored.empty() || fetch_uids(session, stored, Ask::envelope, fetched);
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = *messages[i];
    if (usable(m)) {
      if (!asked) {
        answers[i] = -1;
        continue;
      }
      const auto at = std::find_if(fetched.begin(), fetched.end(), [&](const FetchedUid& f) {
        return f.uid == static_cast<uint32_t>(m.uid);
      });
      if (at != fetched.end()) {
        if (m.message_id.empty() || (at->has_message_id && at->message_id == m.message_id)) {
          uids[i] = at->uid;
          answers[i] = 1;
          continue;
        }
        if (!at->has_message_id) {
          answers[i] = -1;
          continue;
        }
      } else if (uid_current(session, m)) {
        // Gone from the folder: any other message there is another one,
        // whatever its Message-ID.
        continue;
      }
    }
    answers[i] = m.message_id.empty() ? 0 : find_same_message(session, m, uids[i]);
  }
  return answers;
}

bool expunge_uid_verified(mailimap* session, uint32_t uid, bool uidplus, std::string& err) {
  if (!imap_uid_store_flag(session, uid, mailimap_flag_new_deleted(), true)) {
    err = "UID STORE \\Deleted failed";
    return false;
  }
  // A plain EXPUNGE also removes what another client marked \Deleted and
  // meant to keep until it expunged itself.
  int r = MAILIMAP_NO_ERROR;
  if (uidplus) {
    mailimap_set* set = mailimap_set_new_single(uid);
    r = mailimap_uid_expunge(session, set);
    mailimap_set_free(set);
  } else {
    r = mailimap_expunge(session);
  }
  if (r != MAILIMAP_NO_ERROR) {
    err = "EXPUNGE failed";
    return false;
  }
  if (uid_presence(session, uid) != 0) {
    err = "message still present after EXPUNGE";
    return false;
  }
  return true;
}

}  // namespace orvane
