// The door of every "agent_" command.

#include "runtime/engine.h"

namespace orvane {

json Engine::agent_handle(const std::string& id, const std::string& cmd, const json& args) {
  return fail(id, "protocol", "unknown agent command: " + cmd, false, "");
}

}  // namespace orvane
