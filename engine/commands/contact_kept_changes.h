#pragma once
// A contact change the user lets go before the server took it.

#include "commands/command.h"

namespace orvane {

// queue_drop of a contact change not yet written (waiting for its retry,
// or given up): the item goes and the contact takes the server's card
// again: the one a sync kept
// beside the item, else the card the change was made on (a later sync
// brings any newer one); a card the server does not have (a new one, or
// one it deleted) goes. Where other changes of the card still wait, the
// contact loses only the fields the dropped edit changed and no later edit
// changed again. False when the item could not be removed.
bool card_give_up_change(Engine& engine, const QueueItem& item);

}  // namespace orvane
