/*
 * Checks, against real files in temporary directories, how ipc_server_listen treats what already
 * sits at the socket path, and what ipc_default_endpoint derives from HOME. A successful listen
 * hands back the descriptor and path, and the tests close that descriptor themselves. The helpers
 * read modes, contents and file types from the disk, so the checks do not rest on what the server
 * says about itself.
 */
#include "runtime/ipc_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "daemon/ipc_client.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// A failed stat gives 0, so a missing file cannot pass for one with mode 0600.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_socket(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file with nobody listening, as a killed engine leaves it.
void leave_stale_socket(const std::string& path) {
  ipc_server_t dead;
  std::string err;
  ASSERT_TRUE(ipc_server_listen(dead, path, err)) << err;
  // Closing the descriptor ends the listening but leaves the bound name on disk, which is what
  // makes the file stale.
  close(dead.fd);
}

TEST(IpcServer, ListensOwnerOnlyAndReplacesAStaleSocket) {
  TempDir dir;
  std::string path = dir.file("engine.sock");
  leave_stale_socket(path);
  ASSERT_TRUE(is_socket(path));
  mode_t old_mask = umask(0);  // the socket must not depend on the caller's mask
  ipc_server_t server;
  std::string err;
  bool listening = ipc_server_listen(server, path, err);
  // Restored before the assertion: a fatal failure returns at once and would leave the whole
  // process with mask 0.
  umask(old_mask);
  ASSERT_TRUE(listening) << err;
  EXPECT_GE(server.fd, 0);
  EXPECT_EQ(server.path, path);
  EXPECT_TRUE(is_socket(path));
  EXPECT_EQ(mode_of(path), 0600u);
  close(server.fd);
}

TEST(IpcServer, AnythingButAStaleSocketIsLeftInPlace) {
  TempDir dir;
  std::string file = dir.file("file.sock");
  std::ofstream(file) << "the user's notes";
  std::filesystem::create_directory(dir.file("dir.sock"));
  std::string live = dir.file("live.sock");
  ipc_server_t first;
  std::string err;
  ASSERT_TRUE(ipc_server_listen(first, live, err)) << err;

  const struct {
    std::string path, err;
  } cases[] = {
      {file, "the path holds a file that is not a socket; it is left as it is"},
      {dir.file("dir.sock"), "the path holds a file that is not a socket; it is left as it is"},
      {live, "another process is listening on this socket"},
  };
  for (const auto& c : cases) {
    ipc_server_t server;
    EXPECT_FALSE(ipc_server_listen(server, c.path, err)) << c.path;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(server.fd, -1);
  }
  EXPECT_EQ(read_text(file), "the user's notes");
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("dir.sock")));
  // The first listener still takes connections.
  IpcClient client(live);
  EXPECT_TRUE(client.connected());
  close(first.fd);
}

TEST(IpcServer, BindFailureNamesTheCall) {
  TempDir dir;
  ipc_server_t server;
  std::string err;
  EXPECT_FALSE(ipc_server_listen(server, dir.file("no/such/dir/engine.sock"), err));
  EXPECT_EQ(err, "bind: No such file or directory");
  EXPECT_EQ(server.fd, -1);
}

TEST(IpcServer, PathTooLongForASocketAddressIsRefused) {
  TempDir dir;
  std::string path = dir.path() + "/";
  // A directory of 20 characters, slash included, gets 88 letters to reach 108. It must not be
  // longer than 108 itself, or the unsigned subtraction wraps.
  path += std::string(108 - path.size(), 's');  // one byte more than the address holds
  ipc_server_t server;
  std::string err;
  EXPECT_FALSE(ipc_server_listen(server, path, err));
  EXPECT_EQ(err, "socket path too long (108 bytes, at most 107)");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path.substr(0, 103)));

  path.pop_back();  // 107 bytes fit
  ASSERT_TRUE(ipc_server_listen(server, path, err)) << err;
  EXPECT_TRUE(is_socket(path));
  close(server.fd);
}

TEST(IpcServer, DefaultEndpointFollowsHome) {
  const char* saved = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string home = saved ? saved : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(ipc_default_endpoint(), "/home/someone/.orvane/engine.sock");
  unsetenv("HOME");
  EXPECT_EQ(ipc_default_endpoint(), "./.orvane/engine.sock");
  // If HOME was unset at the start, the unsetenv above has already restored that state.
  if (saved) setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace orvane
