// The daemon program among many clients, and clients that ask much of it:
// the room it keeps for the user's own interface, what it holds for all
// clients at once, and requests on the edge of the protocol.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/descriptor_limit.h"
#include "daemon/engine_daemon.h"
#include "daemon/silent_crowd.h"
#include "runtime/engine.h"
#include "runtime/ipc_connection.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

json refusal(const std::string& id, const char* message) {
  return Engine::fail(id, "local", message, true, "engine");
}

// A line of /proc/<pid>/<file> of the engine, from its start on ("VmHWM:",
// "Max open files").
std::string proc_line(const EngineDaemon& daemon, const char* file, const std::string& start) {
  std::ifstream in("/proc/" + std::to_string(daemon.pid()) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(start, 0) == 0) return line;
  }
  return "";
}

// The engine's peak resident memory so far, in MiB.
double peak_mib(const EngineDaemon& daemon) {
  return std::stod(proc_line(daemon, "status", "VmHWM:").substr(6)) / 1024;
}

// The descriptors the engine holds open.
size_t open_descriptors(const EngineDaemon& daemon) {
  const std::filesystem::path fds = "/proc/" + std::to_string(daemon.pid()) + "/fd";
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
}

// The user's interface as a program's event loop connects: without
// blocking, so a full backlog fails the connect at once, and again a few
// milliseconds later while it does, as docs/protocol.md tells a client.
// Empty when it was served: hello, then status.
std::string interface_not_served(const EngineDaemon& daemon) {
  IpcClient interface(daemon.socket_path(), IpcClient::Connect::without_blocking,
                      std::chrono::milliseconds(10000));
  if (!interface.connected()) return std::string("connect: ") + std::strerror(interface.connect_errno());
  if (!interface.handshake(daemon.token())) return "hello not answered";
  interface.send_json(json{{"id", "s"}, {"cmd", "status"}});
  json status = interface.read_json(10000);
  return status.value("id", "") == "s" ? "" : "status answered " + status.dump();
}

// The user's interface gets in however many others hold connections: 512
// clients that said hello and idle, and a program without the token that
// holds 512 connections that never say hello, reopening each one the
// engine closes. Every time the interface connects it is answered (the
// engine once served 512 connections in all and refused every other).
TEST(DaemonClients, TheInterfaceIsServedBesideIdleAndSilentCrowds) {
  RaisedDescriptorLimit limit(4096);  // the engine started below inherits it
  if (!limit.raised()) GTEST_SKIP() << "the descriptor limit cannot be raised to 4096";
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());
  std::vector<std::unique_ptr<IpcClient>> idle;
  for (int i = 0; i < 512; ++i) {
    idle.push_back(std::make_unique<IpcClient>(daemon.socket_path()));
    ASSERT_TRUE(idle.back()->handshake(daemon.token())) << i;
  }
  SilentCrowd crowd(daemon.socket_path(), 512);
  for (int i = 0; i < 3000 && crowd.closed() < 512; ++i) {  // until the room is full and turning over
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(crowd.closed(), 512u);

  for (int i = 0; i < 20; ++i) {
    IpcClient interface(daemon.socket_path());
    ASSERT_TRUE(interface.connected()) << i;
    ASSERT_TRUE(interface.handshake(daemon.token())) << i;
    interface.send_json(json{{"id", "s"}, {"cmd", "status"}});
    json status = interface.read_json();
    ASSERT_EQ(status["result"]["healthy"], true) << i << " " << status;
  }
  // The idle clients were never closed to make room.
  for (auto& client : idle) {
    client->send_json(json{{"id", "after"}, {"cmd", "status"}});
    ASSERT_EQ(client->read_json()["id"], "after");
  }
}

