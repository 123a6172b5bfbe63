// Operations on one message on the server: raw fetch, flags, move,
// permanent delete, and the append of a new message.

#include <algorithm>
#include <map>
#include <set>

#include "transport/imap_fetch.h"
#include "transport/imap_flag_fetch.h"
#include "transport/imap_moved_copy.h"
#include "transport/imap_ops.h"
#include "transport/imap_session.h"
#include "transport/provider_profiles.h"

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
    // The stored UID is used only while it names this message: under
    // another UIDVALIDITY (the account's settings now name another server,
    // say) or given to another message, the message is looked for by its
    // Message-ID and look, and another message's text is never taken for
    // its own.
    uint32_t uid = 0;
    const int found = resolve_live_uid(session, message, uid);
    if (found != 1) {
      err = found == 0 ? kMessageGoneFromServer : "cannot tell which message on the server is this one";
      return false;
    }
    const bool got = fetch_raw(session, uid, raw, date);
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

namespace {

// The flags a change (or several of one message) wants a UID of a folder to
// carry, as seen, flagged, answered; those it does not name stay unset.
struct WantedFlags {
  std::string folder;
  uint32_t uid = 0;
  std::optional<bool> flags[3];
  std::vector<size_t> changes;  // the changes written there
};

// Whether the server holds each of wanted's flags as wanted, read in a
// session of its own: a STORE whose answer never came may have been made.
// Answers by index of wanted; false where it could not be read.
std::vector<bool> flags_as_wanted(const Account& account, const std::string& secret, bool oauth,
                                  const std::vector<WantedFlags>& wanted) {
  std::vector<bool> held(wanted.size(), false);
  std::string err;
  with_session(account, secret, oauth, [&](mailimap* session) {
    std::string selected;
    for (size_t i = 0; i < wanted.size(); ++i) {
      const WantedFlags& w = wanted[i];
      if (w.folder != selected) {
        if (!select_folder(session, w.folder)) return false;
        selected = w.folder;
      }
      ServerFlagMap flags;
      DeclaredSizes sizes;
      if (!imap_fetch_flag_window(session, w.uid, w.uid, flags, sizes)) return false;
      const auto found = flags.find(w.uid);
      if (found == flags.end()) continue;
      const bool now[3] = {found->second.seen, found->second.flagged, found->second.answered};
      held[i] = true;
      for (size_t f = 0; f < 3; ++f)
        if (w.flags[f] && *w.flags[f] != now[f]) held[i] = false;
    }
    return true;
  }, err);
  return held;
}

}  // namespace

bool imap_apply_flags_many(Store& /*store*/, const Account& account,
                           const std::vector<FlagChange>& changes, const std::string& secret,
                           bool oauth, std::vector<std::string>& errs) {
  errs.assign(changes.size(), "");
  bool any_safe = false;
  for (size_t i = 0; i < changes.size(); ++i)
    any_safe |= message_args_safe(changes[i].message, errs[i]);
  if (!any_safe) return false;
  // Where a STORE failed: what it was to write, to be looked at once more.
  std::vector<WantedFlags> unanswered;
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
      std::map<uint32_t, WantedFlags> wanted;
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
        WantedFlags& w = wanted[live[k]];
        w.folder = folder;
        w.uid = live[k];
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
      for (uint32_t uid : failed) {
        for (size_t i : wanted[uid].changes) errs[i] = "UID STORE failed";
        unanswered.push_back(wanted[uid]);
      }
      // A silent STORE answers OK for a UID the folder no longer holds:
      // another client may have moved or expunged the message after it was
      // found. The change is done only where its UID is still there after
      // the STOREs, so that they acted on it.
      for (const auto& [uid, w] : wanted) {
        if (failed.count(uid)) continue;
        const int present = uid_presence(session, uid);
        if (present == 1) continue;
        for (size_t i : w.changes)
          errs[i] = present == 0 ? kMessageGoneFromServer : "could not verify the message on the server";
      }
    }
    return true;
  }, session_err);
  if (!reached)
    for (std::string& e : errs)
      if (e.empty()) e = session_err;
  // A STORE that failed may have been made all the same, its answer lost
  // with the connection: where the server holds the flags as the changes
  // want them, they are done. Another client may move the message away
  // before a retry could tell.
  if (!unanswered.empty()) {
    const std::vector<bool> held = flags_as_wanted(account, secret, oauth, unanswered);
    for (size_t k = 0; k < unanswered.size(); ++k)
      if (held[k])
        for (size_t i : unanswered[k].changes) errs[i].clear();
  }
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

