#pragma once
// The real engine program for end-to-end tests: EngineDaemon starts it with
// a temporary HOME (database, socket, token file, vault and attachments all
// under HOME/.orvane) and stops it; EngineClient speaks to it over its
// socket, answering calls and keeping the events that arrive meanwhile.
//
// Test programs that include this are named after NEEDS_DAEMON in
// orvane_add_tests, which builds the program first and defines
// ORVANE_ENGINE_BIN.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ipc_client.h"
#ifdef ORVANE_PEERS_ENV
#include "peers/peers_env.h"
#endif

namespace orvane {

class EngineDaemon {
 public:
  // home must exist; args are passed after the program name, env is set on
  // top of the test's own environment.
  explicit EngineDaemon(std::string home, std::vector<std::string> args = {},
                        std::map<std::string, std::string> env = {})
      : home_(std::move(home)), args_(std::move(args)), env_(std::move(env)) {}
  ~EngineDaemon() { stop(); }
  EngineDaemon(const EngineDaemon&) = delete;
  EngineDaemon& operator=(const EngineDaemon&) = delete;

  // The engine program every EngineDaemon starts from now on, in place of
  // the one built beside the tests: a benchmark run against another build
  // (the one before a change) drives that instead.
  static void use_program(std::string path) { program() = std::move(path); }

  // Starts the program and waits until it listens; false (with the reason
  // added to the test's failures) when it ended or took too long.
  bool start() {
    launch();
    if (wait_listening()) return true;
    ADD_FAILURE() << "engine did not start listening; its output:\n"
                  << stderr_text() << "\nwhere it stands: " << where_it_stands();
    return false;
  }

  // Starts the program in the network namespace at path (a file under
  // /run/netns) instead of the test's own.
  void set_network_namespace(std::string path) { netns_ = std::move(path); }

  // From the next start on, the program runs in a network of its own (only
  // a loopback that is down) and looks host names up in the hosts file
  // alone: a name that is not there is unknown at once, and no lookup
  // leaves the machine. Its socket is a file, reached all the same.
  void isolate_network() {
    std::ofstream(nsswitch_path()) << "hosts: files\n";
    isolated_ = true;
  }

  // From the next start on, the program runs as this user and group instead
  // of the test's own (root): what an ordinary user's processes see of it.
  void run_as(uid_t uid, gid_t gid) {
    uid_ = uid;
    gid_ = gid;
    run_as_other_ = true;
  }

  // From the next start on, the program starts with these limits on its
  // open files instead of the test's own (a desktop session's common
  // 1,024, say). The test keeps its own: a hard limit lowered could not be
  // raised again.
  void limit_descriptors(rlim_t soft, rlim_t hard) { descriptors_ = rlimit{soft, hard}; }

  // Starts the program without waiting. Everything the child needs is made
  // before the fork: the test's other threads (a proxy's, a server's) may
  // hold the allocator's locks at that moment, and the child, their copy
  // frozen, makes only system calls until its exec.
  void launch() {
    for (const std::string& path : {stderr_path(), stdout_path()})
      std::ofstream(path, std::ios::trunc).flush();  // this run's lines only
    done_ = false;
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("ORVANE_IPC_TOKEN");
    env["HOME"] = home_;
#ifdef ORVANE_PEERS_ENV
    // The engine trusts the peers' test CA as a real one trusts the
    // system's roots (a plain IMAP connection to them goes over STARTTLS).
    env["ORVANE_TLS_CA_FILE"] = peers::value("CA_FILE");
#endif
    for (const auto& [key, value] : env_) env[key] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string& program_path = program();
    std::vector<char*> argv{const_cast<char*>(program_path.c_str())};
    for (std::string& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string nsswitch = nsswitch_path();
    const std::string err_path = stderr_path();
    const std::string out_path = stdout_path();
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // A test that dies (a failed sanitizer check, a timeout) takes its
      // engine with it instead of leaving it holding the test's output.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      if (isolated_ && (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0))
        _exit(126);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err, 2);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 1);
      if (descriptors_ && setrlimit(RLIMIT_NOFILE, &*descriptors_) != 0) _exit(126);
      if (run_as_other_) {
        if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // a change of user clears it
      }
      if (!netns_.empty()) {
        int ns = open(netns_.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      }
      execve(program_path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }

  // Waits until the program prints its listening line; false when it ended
  // or did not get there within 30 s.
  bool wait_listening() {
    for (int i = 0; i < 1200; ++i) {
      if (stderr_text().find(" listening on ") != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Sends sig and waits up to timeout_ms for the program to end; its exit
  // status (128 + signal when a signal ended it), or -1 when it still runs.
  int signal_and_wait(int sig, int timeout_ms = 10000) {
    if (pid_ > 0 && !exited()) kill(pid_, sig);
    return wait_exit(timeout_ms);
  }
  int wait_exit(int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms && !exited(); waited += 25) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!exited()) return -1;
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return WIFSIGNALED(status_) ? 128 + WTERMSIG(status_) : -1;
  }
  // Kills the program at once (as a crash or a kill -9 would).
  void stop() {
    if (pid_ > 0 && !exited()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      done_ = true;
    }
  }
  bool running() { return pid_ > 0 && !exited(); }
  pid_t pid() const { return pid_; }

  const std::string& home() const { return home_; }
  std::string data_dir() const { return home_ + "/.orvane"; }
  std::string db_path() const { return data_dir() + "/engine.db"; }
  std::string socket_path() const { return data_dir() + "/engine.sock"; }
  std::string token() const { return read_text(socket_path() + ".token"); }
  std::string stderr_path() const { return home_ + "/engine.stderr"; }
  std::string stderr_text() const { return read_text(stderr_path()); }
  std::string stdout_path() const { return home_ + "/engine.stdout"; }
  std::string nsswitch_path() const { return home_ + "/nsswitch.conf"; }
  std::string stdout_text() const { return read_text(stdout_path()); }

  // What the system tells of a program that still runs: the program it
  // runs (the test's own before its exec), its state, and the call it
  // waits in and the stack of each thread.
  std::string where_it_stands() {
    if (exited()) return "ended";
    const std::string proc = "/proc/" + std::to_string(pid_);
    std::string cmdline = read_text(proc + "/cmdline");
    std::string text = "program " + cmdline.substr(0, cmdline.find('\0')) + "; " + read_text(proc + "/stat");
    std::error_code gone;  // the program may end while it is looked at
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", gone)) {
      const std::string t = task.path().string();
      text += "\nthread " + task.path().filename().string() + " " + read_text(t + "/comm") + " wchan " +
              read_text(t + "/wchan") + " syscall " + read_text(t + "/syscall") + read_text(t + "/stack");
    }
    return text;
  }

  static std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static std::string& program() {
    static std::string path = ORVANE_ENGINE_BIN;
    return path;
  }

  bool exited() {
    if (pid_ <= 0 || done_) return true;
    done_ = waitpid(pid_, &status_, WNOHANG) == pid_;
    return done_;
  }

  std::string home_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::string netns_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
  bool isolated_ = false;
  bool run_as_other_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::optional<rlimit> descriptors_;
};

// One authenticated connection. Replies are matched to calls by id; events
// that arrive in between are kept in order for wait_event.
class EngineClient {
 public:
  explicit EngineClient(const EngineDaemon& daemon, bool subscribe = false)
      : ipc_(daemon.socket_path()) {
    EXPECT_TRUE(ipc_.connected()) << "cannot connect to " << daemon.socket_path();
    EXPECT_TRUE(ipc_.handshake(daemon.token())) << "hello refused";
    if (subscribe) {
      json reply = call("subscribe");
      EXPECT_EQ(reply.value("ok", false), true) << reply;
    }
  }

