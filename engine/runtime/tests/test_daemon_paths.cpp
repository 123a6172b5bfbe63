/*
 * Checks how the daemon's command line becomes the paths it uses, and which directories are then
 * created with which modes. The argument tests go through parse_for, which changes HOME for the
 * whole process, so they run in a fixture that puts back a value set before. The directory tests
 * work on real directories under a temporary one and read the permission bits back from disk.
 */
#include "runtime/daemon_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// A path that cannot be read gives 0, which matches no mode expected below, so a directory that
// was not created fails its check. The mask drops the file type and keeps the permission bits with
// setuid, setgid and sticky.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs parse_daemon_args with HOME set to home (unset when null).
bool parse_for(const char* home, std::vector<std::string> args, DaemonArgs& out, std::string& err) {
  if (home) {
    setenv("HOME", home, 1);
  } else {
    unsetenv("HOME");
  }
  // The parser wants writable char pointers, so they point into args, this function's own copy,
  // which outlives the call.
  std::vector<char*> argv{const_cast<char*>("orvane_engine")};
  for (std::string& a : args) argv.push_back(a.data());
  return parse_daemon_args(static_cast<int>(argv.size()), argv.data(), out, err);
}

class DaemonArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Copied into a string, since a later setenv may invalidate the pointer that getenv gave.
    saved_ = home ? std::optional<std::string>(home) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) setenv("HOME", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(DaemonArgsTest, DefaultsAndOptions) {
  struct Case {
    const char* home;
    std::vector<std::string> args;
    std::string db, socket, token_file;
    bool help = false, version = false;
  };
  // The token file follows the socket, so /tmp/s.sock gives /tmp/s.sock.token, unless --token-file
  // names one, in either order. Of two --db options the last counts.
  const std::vector<Case> cases = {
      {"/h", {}, "/h/.orvane/engine.db", "/h/.orvane/engine.sock", "/h/.orvane/engine.sock.token"},
      {nullptr, {}, "./.orvane/engine.db", "./.orvane/engine.sock", "./.orvane/engine.sock.token"},
      {"/h", {"--socket", "/tmp/s.sock"}, "/h/.orvane/engine.db", "/tmp/s.sock", "/tmp/s.sock.token"},
      {"/h", {"--db", "/a.db", "--db", "/b.db", "--token-file", "/t"},
       "/b.db", "/h/.orvane/engine.sock", "/t"},
      {"/h", {"--token-file", "/t", "--socket", "/s"}, "/h/.orvane/engine.db", "/s", "/t"},
      {"/h", {"--db", "-odd-but-a-path.db"}, "-odd-but-a-path.db", "/h/.orvane/engine.sock",
       "/h/.orvane/engine.sock.token"},
      {"/h", {"--help"}, "/h/.orvane/engine.db", "/h/.orvane/engine.sock",
       "/h/.orvane/engine.sock.token", true},
      {"/h", {"--db", "/a.db", "--version"}, "/a.db", "/h/.orvane/engine.sock",
       "/h/.orvane/engine.sock.token", false, true},
  };
  for (const Case& c : cases) {
    DaemonArgs a;
    std::string err;
    ASSERT_TRUE(parse_for(c.home, c.args, a, err)) << err;
    EXPECT_EQ(a.paths.db, c.db);
    EXPECT_EQ(a.paths.socket, c.socket);
    EXPECT_EQ(a.paths.token_file, c.token_file);
    // The data directory depends on HOME alone, even where --db or --socket point elsewhere.
    EXPECT_EQ(a.paths.data_dir, std::string(c.home ? c.home : ".") + "/.orvane");
    EXPECT_EQ(a.help, c.help);
    EXPECT_EQ(a.version, c.version);
  }
}

// An option is not taken as the value of the one before it, so --token-file followed by --db lacks
// its path. An earlier --help does not hide a later unknown option.
TEST_F(DaemonArgsTest, UnknownArgumentsAndMissingValuesAreRefused) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--dbx", "/a.db"}, "unknown option --dbx"},
      {{"-x"}, "unknown option -x"},
      {{"--db=/a.db"}, "unknown option --db=/a.db"},
      {{"stray"}, "unexpected argument stray"},
      {{"--db"}, "option --db needs a path"},
      {{"--socket", ""}, "option --socket needs a path"},
      {{"--token-file", "--db", "/a.db"}, "option --token-file needs a path"},
      {{"--db", "/a.db", "--help", "--sokcet", "/s"}, "unknown option --sokcet"},
  };
  for (const auto& c : cases) {
    DaemonArgs a;
    std::string err;
    EXPECT_FALSE(parse_for("/h", c.args, a, err)) << c.err;
    EXPECT_EQ(err, c.err);
  }
}

TEST(DaemonPaths, ParentDirectory) {
  EXPECT_EQ(parent_dir_of("/tmp/s.sock"), "/tmp");
  EXPECT_EQ(parent_dir_of("a/b/c.db"), "a/b");
  EXPECT_EQ(parent_dir_of("engine.db"), "");
}

TEST(DaemonPaths, CreatedDirectoriesAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  TempDir dir;
  for (const char* existing : {"db", "home", "home/.orvane"}) {
    std::filesystem::create_directory(dir.file(existing));
    // chmod sets exactly 0755, whatever the umask took from the mode at creation.
    chmod(dir.file(existing).c_str(), 0755);
  }
  mode_t old_mask = umask(0);  // created modes must not depend on the caller's mask
  // Both run and run/a are missing, so each new level must come out 0700. None of the three files
  // lies in home/.orvane yet, so it keeps 0755.
  make_daemon_dirs(DaemonPaths{dir.file("db/engine.db"), dir.file("run/a/engine.sock"),
                               dir.file("tok/t"), dir.file("home/.orvane")});
  umask(old_mask);
  const struct {
    const char* dir;
    mode_t mode;
  } cases[] = {{"db", 0755}, {"run", 0700}, {"run/a", 0700}, {"tok", 0700}, {"home/.orvane", 0755}};
  for (const auto& c : cases) EXPECT_EQ(mode_of(dir.file(c.dir)), c.mode) << c.dir;

  // The engine's own directory is made owner-only when it holds a file.
  make_daemon_dirs(DaemonPaths{dir.file("db/engine.db"), dir.file("home/.orvane/engine.sock"),
                               dir.file("tok/t"), dir.file("home/.orvane")});
  EXPECT_EQ(mode_of(dir.file("home/.orvane")), 0700u);
  EXPECT_EQ(mode_of(dir.file("db")), 0755u);
}

}  // namespace
}  // namespace orvane
