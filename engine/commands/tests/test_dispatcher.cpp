#include <gtest/gtest.h>

#include "runtime/engine.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

TEST(Dispatcher, RoutesSessionCommandsAndEchoesTheId) {
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  json hello = engine.handle(json{{"id", "1"}, {"cmd", "hello"}, {"ipc_version", "1.0"}});
  EXPECT_EQ(hello["ok"], true);
  EXPECT_EQ(hello["id"], "1");
  json status = engine.handle(json{{"id", "2"}, {"cmd", "status"}, {"args", json::array()}});
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["result"]["healthy"], true);
}

TEST(Dispatcher, RefusesWhatItDoesNotKnow) {
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  struct Case {
    json request;
    std::string id;
    std::string message;
  };
  const Case cases[] = {
      {json{{"id", "a"}, {"cmd", "Hello"}}, "a", "unknown command: Hello"},
      {json{{"id", "b"}, {"cmd", "STATUS"}}, "b", "unknown command: STATUS"},
      {json{{"id", "c"}}, "c", "unknown command: "},
      {json{{"id", "d"}, {"cmd", "subscribe"}}, "d", "unknown command: subscribe"},
      {json{{"id", "e"}, {"cmd", "agentx"}}, "e", "unknown command: agentx"},
      {json{{"id", 7}, {"cmd", 3}}, "", "unknown command: "},
      {json::array({"hello"}), "", "unknown command: "},
      {json(42), "", "unknown command: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine.handle(c.request), Engine::fail(c.id, "protocol", c.message, false, ""))
        << c.request;
  }
}

TEST(Dispatcher, HandsEveryAgentNameToTheGateway) {
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  EXPECT_EQ(engine.handle(json{{"id", "g"}, {"cmd", "agent_no_such_thing"}}),
            Engine::fail("g", "protocol", "unknown agent command: agent_no_such_thing", false, ""));
}

}  // namespace
}  // namespace orvane