  // The reply envelope of one command; null when none came in time.
  json call(const std::string& cmd, const json& args = json::object(), int timeout_ms = 30000) {
    std::optional<json> reply = try_call(cmd, args, timeout_ms);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << cmd << " within " << timeout_ms << " ms";
      return json();
    }
    return *reply;
  }
  // The same for a test that expects the engine may end meanwhile (killed
  // on purpose): none when no reply came, which the test judges.
  std::optional<json> try_call(const std::string& cmd, const json& args = json::object(),
                               int timeout_ms = 30000) {
    std::string id = "t" + std::to_string(++next_id_);
    ipc_.send_json(json{{"id", id}, {"cmd", cmd}, {"args", args}});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      std::optional<json> line = next_line(deadline);
      if (!line) return std::nullopt;
      if (line->contains("event")) {
        events_.push_back(*line);
      } else if (line->value("id", "") == id) {
        return *line;
      }
    }
  }
  // The "result" of a command that must succeed (a test failure otherwise).
  json result(const std::string& cmd, const json& args = json::object(), int timeout_ms = 30000) {
    json reply = call(cmd, args, timeout_ms);
    EXPECT_EQ(reply.value("ok", false), true) << cmd << " " << args << " -> " << reply;
    return reply.is_object() && reply.contains("result") ? reply["result"] : json();
  }

  // The first event named name (and matching pred, when given) that has
  // arrived or arrives within timeout_ms; it and the events before it are
  // taken from the list. None when it did not come.
  std::optional<json> wait_event(const std::string& name, int timeout_ms = 30000,
                                 const std::function<bool(const json&)>& pred = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      while (!events_.empty()) {
        json e = std::move(events_.front());
        events_.pop_front();
        if (e.value("event", "") == name && (!pred || pred(e["data"]))) return e;
      }
      std::optional<json> line = next_line(deadline);
      if (!line) return std::nullopt;
      if (line->contains("event")) events_.push_back(std::move(*line));
    }
  }
  // The next event, whatever its name, that has arrived or arrives within
  // timeout_ms; taken from the list. None when none came.
  std::optional<json> next_event(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (events_.empty()) {
      std::optional<json> line = next_line(deadline);
      if (!line) return std::nullopt;
      if (line->contains("event")) events_.push_back(std::move(*line));
    }
    json e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  // Every event received so far and not yet taken, in order of arrival.
  const std::deque<json>& events() const { return events_; }
  // Reads whatever arrives within ms into the event list.
  void drain(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::optional<json> line = next_line(deadline)) {
      if (line->contains("event")) events_.push_back(std::move(*line));
    }
  }

  IpcClient& ipc() { return ipc_; }

 private:
  std::optional<json> next_line(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    std::optional<std::string> line = ipc_.read_line(static_cast<int>(left));
    if (!line) return std::nullopt;
    json parsed = json::parse(*line, nullptr, false);
    if (!parsed.is_object()) ADD_FAILURE() << "engine wrote a line that is not an object: " << *line;
    return parsed;
  }

  IpcClient ipc_;
  std::deque<json> events_;
  int next_id_ = 0;
};

}  // namespace orvane
