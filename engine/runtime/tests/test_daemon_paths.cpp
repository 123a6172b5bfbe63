#include "runtime/daemon_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// Runs daemon_paths with HOME set to home (unset when null).
DaemonPaths paths_for(const char* home, std::vector<std::string> args) {
  if (home) {
    setenv("HOME", home, 1);
  } else {
    unsetenv("HOME");
  }
  std::vector<char*> argv{const_cast<char*>("orvane_engine")};
  for (std::string& a : args) argv.push_back(a.data());
  return daemon_paths(static_cast<int>(argv.size()), argv.data());
}

TEST(DaemonPaths, DefaultsAndOptions) {
  struct Case {
    const char* home;
    std::vector<std::string> args;
    std::string db, socket, token_file;
  };
  const std::vector<Case> cases = {
      {"/h", {}, "/h/.orvane/engine.db", "/h/.orvane/engine.sock", "/h/.orvane/engine.sock.token"},
      {nullptr, {}, "./.orvane/engine.db", "./.orvane/engine.sock", "./.orvane/engine.sock.token"},
      {"/h", {"--socket", "/tmp/s.sock"}, "/h/.orvane/engine.db", "/tmp/s.sock", "/tmp/s.sock.token"},
      {"/h", {"--db"}, "/h/.orvane/engine.db", "/h/.orvane/engine.sock", "/h/.orvane/engine.sock.token"},
      {"/h", {"stray", "-x", "--db", "/a.db", "--db", "/b.db", "--token-file", "/t"},
       "/b.db", "/h/.orvane/engine.sock", "/t"},
      {"/h", {"--token-file", "/t", "--socket", "/s"}, "/h/.orvane/engine.db", "/s", "/t"},
  };
  const char* saved = std::getenv("HOME");
  std::string home = saved ? saved : "";
  for (const Case& c : cases) {
    DaemonPaths p = paths_for(c.home, c.args);
    EXPECT_EQ(p.db, c.db);
    EXPECT_EQ(p.socket, c.socket);
    EXPECT_EQ(p.token_file, c.token_file);
  }
  if (saved) setenv("HOME", home.c_str(), 1);
}

TEST(DaemonPaths, ParentDirectory) {
  EXPECT_EQ(parent_dir_of("/tmp/s.sock"), "/tmp");
  EXPECT_EQ(parent_dir_of("a/b/c.db"), "a/b");
  EXPECT_EQ(parent_dir_of("engine.db"), "");
}

TEST(DaemonPaths, DirectoriesAreCreatedAndTheDatabaseOneMadeOwnerOnly) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("db"));
  chmod(dir.file("db").c_str(), 0755);
  DaemonPaths p{dir.file("db/engine.db"), dir.file("run/a/engine.sock"), dir.file("tok/t")};
  make_daemon_dirs(p);
  struct stat st;
  ASSERT_EQ(stat(dir.file("db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("run/a")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("tok")));
}

}  // namespace
}  // namespace orvane
