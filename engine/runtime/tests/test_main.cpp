// The daemon program itself: started with a temporary home, spoken to over
// its socket, stopped with a signal.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/tests/ipc_client.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool is_token_hex(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One run of the daemon with HOME at home, the given arguments and token
// variable (none when empty); its standard error goes to a file.
class Daemon {
 public:
  Daemon(const std::string& home, std::vector<std::string> args, const std::string& env_token = "")
      : stderr_path_(home + "/daemon.stderr") {
    std::ofstream(stderr_path_, std::ios::trunc).flush();  // this run's lines only
    pid_ = fork();
    if (pid_ == 0) {
      int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err, 2);
      setenv("HOME", home.c_str(), 1);
      setenv("ORVANE_VAULT_FILE", (home + "/vault").c_str(), 1);
      setenv("ORVANE_KEYCHAIN_FILE", (home + "/keychain").c_str(), 1);
      if (env_token.empty()) {
        unsetenv("ORVANE_IPC_TOKEN");
      } else {
        setenv("ORVANE_IPC_TOKEN", env_token.c_str(), 1);
      }
      std::vector<char*> argv{const_cast<char*>(ORVANE_ENGINE_BIN)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(ORVANE_ENGINE_BIN, argv.data());
      _exit(127);
    }
  }
  ~Daemon() { stop(); }

  // Waits until the program prints its listening line; false when it ended
  // or did not get there in time.
  bool wait_listening() {
    for (int i = 0; i < 400; ++i) {
      if (stderr_text().find(" listening on ") != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // The exit status once it ended by itself within a few seconds, else -1.
  int wait_exit() {
    for (int i = 0; i < 400 && !exited(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return exited() && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void stop() {
    if (pid_ > 0 && !exited()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    pid_ = -1;
  }
  std::string stderr_text() const { return read_file(stderr_path_); }

 private:
  bool exited() {
    if (pid_ <= 0) return true;
    if (done_) return true;
    done_ = waitpid(pid_, &status_, WNOHANG) == pid_;
    return done_;
  }

  std::string stderr_path_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
};

TEST(Daemon, DefaultPathsTokenFileAndHandshake) {
  TempDir dir;
  std::string home = dir.path();
  std::filesystem::create_directory(home + "/.orvane");
  chmod((home + "/.orvane").c_str(), 0755);
  std::string socket = home + "/.orvane/engine.sock";
  std::string token_file = socket + ".token";

  std::string token;
  {
    Daemon daemon(home, {"stray", "-x"});
    ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();
    EXPECT_NE(daemon.stderr_text().find("orvane_engine 0.2.0 listening on " + socket + " db=" +
                                        home + "/.orvane/engine.db"),
              std::string::npos);
    EXPECT_EQ(mode_of(home + "/.orvane"), 0700u);
    EXPECT_EQ(mode_of(socket), 0600u);
    EXPECT_EQ(mode_of(token_file), 0600u);
    token = read_file(token_file);
    EXPECT_TRUE(is_token_hex(token)) << token;
    EXPECT_EQ(daemon.stderr_text().find(token), std::string::npos);  // never logged

    // Two clients at once, each with its own answers.
    IpcClient first(socket);
    IpcClient second(socket);
    ASSERT_TRUE(first.handshake(token));
    ASSERT_TRUE(second.handshake(token));
    first.send_json(json{{"id", "1"}, {"cmd", "status"}});
    second.send_json(json{{"id", "2"}, {"cmd", "status"}});
    EXPECT_EQ(second.read_json()["id"], "2");
    json status = first.read_json();
    EXPECT_EQ(status["id"], "1");
    EXPECT_EQ(status["result"]["healthy"], true);

    IpcClient wrong(socket);
    EXPECT_FALSE(wrong.handshake(std::string(64, '0')));
    EXPECT_TRUE(wrong.closed_by_peer());
  }
  // A restart keeps the token.
  Daemon again(home, {});
  ASSERT_TRUE(again.wait_listening()) << again.stderr_text();
  EXPECT_EQ(read_file(token_file), token);
  IpcClient client(socket);
  EXPECT_TRUE(client.handshake(token));
}

TEST(Daemon, TokenFromTheEnvironmentOrAGivenFile) {
  TempDir dir;
  std::string home = dir.path();
  std::string socket = home + "/run/s.sock";
  std::string token_file = home + "/tokens/t";
  std::filesystem::create_directory(home + "/tokens");
  const std::string sixteen = "sixteen-bytes-ok";
  std::ofstream(token_file) << sixteen << "\nsecond line";

  {
    // A first line of 16 bytes is the token, used as it stands.
    Daemon daemon(home, {"--socket", socket, "--token-file", token_file, "--db"});
    ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();
    EXPECT_NE(daemon.stderr_text().find(" db=" + home + "/.orvane/engine.db"), std::string::npos);
    IpcClient client(socket);
    EXPECT_TRUE(client.handshake(sixteen));
    EXPECT_EQ(read_file(token_file), sixteen + "\nsecond line");
  }
  {
    // The environment wins and the file is left alone.
    Daemon daemon(home, {"--socket", socket, "--token-file", token_file}, "env-token-of-this-run");
    ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();
    IpcClient file_token(socket);
    EXPECT_FALSE(file_token.handshake(sixteen));
    IpcClient env_token(socket);
    EXPECT_TRUE(env_token.handshake("env-token-of-this-run"));
    EXPECT_EQ(read_file(token_file), sixteen + "\nsecond line");
  }
  // Fifteen bytes are too short: replaced by a generated token. The token
  // file follows --socket when not given.
  std::ofstream(socket + ".token") << "fifteen-bytes-x";
  chmod((socket + ".token").c_str(), 0644);
  Daemon daemon(home, {"--socket", socket});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();
  std::string token = read_file(socket + ".token");
  EXPECT_TRUE(is_token_hex(token)) << token;
  EXPECT_EQ(mode_of(socket + ".token"), 0600u);
  IpcClient client(socket);
  EXPECT_TRUE(client.handshake(token));
}

TEST(Daemon, CorruptDatabaseIsReportedAndStillServed) {
  TempDir dir;
  std::string home = dir.path();
  std::ofstream(home + "/bad.db") << std::string(8192, 'g');
  std::string socket = home + "/s.sock";
  Daemon daemon(home, {"--db", home + "/bad.db", "--socket", socket});
  ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();
  EXPECT_NE(daemon.stderr_text().find("orvane_engine: local store corrupt or unreadable: "),
            std::string::npos);
  IpcClient client(socket);
  ASSERT_TRUE(client.handshake(read_file(socket + ".token")));
  client.send_json(json{{"id", "s"}, {"cmd", "status"}});
  EXPECT_EQ(client.read_json()["result"]["healthy"], false);
}

TEST(Daemon, FailedListenEndsWithStatusOne) {
  TempDir dir;
  std::string home = dir.path();
  std::ofstream(home + "/file") << "x";
  std::string socket = home + "/file/engine.sock";
  Daemon daemon(home, {"--socket", socket});
  EXPECT_EQ(daemon.wait_exit(), 1);
  EXPECT_NE(daemon.stderr_text().find("orvane_engine: IPC listen failed on " + socket + ": bind: "),
            std::string::npos)
      << daemon.stderr_text();
}

}  // namespace
}  // namespace orvane
