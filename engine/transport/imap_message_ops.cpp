// Operations on one message on the server: raw fetch, flags, move,
// permanent delete, and the append of a new message.

#include <algorithm>
#include <map>
#include <set>

#include "transport/imap_fetch.h"
#include "transport/imap_ops.h"
#include "transport/imap_session.h"
#include "transport/provider_profiles.h"
#include "transport/sha256.h"

namespace orvane {

namespace {

bool select_folder(mailimap* session, const std::string& path) {
  return mailimap_select(session, path.c_str()) == MAILIMAP_NO_ERROR;
}

// Every value of the message that may reach a command is checked before the
// session is opened, so nothing at all is sent for an unsafe one.
bool message_args_safe(const Message& message, std::string& err) {
  return imap_check_arg(message.folder_path, "the folder name", err) &&
         imap_check_arg(message.message_id, "the Message-ID", err);
}

// The body and INTERNALDATE of the first fetched message that has a body.
bool take_body(clist* result, std::string& raw, std::string* date) {
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    for (clistiter* i = clist_begin(att->att_list); i; i = clist_next(i)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i));
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
      const mailimap_msg_att_static* s = item->att_data.att_static;
      if (s->att_type != MAILIMAP_MSG_ATT_BODY_SECTION || !s->att_data.att_body_section ||
          !s->att_data.att_body_section->sec_body_part)
        continue;
      if (date) *date = extract_internaldate(att);
      raw.assign(s->att_data.att_body_section->sec_body_part,
                 s->att_data.att_body_section->sec_length);
      if (!raw.empty()) return true;
    }
  }
  return false;
}

// The whole text (BODY.PEEK[]) of the UID in the selected folder, and its
// INTERNALDATE into date when given; false when it could not be fetched.
bool fetch_raw(mailimap* session, uint32_t uid, std::string& raw, std::string* date = nullptr) {
  mailimap_set* set = mailimap_set_new_single(uid);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_internaldate());
  mailimap_fetch_type_new_fetch_att_list_add(
      type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
  clist* result = nullptr;
  bool got = false;
  if (mailimap_uid_fetch(session, set, type, &result) == MAILIMAP_NO_ERROR) {
    got = take_body(result, raw, date);
    mailimap_fetch_list_free(result);
  }
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  return got;
}

}  // namespace

bool imap_fetch_message_raw(const Account& account, const Message& message,
                            const std::string& secret, bool oauth, std::string& err,
                            std::string& raw, std::string* date) {
  if (!imap_check_arg(message.folder_path, "the folder name", err)) return false;
  return with_session(account, secret, oauth, [&](mailimap* session) {
    if (!select_folder(session, message.folder_path)) {
      err = "SELECT failed";
      return false;
    }
    // A stored UID outside 1..2^32-1 names no server message.
    const bool got = message.uid >= 1 && message.uid <= UINT32_MAX &&
                     fetch_raw(session, static_cast<uint32_t>(message.uid), raw, date);
    if (!got) err = "message body fetch failed";
    return got;
  }, err);
}

bool imap_apply_flags(Store& store, const Account& account, const FlagChange& change,
                      const std::string& secret, bool oauth, std::string& err) {
  std::vector<std::string> errs;
  if (imap_apply_flags_many(store, account, {change}, secret, oauth, errs)) return true;
  err = errs.front();
  return false;
}