// Connections waiting for their hello make room for newer ones: among
// those that have sent nothing, and among those that have sent something
// but no hello, the one that has waited longest is answered and closed,
// and the newer ones say hello. A connection that said hello is not
// counted.
TEST(DaemonClients, TheConnectionWaitingLongestForItsHelloMakesRoom) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());
  auto waiting_room = [&](const std::string& said) {
    std::vector<std::unique_ptr<IpcClient>> waiting;
    for (size_t i = 0; i < kMaxWaitingForHello; ++i) {
      waiting.push_back(std::make_unique<IpcClient>(daemon.socket_path()));
      if (said.empty()) continue;
      // Answered in turn, so that they wait in this order.
      waiting.back()->write_raw(said);
      EXPECT_EQ(waiting.back()->read_json(),
                Engine::fail("", "protocol", "invalid JSON frame", false, ""));
    }
    return waiting;
  };
  for (const std::string& said : {std::string(), std::string("x\n")}) {
    SCOPED_TRACE(said.empty() ? "sent nothing" : "sent no hello");
    EngineClient greeted(daemon);
    std::vector<std::unique_ptr<IpcClient>> waiting = waiting_room(said);
    IpcClient& oldest = *waiting.front();
    EXPECT_FALSE(oldest.read_line(300)) << "closed before the room was full";
    IpcClient newest(daemon.socket_path());
    newest.write_raw(said);
    EXPECT_EQ(oldest.read_json(), refusal("", kTooManyConnections));
    EXPECT_TRUE(oldest.closed_by_peer());
    if (!said.empty()) newest.read_json();
    EXPECT_TRUE(newest.handshake(daemon.token()));
    EXPECT_TRUE(waiting[1]->handshake(daemon.token()));
    EXPECT_EQ(greeted.result("status")["healthy"], true);
  }
}

// Agent calls come over at most kMaxAgentConnections connections at once:
// a connection whose first agent call finds them all in use is refused it
// and stays open for the user's commands; once one closes, the call goes
// through.
TEST(DaemonClients, AgentCallsHaveARoomOfTheirOwn) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());
  const json unknown = Engine::fail("", "auth", "unknown agent token", false, "");
  auto agent_call = [](EngineClient& c) {
    json reply = c.call("agent_call", {{"token", "orva.0000"}, {"tool", "list_tools"}});
    reply.erase("id");
    return reply;
  };
  json unknown_token = unknown;
  unknown_token.erase("id");
  std::vector<std::unique_ptr<EngineClient>> agents;
  for (size_t i = 0; i < kMaxAgentConnections; ++i) {
    agents.push_back(std::make_unique<EngineClient>(daemon));
    ASSERT_EQ(agent_call(*agents.back()), unknown_token) << i;
    ASSERT_EQ(agent_call(*agents.back()), unknown_token) << i;  // counted once
  }
  EngineClient beyond(daemon);
  json too_many = refusal("", kTooManyAgentConnections);
  too_many.erase("id");
  EXPECT_EQ(agent_call(beyond), too_many);
  EXPECT_EQ(beyond.result("status")["healthy"], true);
  agents.pop_back();
  json after;
  for (int tries = 0; tries < 100; ++tries) {  // until the engine has seen it close
    after = agent_call(beyond);
    if (after != too_many) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after, unknown_token);
}

// What all connections hold at once is bounded: clients that send long
// lines without ending them are refused once together they would pass the
// bound, while the interface's requests are answered; once they have gone,
// a long line is taken again.
TEST(DaemonClients, WhatAllClientsHoldAtOnceIsBounded) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());
  EngineClient interface(daemon);
  const std::string part(20 << 20, ' ');  // of a line, never ended
  std::vector<std::unique_ptr<EngineClient>> senders;
  bool taken = true;
  while (taken && senders.size() <= kHeldBytesLimit / part.size()) {
    senders.push_back(std::make_unique<EngineClient>(daemon));
    taken = senders.back()->ipc().write_raw(part);
    EXPECT_EQ(interface.result("status")["healthy"], true) << senders.size();
  }
  ASSERT_FALSE(taken) << senders.size() << " long lines taken";
  EXPECT_EQ(senders.back()->ipc().read_json(), refusal("", kTooMuchClientData));
  EXPECT_TRUE(senders.back()->ipc().closed_by_peer());
  EXPECT_GE(senders.size(), 4u);  // the bound holds the longest line twice over

  senders.clear();
  json reply;
  for (int tries = 0; tries < 100; ++tries) {  // until the engine has seen them go
    EngineClient after(daemon);
    after.ipc().write_raw(part + json{{"id", "long"}, {"cmd", "status"}}.dump() + "\n");
    reply = after.ipc().read_json(30000);
    if (reply.is_object() && reply.value("id", "") == "long") break;
    ASSERT_EQ(reply, refusal("", kTooMuchClientData));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reply["result"]["healthy"], true);
}

