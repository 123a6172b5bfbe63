#pragma once
// How the commands that change one stored message find it: by its store id
// ("message_id"), else as the newest message of "account_id" carrying the
// Message-ID "header_message_id".

#include <optional>

#include "commands/command.h"

namespace orvane {

struct MessageLookup {
  Message message;
  std::optional<json> refusal;  // the "message not found" reply when there is none
};

MessageLookup find_target_message(Engine& engine, const CommandCall& call);

}  // namespace orvane
