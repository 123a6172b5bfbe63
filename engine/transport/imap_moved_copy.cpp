#include "transport/imap_moved_copy.h"

#include <algorithm>
#include <cstring>

#include "message/parse_bridge.h"
#include "store/base/body_text.h"
#include "transport/imap_fetch.h"
#include "transport/imap_fetched.h"
#include "transport/sha256.h"

namespace orvane {

namespace {

bool select_folder(mailimap* session, const std::string& path) {
  return mailimap_select(session, path.c_str()) == MAILIMAP_NO_ERROR;
}

// The body and INTERNALDATE of the fetched message uid, when it has a body.
bool take_body(clist* result, uint32_t uid, std::string& raw, std::string* date) {
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    const ImapFetched f = imap_read_fetched(att);
    // An unsolicited answer about another message (a flag another client
    // changed meanwhile) carries none of this one's text.
    if (f.uid != uid || !f.has_body || f.body_length == 0) continue;
    if (date) *date = extract_internaldate(att);
    raw.assign(f.body, f.body_length);
    return true;
  }
  return false;
}

// Whether a row of the store that holds a UID in the destination is a copy
// of the message a sync stored: a server copy with its Message-ID and,
// where it has one, the Subject, From and Date of the message's own row.
// A message sent again under the same Message-ID looks otherwise.
bool stored_copy_of(const Message& holder, const Message& message) {
  return holder.origin == MessageOrigin::server && holder.message_id == message.message_id &&
         (message.message_id.empty() || (holder.subject == message.subject &&
                                         holder.from == message.from &&
                                         holder.date_iso == message.date_iso));
}

// A UID of the destination that may hold the copy a try of a move made,
// and the row of the store that holds it there as a copy of this very
// message, if one does.
struct CopyCandidate {
  uint32_t uid = 0;
  std::string row;
};

// Where in destination (selected) a COPY or MOVE of the message may have
// put its copy, as recorded before it was sent, lowest UID first: from the
// recorded floor on, with the recorded look, and where the store holds a
// row, one that may stand for the message. Below the floor lies what was
// there before, and a server copy of another message holds a UID that is
// not this copy (an import under the same UID steps aside when the row
// takes it). False when the server could not be asked.
bool moved_copy_candidates(mailimap* session, Store& store, const std::string& account_id,
                           const std::string& destination, const Message& message,
                           const MoveSent& sent, std::vector<CopyCandidate>& candidates) {
  candidates.clear();
  std::vector<uint32_t> uids;
  if (!find_uids_by_look(session, sent.look, uids)) return false;
  std::sort(uids.begin(), uids.end());
  for (uint32_t uid : uids) {
    if (uid < sent.uid_floor) continue;
    Message holder;
    const bool held = store.get_message_by_uid(account_id, destination, uid, holder) &&
                      holder.id != message.id;
    const bool copy = held && holder.origin == MessageOrigin::server;
    if (copy && !stored_copy_of(holder, message)) continue;  // another message
    candidates.push_back(CopyCandidate{uid, copy ? holder.id : ""});
  }
  return true;
}

// The copy the server named when it answered the COPY or MOVE, in
// destination (selected): 1 it is there, under the UIDVALIDITY the answer
// named; 0 it is not (another client removed it, or made the folder
// anew); -1 the server could not be asked. The store's server copy under
// that UID, a sync's copy of this very message, goes to copy_row.
int named_copy(mailimap* session, Store& store, const std::string& account_id,
               const std::string& destination, const Message& message, const MoveSent& sent,
               std::string& copy_row) {
  const mailimap_selection_info* info = session->imap_selection_info;
  if (!info || info->sel_uidvalidity != sent.copied_validity) return 0;
  const int present = uid_presence(session, sent.copied_uid);
  Message holder;
  if (present == 1 && store.get_message_by_uid(account_id, destination, sent.copied_uid, holder) &&
      holder.id != message.id && holder.origin == MessageOrigin::server)
    copy_row = holder.id;
  return present;
}

// Whether raw, read as a sync reads it (date: its INTERNALDATE, for a
// message without a Date), is the text the row holds: the headers a row
// keeps and both bodies. A plain body the store derived from the HTML one
// later counts as the same.
bool text_is_rows(const std::string& raw, const std::string& date, const Message& row) {
  Message m;
  parse_eml(raw, m);
  if (m.date_iso.empty()) m.date_iso = date;
  return m.message_id == row.message_id && m.subject == row.subject && m.from == row.from &&
         m.to == row.to && m.cc == row.cc && m.reply_to == row.reply_to &&
         m.date_iso == row.date_iso && m.references == row.references &&
         m.in_reply_to == row.in_reply_to && m.body_html == row.body_html &&
         derive_body_text(m.body_text, m.body_html) ==
             derive_body_text(row.body_text, row.body_html);
}

// The digest of uid's bytes in the selected folder; false when it could
// not be fetched.
bool digest_of(mailimap* session, uint32_t uid, std::string& digest) {
  std::string raw;
  if (!fetch_raw(session, uid, raw)) return false;
  digest = sha256_hex(raw);
  return true;
}

// The name a flag is written by ("\\Seen", "$Label1"), or "" for one that
// is not a flag of the message (\Recent).
std::string flag_name(const mailimap_flag* flag) {
  switch (flag->fl_type) {
    case MAILIMAP_FLAG_ANSWERED: return "\\Answered";
    case MAILIMAP_FLAG_FLAGGED: return "\\Flagged";
    case MAILIMAP_FLAG_DELETED: return "\\Deleted";
    case MAILIMAP_FLAG_SEEN: return "\\Seen";
    case MAILIMAP_FLAG_DRAFT: return "\\Draft";
    case MAILIMAP_FLAG_KEYWORD: return flag->fl_data.fl_keyword;
    case MAILIMAP_FLAG_EXTENSION: return std::string("\\") + flag->fl_data.fl_extension;
    default: return "";
  }
}

// The flag written by name, new.
mailimap_flag* flag_of_name(const std::string& name) {
  if (name == "\\Answered") return mailimap_flag_new_answered();
  if (name == "\\Flagged") return mailimap_flag_new_flagged();
  if (name == "\\Deleted") return mailimap_flag_new_deleted();
  if (name == "\\Seen") return mailimap_flag_new_seen();
  if (name == "\\Draft") return mailimap_flag_new_draft();
  if (name.starts_with("\\")) return mailimap_flag_new_flag_extension(strdup(name.c_str() + 1));
  return mailimap_flag_new_flag_keyword(strdup(name.c_str()));
}

// UID STORE FLAGS.SILENT: uid in the selected folder has exactly flags.
bool set_uid_flags(mailimap* session, uint32_t uid, const std::set<std::string>& flags) {
  mailimap_flag_list* list = mailimap_flag_list_new_empty();
  for (const std::string& name : flags) mailimap_flag_list_add(list, flag_of_name(name));
  mailimap_store_att_flags* store = mailimap_store_att_flags_new_set_flags_silent(list);
  mailimap_set* set = mailimap_set_new_single(uid);
  const int r = mailimap_uid_store(session, set, store);
  mailimap_set_free(set);
  mailimap_store_att_flags_free(store);
  return r == MAILIMAP_NO_ERROR;
}

}  // namespace