// The largest bulk-import batches, two at once, are read and stored: the
// bound is room for two of them, what their lines hold as they grow and
// what they become. Both lines are whole in the engine before either ends,
// so both are read into their trees together. (A 31 MiB line held 47 MiB
// as its buffer grew, and two of them were both refused in 8 of 20 tries.)
TEST(DaemonClients, TwoOfTheLargestBatchesAreReadAtOnce) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());
  constexpr size_t kBatchText = 32u << 20;  // the batch limit of the messages' text
  constexpr int kEntries = 500;
  std::vector<std::unique_ptr<EngineClient>> importers;
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    importers.push_back(std::make_unique<EngineClient>(daemon));
    EngineClient& importer = *importers.back();
    const std::string session = importer.result(
        "bulk_import_begin", {{"email", "big" + std::to_string(i) + "@example.test"}})["session_id"];
    importer.result("bulk_import_folders", {{"session_id", session}, {"folders", {"INBOX"}}});
    // The bodies fill the batch to its limit.
    auto entry = [](int n, const std::string& body) {
      return R"({"body_text":")" + body + R"(","subject":"big )" + std::to_string(n) +
             R"(","uid":)" + std::to_string(n + 1) + "}";
    };
    size_t filled = 1;  // the brackets, the commas and the entries without their bodies
    for (int n = 0; n < kEntries; ++n) filled += entry(n, "").size() + 1;
    std::string messages = "[";
    for (int n = 0; n < kEntries; ++n) {
      messages += (n == 0 ? "" : ",") +
                  entry(n, std::string((kBatchText - filled) / kEntries, 'a' + n % 26));
    }
    messages += "]";
    ASSERT_LE(messages.size(), kBatchText);
    ASSERT_GT(messages.size(), kBatchText - kEntries);
    lines.push_back(R"({"id":"batch","cmd":"bulk_import_messages","args":{"session_id":")" +
                    session + R"(","folder":"INBOX","messages":)" + messages + "}}");
  }
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&, i] { importers[i]->ipc().write_raw(lines[i]); });
  }
  for (std::thread& t : writers) t.join();
  for (auto& importer : importers) importer->ipc().write_raw("\n");
  for (auto& importer : importers) {
    json reply = importer->ipc().read_json(120000);
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    EXPECT_EQ(reply["result"]["accepted"], kEntries);
  }
}

// A line that holds more, with what it becomes, than the engine holds for
// all its clients could never be read: it is refused as such, not as one
// to send again once others are done (a line of 56 to 63 MiB was refused
// "too much client data held at once" every time). The connection stays
// open.
TEST(DaemonClients, ALineThatCanNeverBeHeldIsRefusedForGood) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());
  EngineClient client(daemon);
  auto status = [](const std::string& pad) {
    return R"({"id":"huge","cmd":"status","args":{"pad":)" + pad + "}}\n";
  };
  // Texts of 110 bytes take twice that once read: a line of 53 MiB, which
  // with what it becomes holds more than the bound.
  std::string texts = "[";
  const std::string text = "\"" + std::string(110, 'x') + "\"";
  for (size_t i = 0; i < kMaxRequestValues - 5000; ++i) texts += (i == 0 ? "" : ",") + text;
  const std::string many = status(texts + "]");
  ASSERT_LT(many.size(), kMaxRequestLine);
  client.ipc().write_raw(many);
  EXPECT_EQ(client.ipc().read_json(120000),
            Engine::fail("huge", "protocol", kRequestTooLarge, false, "engine"));
  EXPECT_EQ(client.result("status")["healthy"], true);
}

