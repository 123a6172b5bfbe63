#pragma once
// A contact change the user lets go before the server took it.

#include "commands/command.h"

namespace orvane {

// queue_drop of a contact change not yet written (waiting for its retry,
// or given up): the item goes and, unless another change of the card still
// waits, the contact takes the server's card again: the one a sync kept
// beside the item, else the card the change was made on (a later sync
// brings any newer one); a card the server does not have (a new one, or
// one it deleted) goes. False when the item could not be removed.
bool card_give_up_change(Engine& engine, const QueueItem& item);

}  // namespace orvane
