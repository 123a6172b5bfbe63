#include <exception>
#include <string>
#include <vector>

#include "commands/arg_reader.h"
#include "commands/bulk_import.h"
#include "commands/command.h"
#include "commands/session_commands.h"
#include "runtime/engine.h"

namespace orvane {

namespace {

// Every command family, searched in this order for an exact name (case
// matters). "subscribe" is answered by the connection loop and is unknown
// here.
std::span<const Command> (*const kFamilies[])() = {
    session_commands,
    account_commands,
    oauth_commands,
    sync_commands,
    read_commands,
    search_commands,
    tag_commands,
    import_commands,
    folder_commands,
    organize_commands,
    draft_commands,
    queue_commands,
    attachment_fetch_commands,
    calendar_commands,
    calendar_write_commands,
    contact_commands,
    snooze_commands,
};

CommandHandler find_handler(const std::string& cmd) {
  for (auto family : kFamilies) {
    for (const Command& c : family()) {
      if (cmd == c.name) return c.handler;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> command_names() {
  std::vector<std::string> names{"hello"};
  for (auto family : kFamilies) {
    for (const Command& c : family()) names.push_back(c.name);
  }
  for (std::string& name : bulk_import_session_command_names()) names.push_back(std::move(name));
  return names;
}

json Engine::handle(const json& request) {
  std::string id = js_value(request, "id", "");
  std::string cmd = js_value(request, "cmd", "");
  // The arguments are read where they stand: a copy of a long request
  // would take its memory twice.
  const json& args = request_args(request);
  try {
    // hello reads the top-level "ipc_version", not "args".
    if (cmd == "hello") return session_hello(id, request);
    // Arguments are an object, also for a command that reads none: a
    // client that sends anything else has misread the protocol. The agent
    // gateway refuses other arguments of "agent_call" itself, with the
    // call's audit row.
    if (cmd != "agent_call") {
      if (auto refused = ArgReader(args).refusal(id)) return *refused;
    }
    if (cmd.starts_with("agent_")) return agent_handle(id, cmd, args);
    if (CommandHandler handler = find_handler(cmd)) {
      return handler(*this, CommandCall{id, cmd, args});
    }
    // Every other "bulk_import_" name belongs to an open session, which is
    // checked before the name is.
    if (cmd.starts_with("bulk_import_")) {
      return bulk_import_session_command(*this, CommandCall{id, cmd, args});
    }
  } catch (const std::exception& e) {
    return fail(id, "local", std::string("internal error: ") + e.what(), false, "");
  }
  return fail(id, "protocol", "unknown command: " + cmd, false, "");
}

}  // namespace orvane