// A request line that would become many values is refused where the count
// is passed, before it is read further: a 16 MiB line of empty arrays
// became 682 MB for status and 908 MB for an agent call (copied again),
// and four agent calls at once took 3.7 GB. The connection stays open, and
// the engine's memory stays far below what such lines became.
TEST(DaemonClients, ALineOfManyValuesIsRefusedWhereTheCountIsPassed) {
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());
  // The arguments' "pad": an array of empty arrays.
  auto pad = [](size_t arrays) {
    std::string text = "[";
    for (size_t i = 0; i < arrays; ++i) text += i == 0 ? "[]" : ",[]";
    return text + "]";
  };
  // Five values and the arrays: the request, its id, cmd, args and pad.
  auto status = [&](size_t arrays) {
    return R"({"id":"many","cmd":"status","args":{"pad":)" + pad(arrays) + "}}\n";
  };
  const json too_many = Engine::fail("many", "protocol", kTooManyValues, false, "");
  EngineClient client(daemon);
  client.ipc().write_raw(status(kMaxRequestValues - 5));
  EXPECT_EQ(client.ipc().read_json(60000)["result"]["healthy"], true);
  client.ipc().write_raw(status(kMaxRequestValues - 4));
  EXPECT_EQ(client.ipc().read_json(60000), too_many);
  EXPECT_EQ(client.result("status")["healthy"], true);  // the connection stays open

  const double before = peak_mib(daemon);
  const std::string huge =
      R"({"id":"many","cmd":"agent_call","args":{"token":"orva.0000","tool":"list_tools","args":{"pad":)" +
      pad((16u << 20) / 3) + "}}}\n";
  std::vector<std::unique_ptr<EngineClient>> agents;
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    agents.push_back(std::make_unique<EngineClient>(daemon));
    senders.emplace_back([&huge, &agent = *agents.back()] { agent.ipc().write_raw(huge); });
  }
  for (std::thread& t : senders) t.join();
  for (auto& agent : agents) {
    json reply = agent->ipc().read_json(60000);
    // Refused for its values, or, where the others hold what the engine
    // holds for its clients, for that.
    if (reply != too_many) {
      EXPECT_EQ(reply, refusal("many", kTooMuchClientData));
    }
    EXPECT_EQ(agent->result("status")["healthy"], true);
  }
  // Nothing of them reached the gateway: no call was audited.
  EXPECT_EQ(client.result("agent_audit_list")["entries"].size(), 0u);
  EXPECT_LT(peak_mib(daemon) - before, 1024) << "the four lines are 64 MiB; they became 3.7 GB";
}

