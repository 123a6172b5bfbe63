#pragma once
// One entry of the outgoing operation queue and its JSON view for clients.

#include <cstdint>
#include <string>

#include "store/base/json_util.h"

namespace orvane {

struct QueueItem {
  std::string id;  // made with make_id("op")
  std::string account_id;
  std::string kind;          // "send", "set_flags", "move", "cal_update", ...
  std::string payload_json;  // a JSON object text with the kind's arguments
  // "pending", "processing", "held", "failed" or "conflict" (a calendar
  // change the server's copy won, kept for the user to settle);
  // Store::enqueue stores an empty status as "pending".
  std::string status;
  int32_t attempts = 0;
  int64_t next_retry = 0;  // epoch seconds; not due before this time
  std::string last_error;
  int64_t created_at = 0;  // epoch seconds; the queue's order
  // How far the server side of an item got, kept so that no restart or
  // retry does it twice. For a "send": "" nothing went out, "sending" the
  // message's final "." was going out (the server may have it), "resend"
  // such a message the client lets go out again unless the Sent folder
  // holds it, "accepted" the server took it and only its Sent and local
  // copies may remain to be made. For
  // a "move": its message's look and the destination's UIDNEXT then
  // ({"internaldate","message_id","size","subject","uid_floor"}, without
  // MOVE also "twins", "elsewhere" and the source's "flags"), recorded
  // before its COPY or MOVE was sent, and the copy the server named
  // ("copied_uid", "copied_validity") once it answered. For a calendar or
  // contact write: the texts it sent whose outcome is unknown (a JSON
  // array), so that a later write of the resource knows one the server
  // carried out though its answer was lost; a text the server refused
  // goes, and all go once a copy of the resource read since is the version
  // it was last known to hold. Set by Store::queue_set_submission, cleared
  // by Store::queue_forget_sent, and set to "resend" by
  // Store::queue_reset_idle.
  std::string submission;
};

// The item as clients see it: the payload as a JSON value under "payload",
// an empty object when the stored text is empty or does not parse.
json queue_json(const QueueItem& item);

}  // namespace orvane
