#pragma once
// How the commands that change one stored message find it: by its store id
// ("message_id"), else as the newest message of "account_id" carrying the
// Message-ID "header_message_id"; "message not found" when neither finds
// one, neither given included.

#include <optional>

#include "commands/command.h"

namespace orvane {

struct MessageLookup {
  Message message;
  std::optional<json> refusal;  // the "message not found" reply when there is none
};

MessageLookup find_target_message(Engine& engine, const CommandCall& call);

// True for a message stored only here, never on the server: no UID of the
// server's (zero or below), no message of the account with its Message-ID
// on the server, and no unsettled queued move bringing it to its folder.
bool placeholder_without_server_copy(Engine& engine, const Message& message);

}  // namespace orvane