bool fetch_raw(mailimap* session, uint32_t uid, std::string& raw, std::string* date) {
  mailimap_set* set = mailimap_set_new_single(uid);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_internaldate());
  mailimap_fetch_type_new_fetch_att_list_add(
      type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
  clist* result = nullptr;
  bool got = false;
  if (mailimap_uid_fetch(session, set, type, &result) == MAILIMAP_NO_ERROR) {
    got = take_body(result, uid, raw, date);
    mailimap_fetch_list_free(result);
  }
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  return got;
}

int holds_rows_text(mailimap* session, uint32_t uid, const Message& row) {
  std::string raw, date;
  if (!fetch_raw(session, uid, raw, &date)) return uid_presence(session, uid) == 0 ? 0 : -1;
  return text_is_rows(raw, date, row) ? 1 : 0;
}

MovedCopy find_moved_copy(mailimap* session, Store& store, const std::string& account_id,
                          const std::string& destination, const Message& message,
                          const MoveSent& sent, MovePlace& at) {
  if (sent.copied_uid != 0) {
    std::string copy_row;
    const int named = named_copy(session, store, account_id, destination, message, sent, copy_row);
    if (named < 0) return MovedCopy::unknown;
    if (named == 1) {
      at.dest_uid = sent.copied_uid;
      at.dest_copy_row = copy_row;
      return MovedCopy::proven;
    }
  }
  std::vector<CopyCandidate> candidates;
  if (!moved_copy_candidates(session, store, account_id, destination, message, sent, candidates))
    return MovedCopy::unknown;
  // Look-alikes cannot be told apart by their text: a later one landed
  // above this one, and the moves of earlier ones each took a UID of their
  // own below.
  for (const CopyCandidate& candidate : candidates) {
    const int same = holds_rows_text(session, candidate.uid, message);
    if (same < 0) return MovedCopy::unknown;
    if (same == 1) {
      at.dest_uid = candidate.uid;
      at.dest_copy_row = candidate.row;
      return MovedCopy::proven;
    }
  }
  return candidates.empty() ? MovedCopy::none : MovedCopy::alike;
}

