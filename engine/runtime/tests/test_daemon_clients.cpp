// The daemon program and what its clients ask of it: requests on the edge
// of the protocol.

#include <gtest/gtest.h>

#include <string>

#include "daemon/engine_daemon.h"
#include "runtime/engine.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// "subscribe" takes its arguments as every command does: "args" that are
// not an object are refused, and nothing is subscribed.
TEST(DaemonClients, SubscribeRefusesArgsThatAreNotAnObject) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());
  IpcClient client(daemon.socket_path());
  ASSERT_TRUE(client.handshake(daemon.token()));
  for (const json& args : {json::array(), json("all"), json(5), json(true)}) {
    client.send_json(json{{"id", "sub"}, {"cmd", "subscribe"}, {"args", args}});
    EXPECT_EQ(client.read_json(), Engine::fail("sub", "protocol", "args must be an object", false, ""))
        << args;
  }
  // Nothing was subscribed: no event comes of another client's change.
  EngineClient other(daemon);
  other.result("add_account", {{"email", "ann@example.org"}});
  EXPECT_FALSE(client.read_line(500));
  for (const json& request : {json{{"id", "a"}, {"cmd", "subscribe"}, {"args", json::object()}},
                              json{{"id", "b"}, {"cmd", "subscribe"}, {"args", nullptr}},
                              json{{"id", "c"}, {"cmd", "subscribe"}}}) {
    client.send_json(request);
    EXPECT_EQ(client.read_json()["event"], "snapshot") << request;
    EXPECT_EQ(client.read_json(), Engine::ok(request["id"], json{{"subscribed", true}})) << request;
  }
}

}  // namespace
}  // namespace orvane
