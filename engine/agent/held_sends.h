#pragma once
// Mail an agent asked to send never leaves at once: it becomes a "send"
// item of the operation queue in status "held", which the queue pass
// releases once the undo window has passed, unless the user recalled it.

#include <cstdint>
#include <string>

#include "store/store.h"

namespace orvane {

// Queues the send's draft as a held "send" item released at now + window
// and records the item, its Message-ID and the release time in the send's
// row (which must exist). Empty on success, else why not; nothing stays
// queued when the send's row cannot be updated.
std::string enqueue_held_send(Store& store, const AgentRecord& agent, AgentSend& send,
                              int window, int64_t now);

}  // namespace orvane