bool imap_apply_flags_many(Store& /*store*/, const Account& account,
                           const std::vector<FlagChange>& changes, const std::string& secret,
                           bool oauth, std::vector<std::string>& errs) {
  errs.assign(changes.size(), "");
  bool any_safe = false;
  for (size_t i = 0; i < changes.size(); ++i)
    any_safe |= message_args_safe(changes[i].message, errs[i]);
  if (!any_safe) return false;
  std::string session_err;
  bool reached = with_session(account, secret, oauth, [&](mailimap* session) {
    std::vector<bool> done(changes.size(), false);
    for (size_t first = 0; first < changes.size(); ++first) {
      if (done[first] || !errs[first].empty()) continue;
      const std::string& folder = changes[first].message.folder_path;
      // The changes of this folder's messages, in the order listed.
      std::vector<size_t> members;
      for (size_t i = first; i < changes.size(); ++i)
        if (!done[i] && errs[i].empty() && changes[i].message.folder_path == folder) {
          members.push_back(i);
          done[i] = true;
        }
      if (!select_folder(session, folder)) {
        for (size_t i : members) errs[i] = "SELECT failed";
        continue;
      }
      std::vector<const Message*> listed;
      for (size_t i : members) listed.push_back(&changes[i].message);
      std::vector<uint32_t> live;
      const std::vector<int> answers = resolve_live_uids(session, listed, live);
      // The flags as named by a change, and how each is stored.
      static constexpr std::optional<bool> FlagChange::*kNamed[] = {
          &FlagChange::seen, &FlagChange::flagged, &FlagChange::answered};
      static mailimap_flag* (*const kMake[])() = {mailimap_flag_new_seen, mailimap_flag_new_flagged,
                                                  mailimap_flag_new_answered};
      // By the UID each message is found under: the changes written there,
      // and what each flag becomes (a later change naming it wins).
      struct Wanted {
        std::vector<size_t> changes;
        std::optional<bool> flags[3];
      };
      std::map<uint32_t, Wanted> wanted;
      for (size_t k = 0; k < members.size(); ++k) {
        const size_t i = members[k];
        const FlagChange& change = changes[i];
        if (answers[k] != 1) {
          const bool gone = uid_outdated(session, change.message) || uid_current(session, change.message);
          errs[i] = answers[k] < 0 ? "could not verify the message on the server"
                    : gone         ? kMessageGoneFromServer
                                   : "message not found on the server";
          continue;
        }
        Wanted& w = wanted[live[k]];
        w.changes.push_back(i);
        for (size_t f = 0; f < 3; ++f)
          if (change.*kNamed[f]) w.flags[f] = change.*kNamed[f];
      }
      // One UID STORE per flag and value for every UID that wants it.
      std::set<uint32_t> failed;
      for (size_t f = 0; f < 3; ++f) {
        for (bool add : {true, false}) {
          std::vector<uint32_t> uids;
          for (const auto& [uid, w] : wanted)
            if (w.flags[f] == add && !failed.count(uid)) uids.push_back(uid);
          if (!uids.empty() && !imap_uid_store_flag_set(session, uids, kMake[f](), add))
            failed.insert(uids.begin(), uids.end());
        }
      }
      for (uint32_t uid : failed)
        for (size_t i : wanted[uid].changes) errs[i] = "UID STORE failed";
    }
    return true;
  }, session_err);
  if (!reached)
    for (std::string& e : errs)
      if (e.empty()) e = session_err;
  for (const std::string& e : errs)
    if (!e.empty()) return false;
  return true;
}

