#pragma once
// How the commands that change one stored message find it: by its store id
// ("message_id"), else as the newest message of "account_id" carrying the
// Message-ID "header_message_id"; "message not found" when neither finds
// one, neither given included, and "message store could not be read"
// (worth another try) when the store could not be read to tell.

#include <optional>

#include "commands/command.h"

namespace orvane {

struct MessageLookup {
  Message message;
  std::optional<json> refusal;  // the reply when there is none
};

MessageLookup find_target_message(Engine& engine, const CommandCall& call);

// True for a row standing for a server copy the server does not have yet
// (a sent copy, a moved row): no server copy in its folder carries its
// Message-ID, and no unsettled queued move brings it to its folder. An
// import is no placeholder: it changes in the store alone.
bool placeholder_without_server_copy(Engine& engine, const Message& message);

}  // namespace orvane