// However a program floods the socket with connections that never say
// hello, reopening each one the engine closes at once, or connects and
// closes without end, the user's interface is served every time it
// connects, also without blocking: a short backlog stayed full, so that a
// connect without blocking failed; a client caught between its connect
// and its hello was refused as the one that had waited longest; and a
// flood larger than the rooms kept the backlog full of connections the
// engine took a second each to let go, with the interface's hello behind
// them. Here each flood is twice the rooms. Once a flood has gone, the
// engine holds no descriptor of it: the connections it let go are closed
// on a thread of their own.
TEST(DaemonClients, AnInterfaceThatConnectsWithoutBlockingIsServedBesideFloods) {
  RaisedDescriptorLimit limit(4096);  // for the crowds' connections
  if (!limit.raised()) GTEST_SKIP() << "the descriptor limit cannot be raised to 4096";
  TempDir dir;
  EngineDaemon daemon(dir.path());
  ASSERT_TRUE(daemon.start());
  ASSERT_EQ(interface_not_served(daemon), "");
  const size_t at_rest = open_descriptors(daemon);  // the interface's own, or not yet closed
  constexpr size_t kRooms = 2 * kMaxWaitingForHello + kMaxFreshConnections;
  const struct {
    const char* name;
    SilentCrowd::Says says;
    size_t turned_over;  // connections the crowd has seen closed before the interface connects
  } floods[] = {
      {"that send nothing", SilentCrowd::Says::nothing, 2 * kRooms},
      {"that send one byte", SilentCrowd::Says::one_byte, 2 * kRooms},
      {"slow hellos", SilentCrowd::Says::slow_hello, 2 * kRooms},
      {"that close at once", SilentCrowd::Says::closes_at_once, 20000},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    {
      SilentCrowd crowd(daemon.socket_path(), 2 * kRooms, f.says);
      for (int i = 0; i < 3000 && crowd.closed() < f.turned_over; ++i) {  // turning over
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_GE(crowd.closed(), kMaxWaitingForHello);
      for (int i = 0; i < 10; ++i) ASSERT_EQ(interface_not_served(daemon), "") << i;
    }
    size_t open = open_descriptors(daemon);
    for (int i = 0; i < 1000 && open > at_rest; ++i) {  // until the engine has seen them go
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      open = open_descriptors(daemon);
    }
    EXPECT_LE(open, at_rest);
  }
}

// With the common limit of 1,024 open files, about 1,000 connections that
// said hello took every descriptor: the interface's connect then hung, and
// the engine did nothing. The engine raises its soft limit to the hard one
// as it starts; where the hard one is 1,024 too, it keeps descriptors back
// for its store, its servers and the connections still waiting for their
// hello, and a hello beyond the rest is answered at once that there are
// too many connections. The others are served on, the store works, and a
// place given up is taken again.
TEST(DaemonClients, TheDescriptorLimitLeavesRoomForTheEngineAndAnswersBeyondIt) {
  RaisedDescriptorLimit mine(4096);  // for the clients of this test
  if (!mine.raised()) GTEST_SKIP() << "the descriptor limit cannot be raised to 4096";
  TempDir raised_dir;
  EngineDaemon raised(raised_dir.path());
  raised.limit_descriptors(1024, 4096);
  ASSERT_TRUE(raised.start());
  EXPECT_NE(proc_line(raised, "limits", "Max open files").find(" 4096 "), std::string::npos)
      << proc_line(raised, "limits", "Max open files");
  raised.stop();

  TempDir dir;
  EngineDaemon daemon(dir.path());
  daemon.limit_descriptors(1024, 1024);
  ASSERT_TRUE(daemon.start());
  const size_t greeted = 1024 - kReservedDescriptors - 2 * kMaxWaitingForHello - kMaxFreshConnections;
  EngineClient interface(daemon);
  std::vector<std::unique_ptr<IpcClient>> clients;
  while (clients.size() + 1 < greeted) {
    clients.push_back(std::make_unique<IpcClient>(daemon.socket_path()));
    ASSERT_TRUE(clients.back()->handshake(daemon.token())) << clients.size();
  }
  for (int i = 0; i < 5; ++i) {
    IpcClient beyond(daemon.socket_path());
    ASSERT_TRUE(beyond.connected()) << i;
    beyond.send_json(json{{"id", "hs"}, {"cmd", "hello"}, {"ipc_version", "1.0"},
                          {"session_token", daemon.token()}});
    EXPECT_EQ(beyond.read_json(), refusal("", kTooManyConnections)) << i;
    EXPECT_TRUE(beyond.closed_by_peer()) << i;
  }
  EXPECT_EQ(interface.result("status")["healthy"], true);
  interface.result("add_account", {{"email", "ann@example.org"}});
  EXPECT_EQ(interface.result("list_accounts")["accounts"].size(), 1u);
  interface.result("search", {{"account_id", interface.result("list_accounts")["accounts"][0]["id"]},
                              {"query", "budget"}});
  clients.pop_back();
  bool served = false;
  for (int tries = 0; tries < 100 && !served; ++tries) {  // until the engine has seen it close
    IpcClient after(daemon.socket_path());
    served = after.handshake(daemon.token());
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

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
