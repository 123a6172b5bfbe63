#include <gtest/gtest.h>

#include <string>

#include "commands/tests/account_daemon.h"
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

// Requests a client may send by mistake or to do harm, through the engine
// program's socket: each gets its exact refusal, changes nothing, and the
// engine goes on answering.
class BadRequests : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e.started());
    account = e.add_account(json{{"email", "bad@example.test"}, {"password", "pw"}})["id"];
    message = client().result("import_eml", json{{"account_id", account}, {"raw", "Subject: s\r\n\r\nb"}})["id"];
    json agent = client().result("agent_register", json{{"name", "helper"}});
    agent_id = agent["agent_id"];
    token = agent["token"];
    client().result("agent_set_grant", json{{"agent_id", agent_id}, {"account_id", account}, {"tier", "read"}});
  }

  EngineClient& client() { return e.client(); }

  // The reply to one line written as it stands.
  json raw_reply(const std::string& line) {
    client().ipc().write_raw(line + "\n");
    for (int i = 0; i < 100; ++i) {
      json reply = client().ipc().read_json(30000);
      if (!reply.contains("event")) return reply;
    }
    return json();
  }

  bool still_answers() { return client().call("status").value("ok", false); }

  AccountDaemon e;
  std::string account;
  std::string message;
  std::string agent_id;
  std::string token;
};

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(BadRequests, EachIsRefusedExactlyAndTheEngineGoesOn) {
  const std::string too_long =
      "query too long (at most 1000 bytes and 64 search terms)";
  std::string many_terms;
  for (int i = 0; i < 65; ++i) many_terms += "w" + std::to_string(i) + " ";
  std::string repeated;
  while (repeated.size() < (1u << 20)) repeated += "x y ";
  const struct {
    const char* name;
    std::string line;  // written as it stands
    json error;
  } cases[] = {
      {"200,000 nested arrays in a command's args",
       R"({"id":"q","cmd":"search","args":{"query":)" + nested(200000) + "}}",
       refusal("protocol", "request nested too deeply", false, "")},
      {"200,000 nested arrays in an agent tool's args",
       R"({"id":"q","cmd":"agent_call","args":{"tool":"search_messages","args":{"x":)" +
           nested(200000) + "}}}",
       refusal("protocol", "request nested too deeply", false, "")},
      {"a megabyte of search terms",
       json{{"id", "q"}, {"cmd", "search"}, {"args", {{"account_id", account}, {"query", repeated}}}}.dump(),
       refusal("protocol", too_long, false, "")},
      {"65 search terms",
       json{{"id", "q"}, {"cmd", "search"}, {"args", {{"query", many_terms}}}}.dump(),
       refusal("protocol", too_long, false, "")},
      {"an event search past the limit",
       json{{"id", "q"}, {"cmd", "search_calendar_events"}, {"args", {{"query", repeated}}}}.dump(),
       refusal("protocol", too_long, false, "")},
      {"the agents' message search past the limit",
       json{{"id", "q"},
            {"cmd", "agent_call"},
            {"args", {{"token", token}, {"tool", "search_messages"},
                      {"args", {{"account_id", account}, {"query", many_terms}}}}}}.dump(),
       refusal("protocol", too_long, false, account)},
      {"a port given as text",
       json{{"id", "q"}, {"cmd", "update_account"}, {"args", {{"account_id", account}, {"imap_port", "1143"}}}}.dump(),
       refusal("protocol", "imap_port must be an integer", false, account)},
      {"a port past any integer",
       json{{"id", "q"}, {"cmd", "update_account"}, {"args", {{"account_id", account}, {"imap_port", 4294968289}}}}.dump(),
       refusal("protocol", "imap_port out of range", false, account)},
      {"a TLS flag given as text",
       json{{"id", "q"}, {"cmd", "add_account"}, {"args", {{"email", "x@example.test"}, {"imap_tls", "false"}}}}.dump(),
       refusal("protocol", "imap_tls must be a boolean", false, "")},
      {"a page size given as text",
       json{{"id", "q"}, {"cmd", "list_messages"}, {"args", {{"account_id", account}, {"limit", "5"}}}}.dump(),
       refusal("protocol", "limit must be an integer", false, "")},
      {"a flag given as a word",
       json{{"id", "q"}, {"cmd", "set_flags"}, {"args", {{"message_id", message}, {"seen", "yes"}}}}.dump(),
       refusal("protocol", "seen must be a boolean", false, "")},
      {"args that are no object",
       json{{"id", "q"}, {"cmd", "list_messages"}, {"args", json::array({account})}}.dump(),
       refusal("protocol", "args must be an object", false, "")},
      {"a message read without its id",
       json{{"id", "q"}, {"cmd", "get_message"}, {"args", json::object()}}.dump(),
       refusal("protocol", "message_id required", false, "")},
      {"an account command without its account",
       json{{"id", "q"}, {"cmd", "stop_sync"}, {"args", json::object()}}.dump(),
       refusal("protocol", "account_id required", false, "")},
      {"a new folder with a line break",
       json{{"id", "q"}, {"cmd", "create_folder"}, {"args", {{"account_id", account}, {"folder", "A\nB"}}}}.dump(),
       refusal("protocol", "folder must not contain a control character", false, account)},
      {"a move into a folder with a control byte",
       json{{"id", "q"}, {"cmd", "move_message"}, {"args", {{"message_id", message}, {"dest_folder", "A\x01"}}}}.dump(),
       refusal("protocol", "dest_folder must not contain a control character", false, "")},
      {"an import into a folder with a line break",
       json{{"id", "q"}, {"cmd", "import_eml"}, {"args", {{"account_id", account}, {"folder", "A\r"}}}}.dump(),
       refusal("protocol", "folder must not contain a control character", false, account)},
      {"a sync of a folder with a control byte",
       json{{"id", "q"}, {"cmd", "sync_folder"}, {"args", {{"account_id", account}, {"folder", "A\x7F"}}}}.dump(),
       refusal("protocol", "folder must not contain a control character", false, account)},
      {"a send preference given as a word",
       json{{"id", "q"}, {"cmd", "agent_set_send_prefs"}, {"args", {{"agent_id", agent_id}, {"hourly_cap", 5}, {"strict", "yes"}}}}.dump(),
       refusal("protocol", "strict must be a boolean", false, "")},
      {"retention days given as text",
       json{{"id", "q"}, {"cmd", "agent_set_retention"}, {"args", {{"days", "30"}}}}.dump(),
       refusal("protocol", "days must be an integer", false, "")},
      {"an agent tool's message id given as a number",
       json{{"id", "q"},
            {"cmd", "agent_call"},
            {"args", {{"token", token}, {"tool", "get_message"}, {"args", {{"message_id", 7}}}}}}.dump(),
       refusal("protocol", "message_id must be a string", false, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_reply(c.line), (json{{"id", "q"}, {"ok", false}, {"error", c.error}}));
    EXPECT_TRUE(still_answers());
  }

  // Nothing the refusals named was stored: the port, the flags and the
  // send preferences are as they were, and no folder was made.
  json listed = client().result("list_accounts")["accounts"][0];
  EXPECT_EQ(listed["imap_port"], 993);
  EXPECT_EQ(client().result("get_message", {{"message_id", message}})["flags"]["seen"], false);
  json prefs = client().result("agent_list")["agents"][0];
  EXPECT_EQ(prefs["send_hourly_cap"], 10);
  EXPECT_EQ(client().result("agent_list")["audit_retention_days"], 90);
  EXPECT_EQ(client().result("list_folders", {{"account_id", account}})["folders"].size(), 1u);
}

TEST_F(BadRequests, DeepNestingIsRefusedBeforeHelloToo) {
  IpcClient fresh(e.daemon().socket_path());
  ASSERT_TRUE(fresh.connected());
  // Within the length a connection may send before its hello.
  fresh.write_raw(R"({"id":"n","cmd":"hello","x":)" + nested(30000) + "}\n");
  EXPECT_EQ(fresh.read_json(30000),
            Engine::fail("n", "protocol", "request nested too deeply", false, ""));
  EXPECT_TRUE(fresh.handshake(e.daemon().token()));
  EXPECT_TRUE(still_answers());
}

}  // namespace
}  // namespace orvane
