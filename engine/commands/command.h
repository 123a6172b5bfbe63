#pragma once
// What a command handler is: the engine, the request's id, the command's
// name (one handler may serve several names) and its "args", which may be
// any JSON value; handlers read them with an ArgReader (arg_reader.h).

#include <span>
#include <string>
#include <vector>

#include "runtime/engine.h"

namespace orvane {

struct CommandCall {
  const std::string& id;
  const std::string& cmd;
  const json& args;
};

using CommandHandler = json (*)(Engine& engine, const CommandCall& call);

struct Command {
  const char* name;
  CommandHandler handler;
};

// Every name Engine::handle answers itself: "hello", each family's and the
// import session's. The "agent_" names are the agent gateway's, and
// "subscribe" the connection's.
std::vector<std::string> command_names();

// Each family of commands lists its names and handlers in its own file;
// the dispatcher goes through the families in this order.
std::span<const Command> session_commands();
std::span<const Command> account_commands();
std::span<const Command> oauth_commands();
std::span<const Command> sync_commands();
std::span<const Command> folder_commands();
std::span<const Command> organize_commands();
std::span<const Command> read_commands();
std::span<const Command> search_commands();
std::span<const Command> tag_commands();
std::span<const Command> import_commands();
std::span<const Command> draft_commands();
std::span<const Command> queue_commands();
std::span<const Command> attachment_fetch_commands();
std::span<const Command> calendar_commands();
std::span<const Command> calendar_write_commands();
std::span<const Command> contact_commands();
std::span<const Command> snooze_commands();

}  // namespace orvane
