#include "runtime/ipc_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/ipc_server.h"
#include "daemon/ipc_client.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

// The engine's socket served in this process: one thread accepts, one
// thread per connection runs the connection loop.
class IpcConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<Engine>(dir_.file("engine.db"));
    engine_->event_sink = broadcast_event;
    std::string err;
    ASSERT_TRUE(ipc_server_listen(server_, socket_path(), err)) << err;
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept(server_.fd, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(threads_mu_);
        connections_.emplace_back(
            [this, fd] { connection_loop(fd, *engine_, kToken, hello_limit_); });
      }
    });
  }
  void TearDown() override {
    clients_.clear();
    shutdown(server_.fd, SHUT_RDWR);
    acceptor_.join();
    close(server_.fd);
    for (std::thread& t : connections_) t.join();
  }

  std::string socket_path() const { return dir_.file("engine.sock"); }

  IpcClient& client() {
    clients_.push_back(std::make_unique<IpcClient>(socket_path()));
    EXPECT_TRUE(clients_.back()->connected());
    return *clients_.back();
  }
  IpcClient& authenticated_client() {
    IpcClient& c = client();
    EXPECT_TRUE(c.handshake(kToken));
    return c;
  }

  TempDir dir_;
  std::chrono::milliseconds hello_limit_ = kHelloLimit;  // set before the first client
  std::unique_ptr<Engine> engine_;
  ipc_server_t server_;
  std::thread acceptor_;
  std::mutex threads_mu_;
  std::vector<std::thread> connections_;
  std::vector<std::unique_ptr<IpcClient>> clients_;
};

json auth_refusal(const std::string& id) {
  return Engine::fail(id, "auth", "IPC session token required or invalid", false, "engine");
}

TEST_F(IpcConnectionTest, HandshakeWithTheTokenOpensTheSession) {
  IpcClient& c = client();
  c.send_json(json{{"id", "h"}, {"cmd", "hello"}, {"ipc_version", "1.0"}, {"session_token", kToken}});
  json hello = c.read_json();
  EXPECT_EQ(hello["ok"], true) << hello;
  EXPECT_EQ(hello["result"]["engine_version"], "0.2.0");
  // Later requests need no token.
  c.send_json(json{{"id", "s"}, {"cmd", "status"}});
  json status = c.read_json();
  EXPECT_EQ(status["id"], "s");
  EXPECT_EQ(status["result"]["healthy"], true);
}

