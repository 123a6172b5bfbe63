#include "runtime/ipc_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool is_socket(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(IpcServer, ListensOwnerOnlyAndReplacesAStaleFile) {
  TempDir dir;
  std::string path = dir.file("engine.sock");
  std::ofstream(path) << "left by an earlier run";
  mode_t old_mask = umask(0);  // the socket must not depend on the caller's mask
  ipc_server_t server;
  std::string err;
  bool listening = ipc_server_listen(server, path, err);
  umask(old_mask);
  ASSERT_TRUE(listening) << err;
  EXPECT_GE(server.fd, 0);
  EXPECT_EQ(server.path, path);
  EXPECT_TRUE(is_socket(path));
  EXPECT_EQ(mode_of(path), 0600u);
  close(server.fd);
}

TEST(IpcServer, BindFailureNamesTheCall) {
  TempDir dir;
  ipc_server_t server;
  std::string err;
  EXPECT_FALSE(ipc_server_listen(server, dir.file("no/such/dir/engine.sock"), err));
  EXPECT_EQ(err, "bind: No such file or directory");
  EXPECT_EQ(server.fd, -1);
}

TEST(IpcServer, OverlongPathIsCutAt103Bytes) {
  TempDir dir;
  std::string path = dir.path() + "/";
  path += std::string(110 - path.size(), 's');
  ipc_server_t server;
  std::string err;
  ASSERT_TRUE(ipc_server_listen(server, path, err)) << err;
  EXPECT_TRUE(is_socket(path.substr(0, 103)));
  close(server.fd);
}

TEST(IpcServer, DefaultEndpointFollowsHome) {
  const char* saved = std::getenv("HOME");
  std::string home = saved ? saved : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(ipc_default_endpoint(), "/home/someone/.orvane/engine.sock");
  unsetenv("HOME");
  EXPECT_EQ(ipc_default_endpoint(), "./.orvane/engine.sock");
  if (saved) setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace orvane
