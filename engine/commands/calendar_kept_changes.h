#pragma once
// The calendar changes the queue keeps for the user until the user settles
// them: one the server's copy won ("conflict"), which the user may take
// back, and one not yet written ("pending", "failed"), whose change the
// local events hold until it is written or let go.

#include "commands/command.h"
#include "commands/queued_op.h"

namespace orvane {

// queue_retry of a change the server's copy won: the local events take the
// user's version again (merged with what changed here since the conflict,
// which stays where the user's version did not change it), and the item,
// now made on the copy that won, is pending again, in one transaction.
// False, with nothing changed, when the store refused it.
bool cal_take_back_change(Engine& engine, const QueueItem& item);

// queue_drop of a change not yet written (waiting for its retry, or given
// up), as dav_give_up_change takes it back: the item goes and the local
// events lose that change alone where other changes of the resource still
// wait (a delete let go brings the events back with the changes before it
// on them), and the versions the later ones were made on lose it too; else
// the events take the server's copy again: the one a sync or an earlier
// change's write kept beside the item, else the version the change was
// made on (a later sync brings any newer one); a new event that never
// reached the server goes, and the changes queued after its create go with
// it (into along). False when the item could not be removed.
bool cal_give_up_change(Engine& engine, const QueueItem& item, DroppedAlong& along);

}  // namespace orvane
