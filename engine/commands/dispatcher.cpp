#include <exception>
#include <string>

#include "commands/session_commands.h"
#include "runtime/engine.h"

namespace orvane {

namespace {

using Handler = json (*)(Engine& engine, const std::string& id, const json& request);

struct Command {
  const char* name;
  Handler handler;
};

// The commands the engine answers, compared exactly (case matters).
// "subscribe" is answered by the connection loop and is unknown here.
const Command kCommands[] = {
    {"hello", [](Engine&, const std::string& id, const json& request) {
       return session_hello(id, request);
     }},
    {"status", [](Engine& engine, const std::string& id, const json&) {
       return session_status(engine, id);
     }},
};

}  // namespace

json Engine::handle(const json& request) {
  std::string id = js_value(request, "id", "");
  std::string cmd = js_value(request, "cmd", "");
  try {
    for (const Command& c : kCommands) {
      if (cmd == c.name) return c.handler(*this, id, request);
    }
  } catch (const std::exception& e) {
    return fail(id, "local", std::string("internal error: ") + e.what(), false, "");
  }
  return fail(id, "protocol", "unknown command: " + cmd, false, "");
}

}  // namespace orvane
