#pragma once
// The families of "agent_" commands that Engine::agent_handle searches for
// an exact name. Every other "agent_" name is refused as unknown.

#include <span>
#include <string>
#include <vector>

#include "commands/command.h"

namespace orvane {

// The skill package version the gateway asks of agents of kind "skill";
// agent_list reports it so the user's client can tell what to install.
inline constexpr int kSkillVersion = 4;

// Every name Engine::agent_handle answers: "agent_call" and each family's.
std::vector<std::string> agent_command_names();

// Registration, listing, grants, revocation, token reset, the audit log and
// its retention, the default agent and the send preferences.
std::span<const Command> agent_admin_commands();
// The user's decisions on agent sends (list, approve, reject, recall) and
// the questions put to agents (ask, list, delete).
std::span<const Command> agent_send_commands();

}  // namespace orvane
