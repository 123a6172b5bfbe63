#include "runtime/daemon_paths.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "runtime/ipc_server.h"

namespace orvane {

namespace fs = std::filesystem;

std::string parent_dir_of(const std::string& path) { return fs::path(path).parent_path().string(); }

DaemonPaths daemon_paths(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  DaemonPaths paths;
  paths.db = std::string(home != nullptr ? home : ".") + "/.orvane/engine.db";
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
  std::error_code ec;
  std::string db_dir = parent_dir_of(paths.db);
  if (!db_dir.empty()) {
    fs::create_directories(db_dir, ec);
    fs::permissions(db_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  std::string socket_dir = parent_dir_of(paths.socket);
  if (!socket_dir.empty() && socket_dir != db_dir) fs::create_directories(socket_dir, ec);
  std::string token_dir = parent_dir_of(paths.token_file);
  if (!token_dir.empty() && token_dir != db_dir && token_dir != socket_dir) {
    fs::create_directories(token_dir, ec);
  }
}

}  // namespace orvane
