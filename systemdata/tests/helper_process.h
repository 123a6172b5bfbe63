#pragma once
// Test harness: runs the real OrvaneSystemData with a temporary data
// directory and speaks to it over its pipes or its socket.

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sdtest {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A fresh data directory, removed at the end of the test.
struct DataDir {
  fs::path path;
  DataDir() {
    char name[] = "/tmp/orvane-systemdata-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const std::string& file, const Json& value) const {
    std::ofstream(path / file) << value.dump();
  }
  void writeText(const std::string& file, const std::string& text) const {
    std::ofstream(path / file) << text;
  }
  Json read(const std::string& file) const {
    std::ifstream in(path / file);
    return Json::parse(in);
  }
};

// Reads lines from a descriptor, waiting at most a timeout for each.
struct LineReader {
  int fd = -1;
  std::string buffer;
  size_t scanned = 0;  // bytes of the buffer known to hold no line feed

  std::optional<std::string> readLine(int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (size_t at = buffer.find('\n', scanned); at != std::string::npos) {
        std::string line = buffer.substr(0, at);
        buffer.erase(0, at + 1);
        scanned = 0;
        return line;
      }
      scanned = buffer.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<size_t>(n));
    }
  }
};

inline void writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A peer of the helper (its pipes or a socket client): replies and events
// arrive in no fixed order relative to each other, so events are set aside
// while replies are read and the other way round.
struct Peer {
  int writeFd = -1;
  LineReader reader;
  std::vector<Json> events;
  std::vector<Json> replies;

  void sendRaw(const std::string& bytes) { writeAll(writeFd, bytes); }
  void send(const Json& request) { sendRaw(request.dump() + "\n"); }

  std::optional<Json> nextLine(int timeoutMs) {
    std::optional<std::string> line = reader.readLine(timeoutMs);
    if (!line) return std::nullopt;
    return Json::parse(*line);
  }
  Json reply(int timeoutMs = 5000) {
    if (!replies.empty()) {
      Json r = replies.front();
      replies.erase(replies.begin());
      return r;
    }
    for (;;) {
      std::optional<Json> line = nextLine(timeoutMs);
      if (!line) return Json();
      if (line->contains("event")) events.push_back(*line);
      else return *line;
    }
  }
  // Waits for an event with this name; false when none comes in time.
  bool event(const std::string& name, int timeoutMs = 5000) {
    for (;;) {
      for (auto it = events.begin(); it != events.end(); ++it)
        if ((*it)["event"] == name) {
          events.erase(it);
          return true;
        }
      std::optional<Json> line = nextLine(timeoutMs);
      if (!line) return false;
      if (line->contains("event")) events.push_back(*line);
      else replies.push_back(*line);
    }
  }
  Json call(const Json& request) {
    send(request);
    return reply();
  }
};

// The helper program with its standard input and output on pipes. The
// entries of `extraEnv` win over the harness's own and the test's.
struct HelperProcess : Peer {
  pid_t pid = -1;
  LineReader errors;  // its standard error, when captured

  HelperProcess(const fs::path& dataDir, const std::vector<std::string>& args = {},
                const std::vector<std::string>& extraEnv = {}, bool captureErrors = false) {
    int in[2], out[2], err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        (captureErrors && ::pipe2(err, O_CLOEXEC) != 0))
      std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (captureErrors) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argStore = {ORVANE_SYSTEMDATA_EXE};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = extraEnv;
    auto given = [&](const std::string& entry) {
      std::string key = entry.substr(0, entry.find('=') + 1);
      for (const std::string& e : envStore)
        if (e.compare(0, key.size(), key) == 0) return true;
      return false;
    };
    for (std::string entry : {"ORVANE_SYSTEMDATA_DIR=" + dataDir.string(), std::string("TZ=UTC")})
      if (!given(entry)) envStore.push_back(entry);
    for (char** e = environ; *e; ++e)
      if (!given(*e)) envStore.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    writeFd = in[1];
    reader.fd = out[0];
    if (captureErrors) {
      ::close(err[1]);
      errors.fd = err[0];
    }
  }
  ~HelperProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (writeFd >= 0) ::close(writeFd);
    if (reader.fd >= 0) ::close(reader.fd);
    if (errors.fd >= 0) ::close(errors.fd);
  }
  void closeInput() {
    ::close(writeFd);
    writeFd = -1;
  }
  // The exit status, or -1 when the program is still running after the timeout.
  int waitExit(int timeoutMs = 5000) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

// A field of a process's /proc status giving memory ("VmRSS" for its
// resident memory now, "VmHWM" for its peak so far), in bytes.
inline double processMemory(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// A client of the helper's socket.
struct SocketClient : Peer {
  explicit SocketClient(const std::string& path, int timeoutMs = 5000) {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        writeFd = fd;
        reader.fd = fd;
        return;
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool connected() const { return writeFd >= 0; }
  ~SocketClient() {
    if (writeFd >= 0) ::close(writeFd);
  }
  void close() {
    ::close(writeFd);
    writeFd = reader.fd = -1;
  }
};

}  // namespace sdtest
