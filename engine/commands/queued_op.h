#pragma once
// What the commands that change the server share: the local change is made
// at once and the server side is stored as a queue item for the queue
// pass.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"

namespace orvane {

// A new item of kind for the account, with an id of its own and no
// payload yet; stored, it is pending and due at once.
QueueItem new_queue_item(const std::string& account_id, const std::string& kind);

// How the refusals of a local change read: when the store refused the
// change (or its commit), and when it refused the queue item.
struct ChangeRefusals {
  std::string store;
  std::string queue;
};

// Makes a local change and stores item, the queue item that carries it to
// the server, in one transaction: both or neither. write changes the store
// and fills the item's payload, and answers false when the store refused
// the change. When either part failed nothing changed, and the refusal
// ("local", worth another try, for owner) comes back.
std::optional<json> store_change(Engine& engine, const CommandCall& call, const std::string& owner,
                                 QueueItem& item, const ChangeRefusals& refusals,
                                 const std::function<bool(json& payload)>& write);

// Whether a create of the resource at href (a queue item of create_kind,
// "cal_create" or "card_create") is still on its way: until it is written,
// the server holds no version of the resource the engine has read, only
// what that create will write.
bool create_on_its_way(Engine& engine, const std::string& account_id, const std::string& href,
                       const std::string& create_kind);

// The queue's other changes of the resource at href of item's kind
// ("cal_" or "card_", kind_prefix): whether there are any, and those
// queued after item, in queue order.
struct OtherChanges {
  bool any = false;
  std::vector<QueueItem> after;
};
OtherChanges other_changes_of(Engine& engine, const QueueItem& item, const std::string& href,
                              const std::string& kind_prefix);

// What a dropped change took along: a create that never reached the server
// takes the changes queued after it for the same new resource, which would
// otherwise create it. busy tells that one of them was being worked on, and
// nothing could be dropped. back: the changes a dropped delete had taken
// over, in the queue again as they were (superseded_items).
struct DroppedAlong {
  std::vector<std::string> ids;
  bool busy = false;
  std::vector<QueueItem> back;
};

// Removes, in the caller's transaction, the changes of others.after (those
// queued after the create); false, with along.busy when one is being
// worked on, when one could not be removed.
bool drop_changes_after_create(Engine& engine, const OtherChanges& others, DroppedAlong& along);

// What a send that went with its account before it was sent answers.
inline constexpr char kRemovedUnsent[] = "account removed; not sent";

// A delete of an event or contact takes over the changes of its resource
// it ends before the server has it (a conflict kept for the user, a change
// whose event or contact was deleted here): each is kept in the delete's
// payload ("superseded", in queue order) as it is to come back, a change a
// pass was working on as pending, so that a drop of the delete takes back
// the delete alone and brings them back. superseded_entry is q as kept
// there; superseded_items reads them back from the delete's payload.
json superseded_entry(const QueueItem& q);
std::vector<QueueItem> superseded_items(const json& delete_payload);

// The user deleted the resource at href here: its changes the server's
// copy won and the queue keeps for the user (status "conflict", of
// kind_prefix "cal_" or "card_") end with it, removed in the caller's
// transaction (their ids into ended, each kept in payload, the delete's,
// by superseded_entry), since the delete settles them. False when one
// could not be removed.
bool end_kept_conflicts(Engine& engine, const std::string& account_id, const std::string& href,
                        const std::string& kind_prefix, json& payload, std::vector<std::string>& ended);

// Tells the clients that the queue items ended left the queue with the
// item by, which holds or settles their changes (queue_changed "dropped",
// superseded_by).
void announce_superseded(Engine& engine, const std::vector<std::string>& ended, const std::string& by);

// Runs one queue pass; the item as the pass left it (a change the server's
// copy won stays in the queue, "conflict"), or, once it is gone, one with
// only its id and the status "done", or "failed" with kRemovedUnsent as
// its last error for an item removed with its account before the server
// took it (Engine::removed_unsent).
QueueItem pass_and_status(Engine& engine, const std::string& queue_id);

// The refusal when a local change or its queue item could not be stored:
// nothing will reach the server, and trying again may work.
json cannot_queue(const CommandCall& call, const std::string& owner);

// A refusal of the engine's own ("local") that trying again will not mend.
json local_refusal(const CommandCall& call, const std::string& message,
                   const std::string& owner = "");

// What a queued change of m records of the message the user chose, for
// the queue pass to find that message and no other: its store id
// ("message_id"), its Message-ID ("header_message_id"), its UID with the
// UIDVALIDITY it was given under as the store knows it now (0 before its
// folder was synchronised), and its look ("look": the Subject, From and
// Date as stored), which tells it from another message sharing its
// Message-ID. The local copy of a message the engine sent and files itself
// has a look of its own making (its sender, the time it was stored), never
// the server copy's; its Message-ID, made for it alone, names it
// ("sent_copy"), as the sync pairs the two.
json chosen_message(Engine& engine, const Message& m);

// Tells the clients that the account's folder changed (folder_changed).
void folder_changed(Engine& engine, const std::string& account_id, const std::string& folder);

// A local move with its queued server side: the queue item's id (empty
// for an import, which moves in the store alone), or the refusal to answer
// with.
struct QueuedMove {
  std::string op_id;
  std::optional<json> refusal;
};

// Moves m to destination in the store, queues the same move for the server
// (none for an import) and announces the source folder, then the
// destination (folder_changed). A destination that is no folder m can go
// to (move_destination_refusal) is refused ("local", with its reason)
// before anything changes.
// The local move, the queue item and also, the caller's writes that go
// with the move (false when one failed), are stored in one transaction:
// all or none. When the store refused the move it is refused ("local",
// move_failed, worth another try); when it refused the rest, as
// cannot_queue.
QueuedMove move_locally_and_queue(Engine& engine, const CommandCall& call, const Message& m,
                                  const std::string& destination, const std::string& move_failed,
                                  const std::function<bool()>& also = nullptr);

}  // namespace orvane