namespace {

// The first UID of the destination set of a COPYUID answer; 0 when none.
uint32_t first_uid(mailimap_set* set) {
  if (!set || !set->set_list || clist_isempty(set->set_list)) return 0;
  auto* item = static_cast<mailimap_set_item*>(clist_content(clist_begin(set->set_list)));
  return item->set_first;
}

// UID MOVE, or UID COPY, of one UID to destination; copied receives the
// UID of the copy when the server told it. False with err, in the server's
// words, when it refused.
bool transfer_uid(mailimap* session, const std::string& host, uint32_t uid,
                  const std::string& destination, bool move, uint32_t& copied, std::string& err) {
  mailimap_set* set = mailimap_set_new_single(uid);
  uint32_t validity = 0;
  mailimap_set* source = nullptr;
  mailimap_set* dest = nullptr;
  const int r = move ? mailimap_uidplus_uid_move(session, set, destination.c_str(), &validity,
                                                 &source, &dest)
                     : mailimap_uidplus_uid_copy(session, set, destination.c_str(), &validity,
                                                 &source, &dest);
  mailimap_set_free(set);
  copied = first_uid(dest);
  if (source) mailimap_set_free(source);
  if (dest) mailimap_set_free(dest);
  if (r == MAILIMAP_NO_ERROR) return true;
  err = imap_refusal(session, move ? "UID MOVE failed" : "UID COPY failed", host, r);
  return false;
}

// The UIDNEXT of folder (STATUS; not the selected folder); 0 when the
// server did not tell it.
uint32_t status_uidnext(mailimap* session, const std::string& folder) {
  mailimap_status_att_list* atts = mailimap_status_att_list_new_empty();
  mailimap_status_att_list_add(atts, MAILIMAP_STATUS_ATT_UIDNEXT);
  mailimap_mailbox_data_status* status = nullptr;
  uint32_t next = 0;
  if (mailimap_status(session, folder.c_str(), atts, &status) == MAILIMAP_NO_ERROR && status) {
    for (clistiter* it = clist_begin(status->st_info_list); it; it = clist_next(it)) {
      auto* info = static_cast<mailimap_status_info*>(clist_content(it));
      if (info->st_att == MAILIMAP_STATUS_ATT_UIDNEXT) next = info->st_value;
    }
  }
  if (status) mailimap_mailbox_data_status_free(status);
  mailimap_status_att_list_free(atts);
  return next;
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
// row, one that may stand for the message. Below the floor lie what was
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

// The copy in destination (selected) that a COPY or MOVE of the message
// made, the message being gone from its folder: the first candidate.
// Look-alikes cannot be told apart: a later one landed above this one, and
// the moves of earlier ones each took a UID of their own below. at.dest_uid
// stays as it is when none is there; false when the server could not be
// asked.
bool find_moved_copy(mailimap* session, Store& store, const std::string& account_id,
                     const std::string& destination, const Message& message, const MoveSent& sent,
                     MovePlace& at) {
  std::vector<CopyCandidate> candidates;
  if (!moved_copy_candidates(session, store, account_id, destination, message, sent, candidates))
    return false;
  if (!candidates.empty()) {
    at.dest_uid = candidates.front().uid;
    at.dest_copy_row = candidates.front().row;
  }
  return true;
}

// The copy an earlier try's COPY made of the message, which its folder
// still holds under uid, where the answer to that COPY never came: it may
// never have reached the server. The source loses the message on this
// copy's word, so it must be the message's beyond doubt: its bytes are the
// message's (another client may have filed a message of the same look but
// another text), and there are more such than look-alikes the source held
// when the try was recorded (another device may have moved or copied one
// of those there, and an identical twin's copy is not told from this one).
// at.dest_uid stays as it is when none is known; false when the server
// could not be asked. Ends with the source selected.
bool find_earlier_copy(mailimap* session, Store& store, const std::string& account_id,
                       const Message& message, uint32_t uid, const std::string& destination,
                       const MoveSent& sent, MovePlace& at) {
  std::vector<CopyCandidate> candidates;
  std::vector<std::string> digests;
  if (!select_folder(session, destination) ||
      !moved_copy_candidates(session, store, account_id, destination, message, sent, candidates))
    return false;
  for (const CopyCandidate& candidate : candidates) {
    std::string raw;
    if (!fetch_raw(session, candidate.uid, raw)) return false;
    digests.push_back(sha256_hex(raw));
  }
  if (!select_folder(session, message.folder_path)) return false;
  if (candidates.size() <= sent.twins) return true;
  std::string raw;
  if (!fetch_raw(session, uid, raw)) return false;
  const std::string own = sha256_hex(raw);
  if (static_cast<size_t>(std::count(digests.begin(), digests.end(), own)) <= sent.twins)
    return true;
  const size_t first = std::find(digests.begin(), digests.end(), own) - digests.begin();
  at.dest_uid = candidates[first].uid;
  at.dest_copy_row = candidates[first].row;
  return true;
}

// Whether the server lists folder: 1 it does, 0 it does not, -1 not known
// (the list failed, or listed nothing at all, not even the Inbox).
int folder_listed(mailimap* session, const std::string& account_id, const std::string& folder) {
  std::vector<Folder> listed;
  if (!imap_list_on_session(session, account_id, listed) || listed.empty()) return -1;
  return std::any_of(listed.begin(), listed.end(),
                     [&](const Folder& f) { return f.path == folder; })
             ? 1
             : 0;
}

// Whether destination holds every message already, so that moving there
// means only leaving the source. A folder the server lists \All may be an
// ordinary folder, or a virtual one that only shows what other folders
// hold: only a provider whose labels are folders, known by its profile and
// by its server's extension, keeps every message in it.
bool holds_all_mail(mailimap* session, const Account& account, const ImapExtensions& ext,
                    const std::string& destination) {
  return ext.labels && profile_for(account.provider_profile, account.imap_host).labels_as_folders &&
         listed_special_use(session, destination) == "\\All";
}

}  // namespace

bool imap_move(Store& store, const Account& account, const Message& message,
               const std::string& destination, const std::string& secret, bool oauth,
               std::string& err, bool peer_pending, MovePlace* place, const CopyRecord& copies) {
  MovePlace unused;
  MovePlace& at = place ? *place : unused;
  at = MovePlace{};
  if (!message_args_safe(message, err) || !imap_check_arg(destination, "the folder name", err))
    return false;
  // Under a UID of the engine's own and without a Message-ID, nothing names
  // the message to the server: where the server holds it is not known,
  // which is not the same as held nowhere.
  if (message.message_id.empty() && (message.uid < 1 || message.uid > UINT32_MAX)) {
    err = "message has no server UID or Message-ID to find it by";
    return false;
  }
  return with_session(account, secret, oauth, [&](mailimap* session) {
    const ImapExtensions ext = imap_extensions(session);
    // A source the server no longer lists (another client deleted or
    // renamed it, or it never had the message there: a move to it was
    // given up) holds nothing.
    bool unlisted = false;
    if (!select_folder(session, message.folder_path)) {
      unlisted = folder_listed(session, account.id, message.folder_path) == 0;
      if (!unlisted) {
        err = "SELECT failed";
        return false;
      }
    }
    uint32_t uid = 0;
    const int found = unlisted ? 0 : resolve_live_uid(session, message, uid);
    if (found < 0) {
      err = "could not verify the message on the server";
      return false;
    }
    auto find_copy = [&](const MoveSent& sent) {
      return select_folder(session, destination) &&
             find_moved_copy(session, store, account.id, destination, message, sent, at);
    };
    if (found != 1) {
      // A UID of another UIDVALIDITY: the folder was made anew, and a sync
      // drops every row it held before. Without a Message-ID nothing finds
      // the message in the folder as it is now.
      const bool outdated = !unlisted && uid_outdated(session, message);
      at.in_source = 0;
      if (outdated && message.message_id.empty()) {
        err = kMessageGoneFromServer;
        return false;
      }
      // Gone from its folder: moved there by an earlier try whose answer
      // was lost, or taken away by another client. Only what an earlier try
      // recorded finds its copy; another message in the destination,
      // whatever its Message-ID, is never taken for it.
      if (copies.sent && !find_copy(*copies.sent)) {
        err = "could not look for the moved message in " + destination;
        return false;
      }
      if (at.dest_uid == 0) {
        err = unlisted   ? "SELECT failed"
              : outdated ? kMessageGoneFromServer
                         : "message not found in source or destination";
        return false;
      }
      if (peer_pending) {
        err = "message location unsettled: a peer op for the same message has not settled";
        return false;
      }
      return true;
    }
    at.in_source = 1;
    at.source_uid = uid;
    Folder source;
    store.get_folder(account.id, message.folder_path, source);
    const bool archived = source.special_use != "\\Junk" && source.special_use != "\\Trash" &&
                          holds_all_mail(session, account, ext, destination);
    MoveSent sent;
    // Without MOVE the copy and the removal are two steps: the copy of an
    // earlier try cut off between them is not made a second time.
    const bool two_steps = !archived && !ext.move;
    if (two_steps && copies.sent) {
      if (!find_earlier_copy(session, store, account.id, message, uid, destination, *copies.sent,
                             at)) {
        err = "could not look for an earlier copy in " + destination;
        return false;
      }
      if (at.dest_uid != 0) sent = *copies.sent;
    }
    if (at.dest_uid == 0) {
      // Recorded before the server is changed: an answer lost after the
      // server made the copy leaves a copy that only this record tells
      // from the messages the destination held before, and from those
      // look-alikes of the source that another device moves or copies there.
      sent.uid_floor = archived ? 0 : status_uidnext(session, destination);
      bool recorded = look_of_uid(session, uid, sent.look) == 1;
      if (recorded && two_steps) {
        std::vector<uint32_t> alike;
        recorded = find_uids_by_look(session, sent.look, alike);
        sent.twins = alike.size() - std::count(alike.begin(), alike.end(), uid);
      }
      if (!recorded || (copies.record && !copies.record(sent))) {
        err = "could not record the move before making it";
        return false;
      }
      uint32_t landed = 0;
      if (archived) {
        at.in_source = -1;
        if (!expunge_uid_verified(session, uid, ext.uidplus, err)) return false;
      } else if (ext.move) {
        // One command: a retry can never leave a second copy behind.
        if (!transfer_uid(session, account.imap_host, uid, destination, true, landed, err))
          return false;
        if (uid_presence(session, uid) != 0) {
          at.in_source = -1;
          err = "message still present after MOVE";
          return false;
        }
      } else if (!transfer_uid(session, account.imap_host, uid, destination, false, landed, err)) {
        return false;
      }
      at.dest_uid = landed;
    }
    if (!archived && !ext.move) {
      at.in_source = -1;
      if (!expunge_uid_verified(session, uid, ext.uidplus, err)) return false;
    }
    at.in_source = 0;
    // Where the server named no copy: the one the record finds.
    if (at.dest_uid == 0) find_copy(sent);
    return true;
  }, err);
}

int imap_holds_row_itself(const Account& account, const Message& row, const std::string& secret,
                          bool oauth, std::string& err) {
  if (row.uid < 1 || row.uid > UINT32_MAX) {
    err = "the message has no server UID to ask by";
    return -1;
  }
  if (!message_args_safe(row, err)) return -1;
  int answer = -1;
  with_session(account, secret, oauth, [&](mailimap* session) {
    if (!select_folder(session, row.folder_path)) {
      err = "SELECT failed";
      return false;
    }
    // In a folder made anew since, the UID the row was stored under names
    // no message of its time.
    const int present = uid_outdated(session, row)
                            ? 0
                            : uid_presence(session, static_cast<uint32_t>(row.uid));
    answer = present == 1 ? rows_under_their_uids(session, {&row}).front() : present;
    if (answer < 0) err = "could not tell whether the server holds the message";
    return answer >= 0;
  }, err);
  return answer;
}

bool imap_delete_permanent(Store& /*store*/, const Account& account, const Message& message,
                           const std::string& secret, bool oauth, std::string& err) {
  if (!message_args_safe(message, err)) return false;
  return with_session(account, secret, oauth, [&](mailimap* session) {
    const int selected = mailimap_select(session, message.folder_path.c_str());
    if (selected != MAILIMAP_NO_ERROR) {
      // A folder the server refuses holds no copy of a message that has no
      // server UID; a connection lost on the way says nothing.
      if (message.uid <= 0 && selected == MAILIMAP_ERROR_SELECT) return true;
      err = "SELECT failed";
      return false;
    }
    uint32_t uid = 0;
    const int found = resolve_live_uid(session, message, uid);
    if (found < 0) {
      err = "could not verify the message on the server";
      return false;
    }
    if (found == 1) return expunge_uid_verified(session, uid, imap_extensions(session).uidplus, err);
    // Gone from its folder: nothing is left to delete. A copy in another
    // folder is a message of its own, which the user did not choose.
    // Without a Message-ID, a UID of another UIDVALIDITY leaves open
    // whether the folder still holds it.
    if (message.message_id.empty() && uid_outdated(session, message)) {
      err = kMessageGoneFromServer;
      return false;
    }
    return true;
  }, err);
}

namespace {

// Whether folder holds the Message-ID; -1, with err, when the server could
// not tell.
int folder_holds(mailimap* session, const std::string& folder, const std::string& message_id,
                 std::string& err) {
  uint32_t uid = 0;
  const int found =
      select_folder(session, folder) ? find_uid_by_message_id(session, message_id, uid) : -1;
  if (found == -1) err = "cannot tell whether " + folder + " holds the message already";
  return found;
}

}  // namespace

int imap_folder_holds_message(const Account& account, const std::string& folder,
                              const std::string& message_id, const std::string& secret, bool oauth,
                              std::string& err) {
  if (!imap_check_arg(folder, "the folder name", err)) return -1;
  int found = -1;
  if (!with_session(account, secret, oauth, [&](mailimap* session) {
        found = folder_holds(session, folder, message_id, err);
        return found != -1;
      }, err))
    return -1;
  return found;
}

bool imap_append(Store& /*store*/, const Account& account, const std::string& folder,
                 const std::string& text, const std::string& secret, bool oauth,
                 std::string& err, const std::string& unless_message_id) {
  if (!imap_check_arg(folder, "the folder name", err)) return false;
  return with_session(account, secret, oauth, [&](mailimap* session) {
    if (!unless_message_id.empty()) {
      const int found = folder_holds(session, folder, unless_message_id, err);
      if (found == 1) return true;
      if (found == -1) return false;
    }
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(flags, mailimap_flag_new_seen());
    const int r =
        mailimap_append(session, folder.c_str(), flags, nullptr, text.data(), text.size());
    mailimap_flag_list_free(flags);
    if (r == MAILIMAP_NO_ERROR) return true;
    err = "APPEND failed";
    return false;
  }, err);
}

}  // namespace orvane
