/*
 * Turns the daemon's command line into the paths of its database, socket and token file, and
 * prepares the directories that hold them. Parsing has to succeed before the directories are made:
 * after a refused argument the token path is not yet filled in.
 */
#include "runtime/daemon_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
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
  // The link itself is looked at, not its target, so a dangling symlink counts as existing. An
  // empty path ends the climb of a relative one: "a/b" goes to "a", then to "".
  if (dir.empty() || fs::exists(fs::symlink_status(dir, ec))) return;
  make_owner_only_dirs(dir.parent_path());
  if (mkdir(dir.c_str(), 0700) == 0) chmod(dir.c_str(), 0700);  // whatever the umask
}

}  // namespace

std::string parent_dir_of(const std::string& path) { return fs::path(path).parent_path().string(); }

const char* const kDaemonUsage =
    "usage: orvane_engine [--db PATH] [--socket PATH] [--token-file PATH]\n"
    "       orvane_engine --help | --version\n"
    "  --db PATH          the database (default ~/.orvane/engine.db)\n"
    "  --socket PATH      the socket clients connect to (default ~/.orvane/engine.sock)\n"
    "  --token-file PATH  the session token file (default: the socket path and \".token\")\n";

bool parse_daemon_args(int argc, char** argv, DaemonArgs& args, std::string& err) {
  const char* home = std::getenv("HOME");
  DaemonPaths& paths = args.paths;
  paths.data_dir = std::string(home != nullptr ? home : ".") + "/.orvane";
  paths.db = paths.data_dir + "/engine.db";
  paths.socket = ipc_default_endpoint();
  std::string token_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      // The scan goes on, so a bad argument after this one still fails the parse.
      args.help = true;
      continue;
    }
    if (arg == "--version") {
      args.version = true;
      continue;
    }
    std::string* target = arg == "--socket" ? &paths.socket
                          : arg == "--db"   ? &paths.db
                          : arg == "--token-file" ? &token_file
                                                  : nullptr;
    if (target == nullptr) {
      err = arg.rfind("-", 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg;
      return false;
    }
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    // "--db --socket s" fails here instead of taking "--socket" as the database; a value with a
    // single dash passes.
    if (value.empty() || value.rfind("--", 0) == 0) {
      err = "option " + arg + " needs a path";
      return false;
    }
    *target = value;
    ++i;
  }
  // Derived after the loop, so the order of options does not matter: "--socket /tmp/a.sock" gives
  // "/tmp/a.sock.token".
  paths.token_file = token_file.empty() ? paths.socket + ".token" : token_file;
  return true;
}

void make_daemon_dirs(const DaemonPaths& paths) {
  for (const std::string& file : {paths.db, paths.socket, paths.token_file}) {
    std::string dir = parent_dir_of(file);
    make_owner_only_dirs(dir);
    // Compared as text, so another spelling of the same directory keeps its mode.
    if (!dir.empty() && dir == paths.data_dir) chmod(dir.c_str(), 0700);
  }
}

}  // namespace orvane
