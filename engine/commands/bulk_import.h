#pragma once
// The commands of an open import session. Every "bulk_import_" command but
// bulk_import_begin names its session ("session_id", else
// "import_session_id"), which is loaded and checked before the command
// runs; the commands of one session run one at a time. Each command works
// on that record and writes its counters back in the transaction of what
// it stored, a batch refused part-way through for an entry included, so
// that what the batch stored is counted.

#include <string>
#include <vector>

#include "commands/command.h"

namespace orvane {

// Answers every "bulk_import_" command other than bulk_import_begin.
json bulk_import_session_command(Engine& engine, const CommandCall& call);

// The names bulk_import_session_command answers.
std::vector<std::string> bulk_import_session_command_names();

// A refusal of a session command for what the client sent ("protocol").
json import_refusal(const CommandCall& call, const ImportSession& session,
                    const std::string& message);
// The refusal of a session command whose store writes did not land
// ("local", worth another try; nothing of the command was stored): message,
// or when empty, that the session could not be stored.
json import_write_failed(const CommandCall& call, const ImportSession& session,
                         const std::string& message);

// bulk_import_messages: one batch of parsed messages into one declared
// folder of the session's account.
json bulk_import_messages(Engine& engine, const CommandCall& call, ImportSession& session);

}  // namespace orvane
