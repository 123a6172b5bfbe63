#pragma once
// Where the daemon keeps its database, socket and session-token file: under
// $HOME/.orvane unless the command line says otherwise.

#include <string>

namespace orvane {

struct DaemonPaths {
  std::string db;
  std::string socket;
  std::string token_file;
  std::string data_dir;  // HOME/.orvane, the engine's own directory
};

// The path's parent directory; empty for a bare file name.
std::string parent_dir_of(const std::string& path);

// What the command line asks of the daemon.
struct DaemonArgs {
  DaemonPaths paths;
  bool help = false;     // print the usage and stop
  bool version = false;  // print the version and stop
};

// The usage text, ending in a newline.
extern const char* const kDaemonUsage;

// Defaults from HOME ("." when unset), then "--socket", "--db" and
// "--token-file" with their next argument, scanned left to right, a later
// one winning, and "--help" and "--version". The token file follows the
// socket unless it is given. False, with err naming it, at the first
// argument that is no option of these or an option without its value (a
// missing, empty or option-like next argument): a mistyped option must
// not run the engine on a database nobody asked for.
bool parse_daemon_args(int argc, char** argv, DaemonArgs& args, std::string& err);

// Creates the parent directories of the three files with their missing
// ancestors, each 0700, ignoring failures. A directory that exists keeps its
// mode, except the engine's own data_dir, which is made 0700 when it holds
// one of the files.
void make_daemon_dirs(const DaemonPaths& paths);

}  // namespace orvane
