#pragma once
// The commands of an open import session. Every "bulk_import_" command but
// bulk_import_begin names its session ("session_id", else
// "import_session_id"), which is loaded and checked once before the
// command runs; each command works on that record and writes its counters
// back before it answers, a refusal part-way through a batch included, so
// that what the batch stored is counted.

#include <string>
#include <vector>

#include "commands/command.h"

namespace orvane {

// Answers every "bulk_import_" command other than bulk_import_begin.
json bulk_import_session_command(Engine& engine, const CommandCall& call);

// The names bulk_import_session_command answers.
std::vector<std::string> bulk_import_session_command_names();

// bulk_import_messages: one batch of parsed messages into one declared
// folder of the session's account.
json bulk_import_messages(Engine& engine, const CommandCall& call, ImportSession& session);

}  // namespace orvane
