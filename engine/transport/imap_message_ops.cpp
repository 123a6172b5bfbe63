// Operations on one message on the server: raw fetch, flags, move,
// permanent delete, and the append of a new message.

#include <set>

#include "transport/imap_fetch.h"
#include "transport/imap_ops.h"
#include "transport/imap_session.h"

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

// The names the server lists as \Noselect; none when LIST fails.
std::set<std::string> noselect_folders(mailimap* session) {
  std::set<std::string> names;
  clist* list = nullptr;
  if (mailimap_list(session, "", "*", &list) != MAILIMAP_NO_ERROR) return names;
  for (clistiter* it = clist_begin(list); it; it = clist_next(it)) {
    auto* entry = static_cast<mailimap_mailbox_list*>(clist_content(it));
    if (entry->mb_name && entry->mb_flag &&
        entry->mb_flag->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG &&
        entry->mb_flag->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_NOSELECT)
      names.insert(entry->mb_name);
  }
  mailimap_list_result_free(list);
  return names;
}

// A message gone from its folder may have been moved by an earlier
// operation that has not settled; reporting the delete as done would leave
// that copy on the server. True when no other selectable folder of its
// namespace holds it (an all-mail folder holds every message and does not
// count).
bool absent_from_other_folders(Store& store, mailimap* session, const Account& account,
                               const Message& message, std::string& err) {
  const std::vector<NsPrefix> namespaces = session_namespaces(session);
  const int own_namespace = namespace_id_of(namespaces, message.folder_path);
  const std::set<std::string> noselect = noselect_folders(session);
  for (const Folder& folder : store.list_folders(account.id)) {
    if (folder.path == message.folder_path || folder.special_use == "\\All" ||
        noselect.count(folder.path))
      continue;
    const int folder_namespace = namespace_id_of(namespaces, folder.path);
    if (own_namespace >= 0 && folder_namespace >= 0 && folder_namespace != own_namespace) continue;
    if (!imap_check_arg(folder.path, "the folder name", err)) return false;
    const std::string unverified = "could not verify the message is absent from " + folder.path;
    uint32_t uid = 0;
    const int found = select_folder(session, folder.path)
                          ? find_uid_by_message_id(session, message.message_id, uid)
                          : -1;
    if (found < 0) {
      err = unverified;
      return false;
    }
    if (found == 1) {
      err = "permanent delete deferred: message still present in " + folder.path +
            " (an earlier move for it has not settled)";
      return false;
    }
  }
  return true;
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
    bool got = false;
    // A stored UID outside 1..2^32-1 names no server message.
    if (message.uid >= 1 && message.uid <= UINT32_MAX) {
      mailimap_set* set = mailimap_set_new_single(static_cast<uint32_t>(message.uid));
      mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
      mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
      mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_internaldate());
      mailimap_fetch_type_new_fetch_att_list_add(
          type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
      clist* result = nullptr;
      if (mailimap_uid_fetch(session, set, type, &result) == MAILIMAP_NO_ERROR) {
        got = take_body(result, raw, date);
        mailimap_fetch_list_free(result);
      }
      mailimap_fetch_type_free(type);
      mailimap_set_free(set);
    }
    if (!got) err = "message body fetch failed";
    return got;
  }, err);
}

bool imap_apply_flags(Store& /*store*/, const Account& account, const Message& message,
                      const std::string& secret, bool oauth, std::string& err) {
  if (!message_args_safe(message, err)) return false;
  return with_session(account, secret, oauth, [&](mailimap* session) {
    if (!select_folder(session, message.folder_path)) {
      err = "SELECT failed";
      return false;
    }
    uint32_t uid = 0;
    const int found = resolve_live_uid(session, message, uid);
    if (found != 1) {
      err = found < 0 ? "could not verify the message on the server"
                      : "message not found on the server";
      return false;
    }
    const struct {
      mailimap_flag* (*make)();
      bool set;
    } flags[] = {{mailimap_flag_new_seen, message.seen},
                 {mailimap_flag_new_flagged, message.flagged},
                 {mailimap_flag_new_answered, message.answered}};
    for (const auto& flag : flags) {
      if (!imap_uid_store_flag(session, uid, flag.make(), flag.set)) {
        err = "UID STORE failed";
        return false;
      }
    }
    return true;
  }, err);
}

bool imap_move(Store& store, const Account& account, const Message& message,
               const std::string& destination, const std::string& secret, bool oauth,
               std::string& err, bool peer_pending) {
  if (!message_args_safe(message, err) || !imap_check_arg(destination, "the folder name", err))
    return false;
  return with_session(account, secret, oauth, [&](mailimap* session) {
    if (!select_folder(session, message.folder_path)) {
      err = "SELECT failed";
      return false;
    }
    uint32_t uid = 0;
    const int found = resolve_live_uid(session, message, uid);
    if (found < 0) {
      err = "could not verify the message on the server";
      return false;
    }
    if (found == 1) {
      Folder source;
      Folder target;
      store.get_folder(account.id, message.folder_path, source);
      store.get_folder(account.id, destination, target);
      // The all-mail folder already holds every message not in Junk or Trash.
      const bool archived = target.special_use == "\\All" && source.special_use != "\\Junk" &&
                            source.special_use != "\\Trash";
      if (!archived) {
        mailimap_set* set = mailimap_set_new_single(uid);
        const int r = mailimap_uid_copy(session, set, destination.c_str());
        mailimap_set_free(set);
        if (r != MAILIMAP_NO_ERROR) {
          err = "UID COPY failed";
          return false;
        }
      }
      return expunge_uid_verified(session, uid, err);
    }
    // Gone from its folder: perhaps another client moved it already. Its
    // stored UID belongs to the source folder and says nothing about the
    // destination, so there it is looked for by Message-ID alone.
    uint32_t there = 0;
    if (select_folder(session, destination) &&
        find_uid_by_message_id(session, message.message_id, there) == 1) {
      if (!peer_pending) return true;
      err = "message location unsettled: a peer op for the same message has not settled";
      return false;
    }
    err = "message not found in source or destination";
    return false;
  }, err);
}

bool imap_delete_permanent(Store& store, const Account& account, const Message& message,
                           const std::string& secret, bool oauth, std::string& err) {
  if (!message_args_safe(message, err)) return false;
  return with_session(account, secret, oauth, [&](mailimap* session) {
    if (!select_folder(session, message.folder_path)) {
      if (message.uid <= 0) return true;  // only ever local
      err = "SELECT failed";
      return false;
    }
    uint32_t uid = 0;
    const int found = resolve_live_uid(session, message, uid);
    if (found < 0) {
      err = "could not verify the message on the server";
      return false;
    }
    if (found == 1) return expunge_uid_verified(session, uid, err);
    if (message.message_id.empty()) return true;
    return absent_from_other_folders(store, session, account, message, err);
  }, err);
}

bool imap_append(Store& /*store*/, const Account& account, const std::string& folder,
                 const std::string& text, const std::string& secret, bool oauth,
                 std::string& err) {
  if (!imap_check_arg(folder, "the folder name", err)) return false;
  return with_session(account, secret, oauth, [&](mailimap* session) {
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
