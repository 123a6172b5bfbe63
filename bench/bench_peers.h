#pragma once
// The loopback peers of the test harness (testing/peers) for a benchmark
// that races or measures against them: started once, stopped at exit.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace orvane::bench {

// Runs argv to its end; its exit status, or -1 when it could not start.
inline int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Peers {
  std::string env_file;
  std::map<std::string, std::string> env;

  bool start() {
    env_file = (std::filesystem::temp_directory_path() /
                ("orvane-bench-peers-" + std::to_string(getpid()) + ".env"))
                   .string();
    if (run({"/usr/bin/python3", ORVANE_SOURCE_DIR "/testing/peers/peers.py", "start", env_file}) != 0)
      return false;
    std::ifstream in(env_file);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The engine code trusts the peers' test CA as a real engine trusts the
    // system's roots: a plain IMAP connection to Dovecot goes over STARTTLS.
    setenv("ORVANE_TLS_CA_FILE", env["CA_FILE"].c_str(), 1);
    return true;
  }
  ~Peers() {
    if (!env_file.empty()) run({"/usr/bin/python3", ORVANE_SOURCE_DIR "/testing/peers/peers.py", "stop", env_file});
  }
};

}  // namespace orvane::bench
