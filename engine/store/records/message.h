#pragma once
// One stored mail message and its two JSON views for clients.

#include <cstdint>
#include <string>
#include <vector>

#include "store/base/json_util.h"
#include "store/records/attachment.h"

namespace orvane {

// What a stored row is, said when the row is made and kept with it: a sync
// decides what to compare, pair, replace or remove by it, never by the sign
// of the row's UID.
enum class MessageOrigin {
  // A copy of a server message, under the UID the server gave it.
  server,
  // Mail that exists only here: brought in by an import, or a sent message
  // whose Sent copy the user gave up filing. Nothing about it goes to a
  // server, and no server message is ever taken for it.
  import,
  // A message moved here in the store, standing for its server copy until
  // the queued move tells the UID the server gave it here.
  moved,
  // The local copy of a sent message whose Sent copy the engine files
  // itself: the server's copy carries its Message-ID, and only that pairs
  // them.
  sent,
  // The local copy of a sent message whose Sent copy the provider files,
  // perhaps under a Message-ID of its own.
  sent_by_provider,
  // A row stored before rows said what they are, which the file alone
  // cannot tell apart (a server copy, or an import under a UID of its
  // own): the first sync of its folder asks the server, and until it has
  // answered no sync compares, replaces or removes the row.
  undecided,
};

// The stored word of an origin, and back; a word no release wrote reads as
// a server copy.
const char* message_origin_name(MessageOrigin origin);
MessageOrigin message_origin_from_name(const std::string& name);

// Whether a row of this origin stands for a server copy not stored yet
// (a moved row, a sent copy): the server's copy, once stored, replaces it.
bool stands_for_server_copy(MessageOrigin origin);

struct Message {
  std::string id;  // "msg-..."; empty in a record not stored yet
  std::string account_id;
  std::string folder_path;
  std::string subject;  // decoded to UTF-8
  std::string from;
  std::string to;  // addresses separated by commas
  std::string cc;
  // The date as its writer gives it: the Date field of a parsed message, or
  // now_iso text for the engine's own copies. The row's epoch comes from it.
  std::string date_iso;
  // The row's date in epoch seconds, as the store derived it from date_iso
  // (read back only: a write derives it again). Pages are ordered by it.
  int64_t date_epoch = 0;
  std::string body_text;
  std::string body_html;
  std::string snippet;  // derived from the bodies by the upsert when empty
  std::string references;
  std::string in_reply_to;
  std::string message_id;  // the Message-ID field; empty when there is none
  std::string reply_to;
  std::string auth_results;
  // The IMAP UID in the folder for a server copy; the engine's own number
  // (zero or below) for a row waiting for its server UID, and the import's
  // for an import.
  int64_t uid = 0;
  MessageOrigin origin = MessageOrigin::server;
  // The folder's UIDVALIDITY that uid was given under, where the caller
  // knows it (0 when it does not): a server whose folder has another one
  // gives that UID to other messages. Never stored; the store keeps the
  // folder's own with the folder.
  int64_t uidvalidity = 0;
  int64_t landed_at = 0;  // first stored, epoch seconds; 0 or less means now
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool deleted = false;
  bool draft = false;
  bool has_attachments = false;  // derived when read, never stored
  std::string origin_agent;      // the agent a sent copy was sent for
  // Attachments of a freshly parsed message, in part order; the message
  // methods of the store neither read nor fill them.
  std::vector<AttachmentMeta> attachments;
};

// The message without its bodies. "origin_agent" appears only when set;
// "date_epoch" with "id" is the keyset cursor of the next page.
json message_head_json(const Message& m);

// The head view with both bodies and the given attachment list, copied as
// it is.
json message_full_json(const Message& m, const json& attachments);

}  // namespace orvane
