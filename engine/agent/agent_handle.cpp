// The door of every "agent_" command: the user's administration by name,
// and "agent_call", the agents' own tool gateway.

#include "agent/agent_commands.h"

namespace orvane {

namespace {

std::span<const Command> (*const kAgentFamilies[])() = {
    agent_admin_commands,
    agent_send_commands,
};

}  // namespace

std::vector<std::string> agent_command_names() {
  std::vector<std::string> names{"agent_call"};
  for (auto family : kAgentFamilies) {
    for (const Command& c : family()) names.push_back(c.name);
  }
  return names;
}

json Engine::agent_handle(const std::string& id, const std::string& cmd, const json& args) {
  if (cmd == "agent_call") return agent_call(id, args);
  for (auto family : kAgentFamilies) {
    for (const Command& c : family()) {
      if (cmd == c.name) return c.handler(*this, CommandCall{id, cmd, args});
    }
  }
  return fail(id, "protocol", "unknown agent command: " + cmd, false, "");
}

}  // namespace orvane