// UID MOVE, or UID COPY, of one UID to destination; copied and validity
// receive the UID of the copy and the destination's UIDVALIDITY when the
// server told them (COPYUID). False with err, in the server's words, when
// it refused; refused tells that it answered so, which copied nothing.
bool transfer_uid(mailimap* session, const std::string& host, uint32_t uid,
                  const std::string& destination, bool move, uint32_t& copied,
                  uint32_t& validity, std::string& err, bool& refused) {
  mailimap_set* set = mailimap_set_new_single(uid);
  validity = 0;
  mailimap_set* source = nullptr;
  mailimap_set* dest = nullptr;
  const int r = move ? mailimap_uidplus_uid_move(session, set, destination.c_str(), &validity,
                                                 &source, &dest)
                     : mailimap_uidplus_uid_copy(session, set, destination.c_str(), &validity,
                                                 &source, &dest);
  mailimap_set_free(set);
  copied = first_uid(dest);
  if (copied == 0) validity = 0;
  if (source) mailimap_set_free(source);
  if (dest) mailimap_set_free(dest);
  refused = r == MAILIMAP_ERROR_UID_MOVE || r == MAILIMAP_ERROR_UID_COPY ||
            r == MAILIMAP_ERROR_MOVE || r == MAILIMAP_ERROR_COPY;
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
      return select_folder(session, destination)
                 ? find_moved_copy(session, store, account.id, destination, message, sent, at)
                 : MovedCopy::unknown;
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
      // whatever its Message-ID, is never taken for it, and one of its look
      // is named only where proven the message's: another client may have
      // moved the message elsewhere and filed a look-alike there.
      const MovedCopy copy = copies.sent ? find_copy(*copies.sent) : MovedCopy::none;
      if (copy == MovedCopy::unknown) {
        err = "could not look for the moved message in " + destination;
        return false;
      }
      if (copy == MovedCopy::none) {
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
    // earlier try cut off between them is not made a second time, and
    // takes what another client changed on the source since. So too where
    // the server shows MOVE again at the retry of a try that copied (its
    // record holds the source's flags): the source is then removed as
    // without MOVE, never moved over its copy.
    const bool two_steps = !archived && !ext.move;
    const bool copied_before = copies.sent && copies.sent->flags;
    if (!archived && copies.sent && (two_steps || copied_before)) {
      // A destination the server no longer lists (another client deleted
      // it) took an earlier copy with it: the move is tried as if none was
      // made, and the server's refusal leaves it one the user may drop.
      if (!find_earlier_copy(session, store, account.id, message, uid, destination, *copies.sent,
                             at) &&
          (folder_listed(session, account.id, destination) != 0 ||
           !select_folder(session, message.folder_path))) {
        err = "could not look for an earlier copy in " + destination;
        return false;
      }
      if (at.dest_uid != 0) {
        sent = *copies.sent;
        if (!carry_flags(session, uid, message.folder_path, destination, at.dest_uid,
                         sent.flags)) {
          err = "could not give the copy in " + destination + " the message's flags";
          return false;
        }
      }
    }
    const bool took_earlier_copy = at.dest_uid != 0;
    if (!took_earlier_copy) {
      // Recorded before the server is changed: an answer lost after the
      // server made the copy leaves a copy that only this record tells
      // from the messages the destination held before, and from those
      // twins of the source that another device moves or copies there.
      sent.uid_floor = archived ? 0 : status_uidnext(session, destination);
      bool recorded = look_of_uid(session, uid, sent.look) == 1;
      if (recorded && two_steps) {
        // A copy takes the source's flags: never a \Deleted mark, which a
        // try whose answer was lost may have left on it.
        std::set<std::string> flags;
        recorded = count_twins(session, uid, sent.look, sent.twins) &&
                   uid_flags(session, uid, flags) && unmark_deleted(session, flags, uid);
        flags.erase("\\Deleted");
        sent.flags = flags;
        sent.elsewhere =
            look_alikes_elsewhere(store, account.id, message, destination, sent.uid_floor);
      } else if (recorded && copied_before) {
        // A MOVE takes the source's flags too, so the mark of a try that
        // copied is cleared first.
        std::set<std::string> flags;
        recorded = uid_flags(session, uid, flags) && unmark_deleted(session, flags, uid);
      }
      if (!recorded || (copies.record && !copies.record(sent))) {
        err = "could not record the move before making it";
        return false;
      }
      uint32_t landed = 0;
      uint32_t validity = 0;
      // The copy the server names is proof of it at a retry; were this
      // record lost, a retry looks for the copy as if the answer were.
      auto record_answer = [&] {
        sent.copied_uid = landed;
        sent.copied_validity = validity;
        if (landed != 0 && copies.record) copies.record(sent);
      };
      // A copy the try recorded making is none where the server refused
      // it, or answered naming none.
      bool refused = false;
      auto copied_none = [&] {
        if (!sent.flags || !copies.record) return;
        sent.flags.reset();
        copies.record(sent);
      };
      // A server with UIDPLUS names the copy of every message it moves or
      // copies: an answer that names none moved nothing, another client
      // having taken the message from its folder first. Nothing proves a
      // copy of it anywhere, and the move is not made.
      auto made_nothing = [&] {
        if (landed != 0 || !ext.uidplus) return false;
        copied_none();
        at.in_source = uid_presence(session, uid) == 0 ? 0 : -1;
        err = "message not found in source or destination";
        return true;
      };
      if (archived) {
        at.in_source = -1;
        if (!expunge_uid_verified(session, uid, ext.uidplus, err)) return false;
      } else if (ext.move) {
        // One command: a retry can never leave a second copy behind.
        if (!transfer_uid(session, account.imap_host, uid, destination, true, landed, validity,
                          err, refused))
          return false;
        record_answer();
        if (made_nothing()) return false;
        if (uid_presence(session, uid) != 0) {
          at.in_source = -1;
          err = "message still present after MOVE";
          return false;
        }
      } else if (!transfer_uid(session, account.imap_host, uid, destination, false, landed,
                               validity, err, refused)) {
        if (refused) copied_none();
        return false;
      } else {
        record_answer();
        if (made_nothing()) return false;
      }
      at.dest_uid = landed;
    }
    if (!archived && (!ext.move || took_earlier_copy)) {
      // Another client may have changed the source's flags since the COPY:
      // the copy takes the change before the source goes, which would
      // otherwise take it along.
      if (!took_earlier_copy && at.dest_uid != 0 && sent.flags &&
          !carry_flags(session, uid, message.folder_path, destination, at.dest_uid, sent.flags)) {
        err = "could not give the copy in " + destination + " the message's flags";
        return false;
      }
      at.in_source = -1;
      if (!expunge_uid_verified(session, uid, ext.uidplus, err)) return false;
    }
    at.in_source = 0;
    // Where the server named no copy: the one proven the message's, if any.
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
                 std::string& err, const std::string& unless_message_id, bool* answer_lost) {
  if (answer_lost) *answer_lost = false;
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
    // Refused, the server filed nothing; any other end leaves it unknown.
    if (answer_lost) *answer_lost = r != MAILIMAP_ERROR_APPEND;
    err = "APPEND failed";
    return false;
  }, err);
}

}  // namespace orvane