bool find_earlier_copy(mailimap* session, Store& store, const std::string& account_id,
                       const Message& message, uint32_t uid, const std::string& destination,
                       const MoveSent& sent, MovePlace& at) {
  if (!select_folder(session, destination)) return false;
  if (sent.copied_uid != 0) {
    // The copy the server named is this message's; where it is gone, the
    // message is copied again.
    std::string copy_row;
    const int named = named_copy(session, store, account_id, destination, message, sent, copy_row);
    if (named < 0) return false;
    if (named == 1) {
      at.dest_uid = sent.copied_uid;
      at.dest_copy_row = copy_row;
    }
    return select_folder(session, message.folder_path);
  }
  std::vector<CopyCandidate> candidates;
  std::vector<std::string> digests;
  if (!moved_copy_candidates(session, store, account_id, destination, message, sent, candidates))
    return false;
  for (const CopyCandidate& candidate : candidates) {
    std::string digest;
    if (!digest_of(session, candidate.uid, digest)) return false;
    digests.push_back(digest);
  }
  if (!select_folder(session, message.folder_path)) return false;
  const size_t others =
      sent.twins + std::max(sent.elsewhere, look_alikes_elsewhere(store, account_id, message,
                                                                  destination, sent.uid_floor));
  if (candidates.size() <= others) return true;
  std::string own;
  if (!digest_of(session, uid, own)) return false;
  if (static_cast<size_t>(std::count(digests.begin(), digests.end(), own)) <= others) return true;
  const size_t first = std::find(digests.begin(), digests.end(), own) - digests.begin();
  at.dest_uid = candidates[first].uid;
  at.dest_copy_row = candidates[first].row;
  return true;
}

bool count_twins(mailimap* session, uint32_t uid, const MessageLook& look, size_t& twins) {
  twins = 0;
  std::vector<uint32_t> alike;
  if (!find_uids_by_look(session, look, alike)) return false;
  alike.erase(std::remove(alike.begin(), alike.end(), uid), alike.end());
  if (alike.empty()) return true;
  std::string own, other;
  if (!digest_of(session, uid, own)) return false;
  for (uint32_t u : alike) {
    if (!digest_of(session, u, other)) return false;
    twins += other == own ? 1 : 0;
  }
  return true;
}

size_t look_alikes_elsewhere(Store& store, const std::string& account_id, const Message& message,
                             const std::string& destination, uint32_t floor) {
  if (message.message_id.empty()) return 0;
  size_t n = 0;
  for (const Message& m : store.list_messages_by_header_id(account_id, message.message_id)) {
    const bool stands_for_server =
        m.origin == MessageOrigin::server || m.origin == MessageOrigin::moved;
    const bool maybe_its_copy = m.folder_path == destination && m.uid >= 1 && m.uid >= floor;
    if (m.id != message.id && stands_for_server && m.folder_path != message.folder_path &&
        !maybe_its_copy && m.subject == message.subject && m.from == message.from &&
        m.date_iso == message.date_iso && m.body_text == message.body_text &&
        m.body_html == message.body_html)
      ++n;
  }
  return n;
}

bool uid_flags(mailimap* session, uint32_t uid, std::set<std::string>& flags) {
  flags.clear();
  mailimap_set* set = mailimap_set_new_single(uid);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
  clist* result = nullptr;
  const int r = mailimap_uid_fetch(session, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (r != MAILIMAP_NO_ERROR) return false;
  bool found = false;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    if (imap_read_fetched(att).uid != uid) continue;
    found = true;  // a message without flags answers an empty list
    for (clistiter* i = clist_begin(att->att_list); i; i = clist_next(i)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i));
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_DYNAMIC || !item->att_data.att_dyn->att_list)
        continue;
      for (clistiter* f = clist_begin(item->att_data.att_dyn->att_list); f; f = clist_next(f)) {
        auto* flag = static_cast<mailimap_flag_fetch*>(clist_content(f));
        if (flag->fl_type != MAILIMAP_FLAG_FETCH_OTHER || !flag->fl_flag) continue;
        if (std::string name = flag_name(flag->fl_flag); !name.empty()) flags.insert(name);
      }
    }
  }
  mailimap_fetch_list_free(result);
  return found;
}

bool unmark_deleted(mailimap* session, const std::set<std::string>& flags, uint32_t uid) {
  return !flags.count("\\Deleted") ||
         imap_uid_store_flag(session, uid, mailimap_flag_new_deleted(), false);
}

bool carry_flags(mailimap* session, uint32_t uid, const std::string& source,
                 const std::string& destination, uint32_t copy_uid,
                 const std::optional<std::set<std::string>>& at_copy) {
  std::set<std::string> now, copy;
  if (!uid_flags(session, uid, now) || !select_folder(session, destination) ||
      !uid_flags(session, copy_uid, copy))
    return false;
  std::set<std::string> wanted = at_copy ? copy : now;
  if (at_copy) {
    std::set<std::string> either = now;
    either.insert(at_copy->begin(), at_copy->end());
    for (const std::string& flag : either) {
      if (now.count(flag) == at_copy->count(flag)) continue;
      if (now.count(flag))
        wanted.insert(flag);
      else
        wanted.erase(flag);
    }
  }
  wanted.erase("\\Deleted");
  return (wanted == copy || set_uid_flags(session, copy_uid, wanted)) &&
         select_folder(session, source);
}

}  // namespace orvane
