// The socket transport: argument choice, path limits, stale files, the one
// client, where events go before and after it connects, exit statuses.

#include "helper_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace sdtest;

namespace {

// A socket path of exactly `length` bytes inside `dir`.
std::string pathOfLength(const fs::path& dir, size_t length) {
  std::string base = dir.string() + "/";
  return base + std::string(length - base.size(), 's');
}

TEST(LineTransport, ServesOneClientAndExitsWhenItCloses) {
  DataDir dir;
  std::string path = (dir.path / "run" / "deeper" / "helper.sock").string();
  HelperProcess helper(dir.path, {"--socket", path, "--socket", (dir.path / "other.sock").string()});
  SocketClient client(path);
  ASSERT_TRUE(client.connected());
  EXPECT_FALSE(fs::exists(dir.path / "other.sock"));
  // The directories it made and the socket are the owner's alone.
  auto mode = [](const fs::path& p) {
    struct stat info {};
    ::lstat(p.c_str(), &info);
    return info.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir.path / "run"), 0700u);
  EXPECT_EQ(mode(dir.path / "run" / "deeper"), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  // Two requests in one write, then one split across writes.
  client.sendRaw("{\"id\":1,\"op\":\"ping\"}\n{\"id\":2,\"op\":\"nope\"}\n{\"id\":");
  EXPECT_EQ(client.reply(), Json({{"id", 1}, {"ok", true}, {"result", {{"pong", true}, {"protocol", 1}}}}));
  EXPECT_EQ(client.reply(), Json({{"id", 2}, {"ok", false}, {"error", "unknown op: nope"}}));
  client.sendRaw("3,\"op\":\"ping\"}\n");
  EXPECT_EQ(client.reply()["id"], 3);
  // Lines that are no request are refused here too; a blank line ended
  // with CR LF is skipped.
  client.sendRaw("garbage\n[]\n\r\n{\"id\":4,\"op\":\"ping\"}\n");
  EXPECT_EQ(client.reply(), Json({{"id", nullptr}, {"ok", false}, {"error", "request is not JSON"}}));
  EXPECT_EQ(client.reply(),
            Json({{"id", nullptr}, {"ok", false}, {"error", "request is not a JSON object"}}));
  EXPECT_EQ(client.reply()["id"], 4);
  // A second client is never served.
  SocketClient second(path);
  ASSERT_TRUE(second.connected());
  second.send({{"id", 9}, {"op", "ping"}});
  EXPECT_FALSE(second.reader.readLine(200));
  client.close();
  EXPECT_EQ(helper.waitExit(), 0);
  EXPECT_FALSE(helper.reader.readLine(100));  // nothing went to standard output
}

TEST(LineTransport, SocketPathLimitsAndSetupFailures) {
  DataDir dir;
  struct Case {
    std::string name;
    std::string path;
    int exitStatus;  // -1: still serving
  };
  std::string blockedDir = (dir.path / "file").string();
  dir.writeText("file", "not a directory");
  const std::vector<Case> cases = {
      {"103 bytes", pathOfLength(dir.path, 103), -1},
      {"104 bytes", pathOfLength(dir.path, 104), 2},
      {"directory is a file", blockedDir + "/helper.sock", 2},
      {"empty path", "", 2},
  };
  for (const Case& c : cases) {
    HelperProcess helper(dir.path, {"--socket", c.path});
    EXPECT_EQ(helper.waitExit(c.exitStatus < 0 ? 300 : 5000), c.exitStatus) << c.name;
    if (c.exitStatus < 0) {
      SocketClient client(c.path);
      ASSERT_TRUE(client.connected()) << c.name;
      EXPECT_EQ(client.call({{"op", "ping"}})["ok"], true) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(c.path)) << c.name;
    }
  }
}

// A socket file that an earlier run left behind, with nobody listening.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// Only a stale socket is removed from the path; anything else stays, and a
// path refused as too long is not touched at all.
TEST(LineTransport, OnlyAStaleSocketIsReplaced) {
  DataDir dir;
  struct Case {
    std::string name;
    std::string path;
    bool staleSocket;  // else a regular file
    bool serves;
  };
  const std::vector<Case> cases = {
      {"stale socket", (dir.path / "helper.sock").string(), true, true},
      {"stale socket, 103 bytes", pathOfLength(dir.path, 103), true, true},
      {"regular file", (dir.path / "notes.txt").string(), false, false},
      {"regular file, path too long", pathOfLength(dir.path, 104), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.staleSocket) leaveStaleSocket(c.path);
    else dir.writeText(fs::path(c.path).filename(), "keep me");
    HelperProcess helper(dir.path, {"--socket", c.path});
    if (c.serves) {
      SocketClient client(c.path);
      ASSERT_TRUE(client.connected());
      EXPECT_EQ(client.call({{"id", 1}, {"op", "ping"}})["ok"], true);
      continue;
    }
    EXPECT_EQ(helper.waitExit(), 2);
    std::ifstream in(c.path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
  }
}

// A second program started on the socket of one that runs leaves it alone:
// it exits with status 2 and says why, and the first still serves its one
// client. Once the first has ended, its socket is stale and replaced.
TEST(LineTransport, ASecondHelperOnALiveSocketLeavesTheFirstServing) {
  DataDir dir;
  std::string path = (dir.path / "helper.sock").string();
  std::optional<HelperProcess> first(std::in_place, dir.path, std::vector<std::string>{"--socket", path});
  for (int i = 0; i < 500 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  HelperProcess second(dir.path, {"--socket", path}, {}, true);
  EXPECT_EQ(second.waitExit(), 2);
  std::optional<std::string> message = second.errors.readLine();
  ASSERT_TRUE(message);
  EXPECT_NE(message->find(path), std::string::npos) << *message;
  {
    SocketClient client(path);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.call({{"id", 1}, {"op", "ping"}})["ok"], true);
  }
  EXPECT_EQ(first->waitExit(), 0);
  first.reset();
  HelperProcess third(dir.path, {"--socket", path});
  SocketClient client(path);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.call({{"id", 2}, {"op", "ping"}})["ok"], true);
}

TEST(LineTransport, EventsGoToStandardOutputUntilTheClientConnects) {
  DataDir dir;
  dir.write("calendar.json", Json::object());
  std::string path = (dir.path / "helper.sock").string();
  HelperProcess helper(dir.path, {"--socket", path});
  // Wait until the helper listens (the socket file appears) before changing
  // the store, so that its watcher is in place.
  for (int i = 0; i < 500 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  dir.write("calendar.json", {{"calendars", Json::array()}});
  EXPECT_TRUE(helper.event("calendarChanged"));
  SocketClient client(path);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.call({{"op", "ping"}})["ok"], true);  // the sink has switched
  dir.write("contacts.json", {{"contacts", Json::array()}});
  EXPECT_TRUE(client.event("contactsChanged"));
  EXPECT_FALSE(helper.reader.readLine(100));
}

}  // namespace
