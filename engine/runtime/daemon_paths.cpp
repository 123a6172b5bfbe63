#include "runtime/daemon_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "runtime/ipc_server.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// Creates dir and its missing ancestors, each owner-only: a directory the
// engine makes holds its database, socket or token. One that exists keeps
// its mode: it is the user's.
void make_owner_only_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::exists(fs::symlink_status(dir, ec))) return;
  make_owner_only_dirs(dir.parent_path());
  if (mkdir(dir.c_str(), 0700) == 0) chmod(dir.c_str(), 0700);  // whatever the umask
}

}  // namespace

std::string parent_dir_of(const std::string& path) { return fs::path(path).parent_path().string(); }

DaemonPaths daemon_paths(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  DaemonPaths paths;
  paths.data_dir = std::string(home != nullptr ? home : ".") + "/.orvane";
  paths.db = paths.data_dir + "/engine.db";
  paths.socket = ipc_default_endpoint();
  std::string token_file;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string* target = nullptr;
    if (std::strcmp(argv[i], "--socket") == 0) target = &paths.socket;
    if (std::strcmp(argv[i], "--db") == 0) target = &paths.db;
    if (std::strcmp(argv[i], "--token-file") == 0) target = &token_file;
    if (target != nullptr) *target = argv[++i];
  }
  paths.token_file = token_file.empty() ? paths.socket + ".token" : token_file;
  return paths;
}

void make_daemon_dirs(const DaemonPaths& paths) {
  for (const std::string& file : {paths.db, paths.socket, paths.token_file}) {
    std::string dir = parent_dir_of(file);
    make_owner_only_dirs(dir);
    if (!dir.empty() && dir == paths.data_dir) chmod(dir.c_str(), 0700);
  }
}

}  // namespace orvane
