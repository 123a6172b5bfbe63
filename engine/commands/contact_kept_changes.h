#pragma once
// The contact changes the queue keeps for the user until the user settles
// them, as calendar_kept_changes.h keeps calendar changes: one the
// server's card won ("conflict"), which the user may take back, and one
// not yet written ("pending", "failed"), whose change the contact holds
// until it is written or let go.

#include "commands/command.h"
#include "commands/queued_op.h"

namespace orvane {

// queue_retry of a change the server's card won: the contact takes the
// user's version again (merged with what changed here since the conflict,
// which stays where the user's version did not change it; a delete takes
// the contact away again), and the item, now made on the card that won,
// is pending again, in one transaction. False, with nothing changed, when
// the store refused it.
bool card_take_back_change(Engine& engine, const QueueItem& item);

// queue_drop of a contact change not yet written (waiting for its retry,
// or given up), as dav_give_up_change takes it back: the item goes and the
// contact loses that change alone where other changes of the card still
// wait (a delete let go brings the contact back with the edits before it
// on it), and the cards the later ones were made on lose it too; an edit
// that left the contact in conflict (made on the server's card) leaves it
// as it is. Else the contact takes the server's card again: the one a sync
// kept beside the item, else the card the change was made on (a later
// sync brings any newer one); a card the server does not have (a new one,
// or one it deleted) goes, a new one with the changes queued after its
// create (into along). False when the item could not be removed.
bool card_give_up_change(Engine& engine, const QueueItem& item, DroppedAlong& along);

}  // namespace orvane
