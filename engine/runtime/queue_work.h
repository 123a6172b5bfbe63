#pragma once
// The work of one kind of queue item inside the queue pass (queue_pass.cpp).
// The pass claims the items, loads each item's account and credential, and
// hands the item to the function its kind names in the pass's kind table;
// the function does the server side and answers a QueueOutcome, from which
// the pass removes the item or applies its failure policy. A new kind is one
// more function here and one more row in that table.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/engine.h"
#include "store/records/message.h"
#include "store/records/queue_item.h"
#include "transport/imap_ops.h"

namespace orvane {

// One claimed item, ready to be worked.
struct QueueWork {
  Engine& engine;
  const QueueItem& item;
  json payload;  // the item's payload; an empty object when it is not a JSON object
  const Account& account;
  std::string secret;  // the account's password or access token
  bool oauth = false;  // the account signs in with OAuth2
};

// What working one item came to.
struct QueueOutcome {
  bool ok = false;
  std::string error;
  std::string category;  // "local", "protocol", "auth", "network" or "server"
  // Marks read by the failure policy.
  bool not_found_locally = false;  // a flag change whose message is not stored
  int folder_code = 0;             // the result code of a folder command
  bool permanent = false;          // retrying can never help
  // The account's settings changed under the work: the item goes back to
  // "pending" as it was, an attempt not counted, for the next pass to work
  // on the new settings.
  bool retry_on_new_settings = false;
  // The message as the work loaded it, before it was adjusted for the
  // server: what the undo after a final failure puts back.
  std::optional<Message> located;
  // Where a move found the message on the server: where the undo after a
  // final failure puts it.
  MovePlace place;

  static QueueOutcome done() {
    QueueOutcome out;
    out.ok = true;
    return out;
  }
  static QueueOutcome failed(std::string error, std::string category) {
    QueueOutcome out;
    out.error = std::move(error);
    out.category = std::move(category);
    return out;
  }
  static QueueOutcome superseded() {
    QueueOutcome out;
    out.retry_on_new_settings = true;
    return out;
  }
};

// The work of one item.
using QueueItemWork = QueueOutcome (*)(QueueWork& work);
// The work of a run of items of one kind and one account that follow each
// other in the batch, worked together (one server session for many flag
// changes); one outcome per item, in order.
using QueueRunWork = std::vector<QueueOutcome> (*)(std::span<QueueWork> run);

// Failures before the one that marks an item failed for good, and the
// wait after the first: an item is retried after 30, 60, 120 and 240
// seconds.
inline constexpr int32_t kQueueRetries = 4;
inline constexpr int64_t kQueueFirstBackoff = 30;

// A message to submit, and the Sent copy of one sent whose APPEND failed
// (queue_send.cpp).
QueueOutcome queue_send(QueueWork& work);
QueueOutcome queue_file_sent_copy(QueueWork& work);
// Message kinds (queue_message_ops.cpp).
std::vector<QueueOutcome> queue_set_flags(std::span<QueueWork> run);
QueueOutcome queue_move(QueueWork& work);
QueueOutcome queue_delete(QueueWork& work);
// Folder kinds (queue_folder_ops.cpp).
QueueOutcome queue_create_folder(QueueWork& work);
QueueOutcome queue_rename_folder(QueueWork& work);
QueueOutcome queue_delete_folder(QueueWork& work);

// Whether a move item waiting for its retry has made, or may have made, a
// copy of its message in the destination while the source still holds it:
// a try without MOVE recorded the copy it was making (its answer lost, or
// the source's removal not made). Only its retry, which takes that copy,
// leaves the message once on the server.
bool move_copy_unsettled(const QueueItem& item);

// Whether the filing of a Sent copy waiting for its retry sent an APPEND
// whose answer never came: the server may hold the copy, which only the
// retry, looking for it there first, settles.
bool sent_copy_unsettled(const QueueItem& item);

// After a message or folder item failed for good: puts back what the
// command changed locally where that can be done, and tells the client with
// folder_op_failed. Does nothing for other kinds.
void reconcile_failed_op(Engine& engine, const QueueItem& item, const QueueOutcome& outcome);

}  // namespace orvane
