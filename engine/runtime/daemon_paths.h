#pragma once
// Where the daemon keeps its database, socket and session-token file: under
// $HOME/.orvane unless the command line says otherwise.

#include <string>

namespace orvane {

struct DaemonPaths {
  std::string db;
  std::string socket;
  std::string token_file;
};

// The path's parent directory; empty for a bare file name.
std::string parent_dir_of(const std::string& path);

// Defaults from HOME ("." when unset), then "--socket", "--db" and
// "--token-file" with their next argument, scanned left to right, a later
// one winning; anything else, and an option without a value, is ignored.
// The token file follows the socket unless it is given.
DaemonPaths daemon_paths(int argc, char** argv);

// Creates the three parent directories, ignoring failures. The database's
// directory is set to 0700 even when it existed; the others keep their
// modes.
void make_daemon_dirs(const DaemonPaths& paths);

}  // namespace orvane