TEST_F(IpcConnectionTest, RefusedHandshakesAreAnsweredAndClosed) {
  struct Case {
    const char* name;
    json request;
  };
  const Case cases[] = {
      {"no token", json{{"id", "1"}, {"cmd", "hello"}, {"ipc_version", "1.0"}}},
      {"wrong token", json{{"id", "1"}, {"cmd", "hello"}, {"ipc_version", "1.0"},
                           {"session_token", "0123456789abcdef0123456789abcdeX"}}},
      {"shorter token", json{{"id", "1"}, {"cmd", "hello"}, {"ipc_version", "1.0"},
                             {"session_token", kToken.substr(0, kToken.size() - 1)}}},
      {"token not text", json{{"id", "1"}, {"cmd", "hello"}, {"ipc_version", "1.0"},
                              {"session_token", 5}}},
      {"status first", json{{"id", "1"}, {"cmd", "status"}, {"session_token", kToken}}},
      {"subscribe first", json{{"id", "1"}, {"cmd", "subscribe"}, {"session_token", kToken}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    IpcClient& c = client();
    // The valid hello after the refused line, in the same write, is not read.
    c.write_raw(k.request.dump() + "\n" +
                json{{"cmd", "hello"}, {"ipc_version", "1.0"}, {"session_token", kToken}}.dump() +
                "\n");
    EXPECT_EQ(c.read_json(), auth_refusal("1"));
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(IpcConnectionTest, RefusedHelloVersionClosesTheConnection) {
  IpcClient& c = authenticated_client();
  c.send_json(json{{"id", "2"}, {"cmd", "hello"}, {"ipc_version", "9"}});
  json reply = c.read_json();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"]["category"], "protocol");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(IpcConnectionTest, BadFramesAreAnsweredAndTheConnectionStays) {
  IpcClient& c = authenticated_client();
  const json invalid = Engine::fail("", "protocol", "invalid JSON frame", false, "");
  for (const std::string& line :
       {std::string(" \r"), std::string("{\"cmd\":\"status\"} tail"),
        std::string("{\"cmd\":\"status\" /* note */}"), std::string("{\"cmd\":\"st\xff\"}"),
        std::string("{"),
        // Read whole: a NUL byte does not end the line early.
        std::string("{\"cmd\":\"status\"}") + '\0' + "{\"cmd\":\"agent_audit_clear\"}"}) {
    c.write_raw(line + "\n");
    EXPECT_EQ(c.read_json(), invalid) << line;
  }
  // Empty lines, also ones ended with CR LF, get no answer; a non-object
  // request is an unknown command.
  c.write_raw("\n\r\n\n\r\n[1,2]\n");
  EXPECT_EQ(c.read_json(), Engine::fail("", "protocol", "unknown command: ", false, ""));
}

TEST_F(IpcConnectionTest, RequestsSplitOrJoinedAcrossWritesAreAnsweredInOrder) {
  IpcClient& c = authenticated_client();
  c.write_raw("{\"id\":\"a\",\"cmd\":\"sta");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  c.write_raw("tus\"}\r\n{\"id\":\"b\",\"cmd\":\"nope\"}\n{\"id\":\"c\",\"cmd\":\"status\"}\n");
  EXPECT_EQ(c.read_json()["id"], "a");
  EXPECT_EQ(c.read_json(), Engine::fail("b", "protocol", "unknown command: nope", false, ""));
  EXPECT_EQ(c.read_json()["id"], "c");
}

TEST_F(IpcConnectionTest, OverlongLineIsRefusedAndClosed) {
  IpcClient& c = authenticated_client();
  ASSERT_TRUE(c.write_raw(std::string(kMaxRequestLine + 1, 'x')));
  EXPECT_EQ(c.read_json(),
            Engine::fail("", "protocol", "request line too long", false, "engine"));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(IpcConnectionTest, BeforeHelloALineIsRefusedPastSixtyFourKibibytes) {
  const json too_long = Engine::fail("", "protocol", "request line too long", false, "engine");
  const std::string hello =
      json{{"cmd", "hello"}, {"ipc_version", "1.0"}, {"session_token", kToken}}.dump();
  const struct {
    const char* name;
    std::string bytes;
  } refused[] = {
      {"unended", std::string(kMaxLineBeforeHello + 1, ' ')},
      {"ended", std::string(kMaxLineBeforeHello + 1, ' ') + hello + "\n"},
      {"a megabyte", std::string(1 << 20, 'x')},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    IpcClient& c = client();
    c.write_raw(r.bytes);
    EXPECT_EQ(c.read_json(), too_long);
    EXPECT_TRUE(c.closed_by_peer());
  }
  // A hello padded to the limit passes, and after it a far longer line is
  // taken.
  IpcClient& c = client();
  c.write_raw(std::string(kMaxLineBeforeHello - hello.size(), ' ') + hello + "\n");
  EXPECT_EQ(c.read_json()["ok"], true);
  c.write_raw(std::string(1 << 20, ' ') + json{{"id", "big"}, {"cmd", "status"}}.dump() + "\n");
  EXPECT_EQ(c.read_json()["id"], "big");
}

TEST_F(IpcConnectionTest, ConnectionWithoutHelloIsClosedAtTheLimit) {
  hello_limit_ = std::chrono::milliseconds(300);
  IpcClient& silent = client();
  IpcClient& trickle = client();
  IpcClient& greeted = authenticated_client();
  // A byte at a time keeps a connection no longer than silence does.
  for (int i = 0; i < 5; ++i) {
    trickle.write_raw("{");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(trickle.closed_by_peer());
  // Past the limit, a connection that said hello stays.
  greeted.send_json(json{{"id", "s"}, {"cmd", "status"}});
  EXPECT_EQ(greeted.read_json()["id"], "s");
}

TEST_F(IpcConnectionTest, SubscriberThatStopsReadingIsCutOff) {
  IpcClient& stalled = authenticated_client();
  stalled.send_json(json{{"id", "sub"}, {"cmd", "subscribe"}});
  IpcClient& reader = authenticated_client();
  reader.send_json(json{{"id", "sub"}, {"cmd", "subscribe"}});
  reader.read_json();
  reader.read_json();

  // Far more than a socket buffers and than the engine keeps waiting for
  // a connection (4 MiB): the stalled peer cannot take it all, and no
  // emitter or other subscriber waits for it.
  constexpr int kEvents = 80;
  const json data{{"blob", std::string(64 << 10, 'e')}};
  std::thread emitter([&] {
    for (int i = 0; i < kEvents; ++i) engine_->emit("folder_changed", data);
  });
  for (int i = 0; i < kEvents; ++i) {
    json e = reader.read_json(30000);
    ASSERT_EQ(e["event"], "folder_changed") << i;
  }
  emitter.join();
  // The stalled connection was shut down: what it had buffered ends
  // before the last event.
  int received = 0;
  while (stalled.read_line(2000)) ++received;
  EXPECT_LT(received, kEvents + 2);  // snapshot and reply included
}

// A client that reads steadily but slowly gets a line that takes far
// longer than the 5 s a stalled client is given: only a client that takes
// nothing for that long is dropped.
TEST_F(IpcConnectionTest, ASlowReaderGetsTheWholeLine) {
  IpcClient& c = authenticated_client();
  c.send_json(json{{"id", "sub"}, {"cmd", "subscribe"}});
  c.read_json();
  c.read_json();
  const std::string blob(3 << 20, 'e');  // under the 4 MiB an unread backlog may hold
  engine_->emit("folder_changed", json{{"blob", blob}});
  std::string line;
  const auto started = std::chrono::steady_clock::now();
  char chunk[32 << 10];
  for (;;) {
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "cut after " << line.size() << " bytes";
    ssize_t n = recv(c.fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0) << "cut after " << line.size() << " bytes";
    line.append(chunk, static_cast<size_t>(n));
    if (line.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(json::parse(line)["data"]["blob"], blob);
  c.send_json(json{{"id", "after"}, {"cmd", "status"}});
  EXPECT_EQ(c.read_json()["id"], "after");
}

// A client that says it is done (shuts down its side) while an event far
// larger than the socket holds is on its way still reads that event whole,
// and then the end: never part of a line.
TEST_F(IpcConnectionTest, ALineBeingWrittenWhenTheClientLeavesIsFinished) {
  IpcClient& c = authenticated_client();
  c.send_json(json{{"id", "sub"}, {"cmd", "subscribe"}});
  c.read_json();
  c.read_json();
  const std::string blob(2 << 20, 'e');
  engine_->emit("folder_changed", json{{"blob", blob}});
  pollfd arrived{c.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&arrived, 1, 5000), 1);  // the engine is writing it
  shutdown(c.fd(), SHUT_WR);
  json event = c.read_json(10000);
  EXPECT_EQ(event["data"]["blob"], blob);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(IpcConnectionTest, SubscribersGetTheSnapshotAndEveryEvent) {
  Account a;
  a.id = "acc-1";
  a.email = "one@example.org";
  std::string err;
  ASSERT_TRUE(engine_->store.add_account(a, err)) << err;

  IpcClient& first = authenticated_client();
  IpcClient& second = authenticated_client();
  IpcClient& quiet = authenticated_client();
  for (IpcClient* c : {&first, &second}) {
    c->send_json(json{{"id", "sub"}, {"cmd", "subscribe"}});
    json snapshot = c->read_json();
    EXPECT_EQ(snapshot["event"], "snapshot");
    ASSERT_EQ(snapshot["data"]["accounts"].size(), 1u);
    EXPECT_EQ(snapshot["data"]["accounts"][0]["id"], "acc-1");
    EXPECT_TRUE(snapshot["data"]["accounts"][0]["last_sync"].is_null());
    EXPECT_EQ(c->read_json(), Engine::ok("sub", json{{"subscribed", true}}));
  }
  // Subscribing again sends another snapshot but adds no second delivery.
  first.send_json(json{{"id", "sub2"}, {"cmd", "subscribe"}});
  EXPECT_EQ(first.read_json()["event"], "snapshot");
  EXPECT_EQ(first.read_json()["id"], "sub2");

  engine_->emit("folder_changed", json{{"account_id", "acc-1"}, {"path", "INBOX"}});
  const json event{{"event", "folder_changed"}, {"data", {{"account_id", "acc-1"}, {"path", "INBOX"}}}};
  EXPECT_EQ(first.read_json(), event);
  EXPECT_EQ(second.read_json(), event);

  // The next line of each is the answer to its next request: no second
  // copy of the event, and nothing at all for the connection that did not
  // subscribe.
  for (IpcClient* c : {&first, &second, &quiet}) {
    c->send_json(json{{"id", "after"}, {"cmd", "status"}});
    EXPECT_EQ(c->read_json()["id"], "after");
  }
}

TEST_F(IpcConnectionTest, ClosedSubscriberIsForgotten) {
  IpcClient& gone = authenticated_client();
  gone.send_json(json{{"id", "sub"}, {"cmd", "subscribe"}});
  gone.read_json();
  gone.read_json();
  gone.write_raw("{\"id\":\"half");  // the peer leaves in the middle of a line
  gone.close_now();
  IpcClient& stays = authenticated_client();
  stays.send_json(json{{"id", "sub"}, {"cmd", "subscribe"}});
  stays.read_json();
  stays.read_json();
  engine_->emit("queue_changed", json::object());
  EXPECT_EQ(stays.read_json()["event"], "queue_changed");
}

}  // namespace
}  // namespace orvane
