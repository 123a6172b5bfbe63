#pragma once
// Short IMAP operations outside the synchronisation, each in a session of
// its own: refresh the folder list, fetch one message's raw text, set its
// flags, move it, delete it for good, append a message, and create, rename
// or delete a folder. Each returns success and, on failure, an error text;
// the callers decide on retries and error categories.
//
// A synchronisation of the same account may run at the same time, so the
// message operations never trust the stored UID alone: they find the
// message again on the server before changing it, and check that a removed
// UID is really gone before they report a removal as done.

#include <libetpan/libetpan.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/records/account.h"
#include "store/records/folder.h"
#include "store/records/message.h"
#include "store/store.h"

namespace orvane {

// LIST "" "*": every folder the server lists, with its path and role
// (special_use); false with err when the list failed.
bool imap_list_folders(const Account& account, const std::string& secret, bool oauth,
                       std::vector<Folder>& folders, std::string& err);

// LIST "" "*" on an open session: every folder the server lists, with its
// path and role, for account_id; false when the list failed.
bool imap_list_on_session(mailimap* session, const std::string& account_id,
                          std::vector<Folder>& folders);

// Takes a whole folder list the server gave into the store: every listed
// folder is written with its role, keeping the stored UIDVALIDITY and
// highest UID, as a folder the server holds; every stored folder it does
// not list is settled as one the server no longer holds
// (Store::settle_unlisted_folder), so that another client's rename or
// delete leaves no stale copy of the folder's mail behind.
void store_listed_folders(Store& store, const std::string& account_id,
                          const std::vector<Folder>& listed);

// LIST "" "*", taken into the store by store_listed_folders. folder_count
// is the number listed.
bool imap_refresh_folder_list(Store& store, const Account& account, const std::string& secret,
                              bool oauth, std::string& err, int& folder_count);

// The message's whole text (BODY.PEEK[], so \Seen stays as it is) under
// its current UID (resolve_live_uid; message.uidvalidity is the one its
// UID was given under, where known); date, when given, receives the
// server's INTERNALDATE text.
bool imap_fetch_message_raw(const Account& account, const Message& message,
                            const std::string& secret, bool oauth, std::string& err,
                            std::string& raw, std::string* date = nullptr);

// A change of a message's \Seen, \Flagged and \Answered: only the flags
// it names are written, each added or removed; the others stay as the
// server holds them, set perhaps by another client since the store last
// read them.
struct FlagChange {
  Message message;  // found as resolve_live_uid finds it
  std::optional<bool> seen;
  std::optional<bool> flagged;
  std::optional<bool> answered;
};

// Writes the change's flags to the server.
bool imap_apply_flags(Store& store, const Account& account, const FlagChange& change,
                      const std::string& secret, bool oauth, std::string& err);
// The same for many changes in one session, each folder selected once and
// messages that want the same flag stored together. errs[i] is empty when
// changes[i] was written, else why not; of a message changed twice, each
// flag takes the value of the last change that names it. True when every
// change was written.
bool imap_apply_flags_many(Store& store, const Account& account,
                           const std::vector<FlagChange>& changes, const std::string& secret,
                           bool oauth, std::vector<std::string>& errs);

// Where the server holds a message, as far as a move found out: what the
// undo of a failed move goes by.
struct MovePlace {
  // 1: the source still holds it, under source_uid (nothing was removed);
  // 0: the source does not hold it; -1: not known.
  int in_source = -1;
  uint32_t source_uid = 0;
  // Its UID in the destination, where that copy is proven the message's:
  // the server named it (COPYUID), or its text is the message's as stored.
  // 0 when it is not there or nothing proves which it is.
  uint32_t dest_uid = 0;
  // The row of the store that holds dest_uid in the destination already: a
  // copy of this very message a sync stored while the move's answer was
  // lost. It goes when the message's own row takes the UID.
  std::string dest_copy_row;
};

// What tells the copy of a message from other messages: a COPY or MOVE
// keeps its size and INTERNALDATE, and its Subject and Message-ID fields
// as sent (an empty message_id for a message without one). A message sent
// again under the same Message-ID (a corrected version) looks otherwise.
struct MessageLook {
  uint32_t size = 0;
  std::string internaldate;
  std::string subject;
  std::string message_id;
  bool operator==(const MessageLook&) const = default;
};

// A move as recorded before its COPY or MOVE was sent: the message's look,
// and the destination's UIDNEXT then, below which no copy it made can be;
// and once the server answered, the copy it named.
struct MoveSent {
  MessageLook look;
  uint32_t uid_floor = 0;  // 0 when the server did not tell it
  // Without MOVE, how many other messages of the source had the same bytes
  // then: a copy of one of them that another device moves or copies to the
  // destination is not told from this message's.
  size_t twins = 0;
  // Without MOVE, how many messages of its look the store held in other
  // folders then (the destination's older ones aside): another device may
  // copy or move one of those to the destination as well.
  size_t elsewhere = 0;
  // The UID of the copy as the server's answer named it (COPYUID), with the
  // destination's UIDVALIDITY it gave; 0 while no answer told it.
  uint32_t copied_uid = 0;
  uint32_t copied_validity = 0;
  // Without MOVE, the source's flags as the copy took them (\Deleted
  // cleared first); none where a try of an earlier release recorded none.
  std::optional<std::set<std::string>> flags;
};

// How the retries of a move find what an earlier try did: what an earlier
// try recorded before it sent its COPY or MOVE, whose answer may be lost
// after the server made the copy, and how this try records it (false: the
// record failed, and nothing is sent).
struct CopyRecord {
  std::optional<MoveSent> sent;
  std::function<bool(const MoveSent&)> record;
};

// Moves the message to destination: UID MOVE when the server has it, else
// a copy and a removal from its folder. Only where the provider keeps every
// message in one folder (its labels are folders, by its profile and its
// server's capabilities) and the server lists the destination \All is a
// message from anywhere but Junk and Trash merely removed from its folder.
// Each try records the message's look and the destination's UIDNEXT
// before it changes the server, and the copy the server names once it
// answered (copies.record). A copy in the destination is the message's
// only with proof: the server named it, or it lies where a try may have
// put it (the recorded look from the recorded floor on, under a UID no row
// of another message holds) and its text, read as a sync reads it, is the
// message's as stored. A server copy whose row looks as the message's own
// does is a copy of this one a sync stored meanwhile
// (MovePlace::dest_copy_row). A message gone from its folder counts as
// moved where a copy of its look lies there (unless peer_pending says
// another operation on it has not settled), but only a proven copy is
// named in place: a look-alike another client filed is left for a sync to
// store as the message it is. A copy an earlier try's COPY may have made
// (copies.sent) is taken instead of a new one only where it is the
// message's beyond doubt, as the source is expunged on its word: the copy
// the server named, or one with the message's bytes where there are more
// such than messages of those bytes the source held at that try (its
// twins) and messages of its look the store holds elsewhere. Before the
// source goes, such a copy takes the flags the source has now; a source
// marked \Deleted (by a try whose answer was lost) is cleared before it is
// copied again. Any other message in the destination, sharing the
// Message-ID or not, is another message, or one this move did not put
// there: where unsure, the message is copied again. place, when given,
// receives where the server holds the message: a source the server refuses
// to select and no longer lists holds nothing. A message with neither a
// server UID nor a Message-ID is not moved, and its place stays unknown.
bool imap_move(Store& store, const Account& account, const Message& message,
               const std::string& destination, const std::string& secret, bool oauth,
               std::string& err, bool peer_pending, MovePlace* place = nullptr,
               const CopyRecord& copies = {});

// Removes the message from the server for good: the one its folder holds
// under its UID, or, where that UID cannot name it, the one found as
// resolve_live_uid finds it; never another message sharing its Message-ID.
// A message gone from its folder counts as deleted; a copy in another
// folder is left alone.
bool imap_delete_permanent(Store& store, const Account& account, const Message& message,
                           const std::string& secret, bool oauth, std::string& err);

// Whether the server holds the row itself under its UID in its folder, as
// a sync decides a row whose kind an earlier release's file could not tell:
// under the row's UIDVALIDITY, the same message (rows_under_their_uids).
// 1 when it does (the row is its copy), 0 when the folder holds another
// message or none under that UID, -1 with err when it could not be told.
int imap_holds_row_itself(const Account& account, const Message& row, const std::string& secret,
                          bool oauth, std::string& err);

// APPEND of an RFC 5322 text to folder, marked \Seen (the Sent copy).
// With unless_message_id (angle brackets included) the folder is searched
// for that Message-ID first, and nothing is appended when it holds the
// message already (true) or cannot say whether it does (false): a copy
// missing is better than two. answer_lost, when given, is set where the
// APPEND went out and its answer never came (the connection ended): the
// server may have filed the message.
bool imap_append(Store& store, const Account& account, const std::string& folder,
                 const std::string& text, const std::string& secret, bool oauth,
                 std::string& err, const std::string& unless_message_id = "",
                 bool* answer_lost = nullptr);

// Whether folder holds a message with this Message-ID (angle brackets
// included): 1 when it does, 0 when it does not, -1 with err when the
// server could not be asked or could not tell.
int imap_folder_holds_message(const Account& account, const std::string& folder,
                              const std::string& message_id, const std::string& secret, bool oauth,
                              std::string& err);

// CREATE, RENAME and DELETE. code, when given, receives the client's
// result code of the folder command; it is left untouched when the
// session failed before the command was sent.
bool imap_create_folder(const Account& account, const std::string& path,
                        const std::string& secret, bool oauth, std::string& err,
                        int* code = nullptr);
bool imap_rename_folder(const Account& account, const std::string& old_path,
                        const std::string& new_path, const std::string& secret, bool oauth,
                        std::string& err, int* code = nullptr);
bool imap_delete_folder(const Account& account, const std::string& path,
                        const std::string& secret, bool oauth, std::string& err,
                        int* code = nullptr);

// Whether a folder-command result code means the server answered NO or
// BAD (so retrying will not help), rather than the connection failing.
bool imap_folder_op_refused(int code);

// Lookups on an open session with a folder selected. They answer -1 when
// the server could not be asked or its answer cannot be trusted, 0 when
// the message is not there, 1 when it is.

// Whether the selected folder holds the UID.
int uid_presence(mailimap* session, uint32_t uid);

// The smallest UID of the selected folder whose Message-ID is exactly
// message_id; uid is 0 unless found.
int find_uid_by_message_id(mailimap* session, const std::string& message_id, uint32_t& uid);

// The Message-ID of each of uids that the selected folder holds (an empty
// text for a message without one), asked a thousand UIDs at a time; false
// when the server could not be asked.
bool message_ids_of_uids(mailimap* session, const std::vector<uint32_t>& uids,
                         std::map<uint32_t, std::string>& out);

// Whether the server message under each UID of uids looks as stored: its
// Subject, From and Date as a sync parses them (the INTERNALDATE where it
// has no Date). same[i] answers uids[i]; false when the server could not
// be asked.
bool looks_as_stored(mailimap* session, const std::vector<uint32_t>& uids, const Message& stored,
                     std::vector<bool>& same);

// Whether the selected folder holds each row itself under the row's UID:
// the same message by its Message-ID, or where neither has one by its
// Subject, From and Date (looks_as_stored). answers[i] for rows[i]: 1 the
// same message, 0 another one, -1 not known (the server could not be asked,
// or told nothing of that UID).
std::vector<int> rows_under_their_uids(mailimap* session, const std::vector<const Message*>& rows);

// The look of the UID in the selected folder.
int look_of_uid(mailimap* session, uint32_t uid, MessageLook& look);
// Every UID of the selected folder with that look; false when the server
// could not be asked.
bool find_uids_by_look(mailimap* session, const MessageLook& look, std::vector<uint32_t>& uids);

// The message's current UID in the selected folder (its own folder): the
// stored UID when that still holds this message, else the one found by its
// Message-ID; uid is 0 unless found. A stored UID given under another
// UIDVALIDITY than the folder's now (uid_outdated) is never used; one given
// under the folder's UIDVALIDITY now and no longer there means the message
// is gone, and nothing is looked for by Message-ID. Found by Message-ID, a
// message is taken only when it is this one: where the stored message has
// its date (every row of a server message has), its Subject, From and Date
// as a sync reads them must match; a message sent again under the same
// Message-ID is another message. The engine's own copy of a message it
// sent is known by its Message-ID alone; a row a move brought to the
// folder, which no answer of the server placed there, only by its very
// text (a look-alike another client filed shares its look).
int resolve_live_uid(mailimap* session, const Message& message, uint32_t& uid);
// The same for several messages of the selected folder, their stored UIDs
// asked in one command; uids[i] and the answer of messages[i].
std::vector<int> resolve_live_uids(mailimap* session, const std::vector<const Message*>& messages,
                                   std::vector<uint32_t>& uids);

// Whether the message's UID was given under another UIDVALIDITY than the
// selected folder's now; false when either is not known.
bool uid_outdated(mailimap* session, const Message& message);

// Whether the message's UID was given under the UIDVALIDITY the selected
// folder has now: then the UID names this message for as long as the
// folder stands, and no other UID ever does.
bool uid_current(mailimap* session, const Message& message);

// Why an operation on a message ended that its folder no longer holds: its
// UID is gone under the folder's UIDVALIDITY (uid_current), or is outdated
// (uid_outdated) and its Message-ID did not find it either. Retrying will
// not find it.
inline constexpr const char* kMessageGoneFromServer = "message no longer on the server";

// Marks the UID \Deleted, expunges it and checks that it is gone. With
// uidplus (the server has UIDPLUS) only that UID is expunged; without, the
// EXPUNGE removes every message of the folder marked \Deleted.
bool expunge_uid_verified(mailimap* session, uint32_t uid, bool uidplus, std::string& err);

// UID STORE +FLAGS.SILENT (add) or -FLAGS.SILENT of one flag on one UID;
// takes ownership of flag.
bool imap_uid_store_flag(mailimap* session, uint32_t uid, mailimap_flag* flag, bool add);
// The same for every UID of uids (one command).
bool imap_uid_store_flag_set(mailimap* session, const std::vector<uint32_t>& uids,
                             mailimap_flag* flag, bool add);

}  // namespace orvane
