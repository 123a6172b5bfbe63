#pragma once
// A local program without the session token that keeps a number of
// connections to the engine's socket open and never completes a hello on
// them, opening a new one at once for each the engine closes or turns
// away: the engine's room for connections waiting for their hello is
// always full of its connections, and its backlog as full as they can
// make it. What each connection says before it falls silent is chosen:
// nothing, one byte, or a hello's first bytes one at a time; or each is
// closed as soon as it is made, and made again (connect/close churn).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

class SilentCrowd {
 public:
  enum class Says { nothing, one_byte, slow_hello, closes_at_once };

  SilentCrowd(std::string path, size_t count, Says says = Says::nothing)
      : path_(std::move(path)), says_(says), conns_(count), thread_([this] { run(); }) {}
  ~SilentCrowd() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) {
      if (c.fd >= 0) close(c.fd);
    }
  }
  SilentCrowd(const SilentCrowd&) = delete;
  SilentCrowd& operator=(const SilentCrowd&) = delete;

  // Connections the engine has closed so far (or the crowd itself, when
  // it closes each at once).
  size_t closed() const { return closed_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  // A slow hello: a byte of it every so often, never its end.
  static constexpr const char* kHelloStart = R"({"id":"h","cmd":"hello","session_token":")";
  static constexpr std::chrono::milliseconds kSlowByte{200};

  struct Conn {
    int fd = -1;
    size_t said = 0;               // bytes of kHelloStart sent
    Clock::time_point next_byte;  // of a slow hello
  };

  int connect_once() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);  // the backlog is full: tried again at once
    return -1;
  }

  void speak(Conn& c, Clock::time_point now) {
    if (says_ == Says::one_byte && c.said == 0) {
      c.said = send(c.fd, "{", 1, MSG_NOSIGNAL) == 1 ? 1 : 0;
    } else if (says_ == Says::slow_hello && c.next_byte <= now && c.said < std::strlen(kHelloStart)) {
      if (send(c.fd, kHelloStart + c.said, 1, MSG_NOSIGNAL) == 1) ++c.said;
      c.next_byte = now + kSlowByte;
    }
  }

  void churn() {
    while (!stop_) {
      for (Conn& c : conns_) {
        c.fd = connect_once();
        if (c.fd < 0) continue;
        close(c.fd);
        c.fd = -1;
        ++closed_;
      }
    }
  }

  void run() {
    if (says_ == Says::closes_at_once) return churn();
    while (!stop_) {
      bool missing = false;
      std::vector<pollfd> open;
      std::vector<Conn*> of_open;  // the connection of each in open
      const Clock::time_point now = Clock::now();
      for (Conn& c : conns_) {
        if (c.fd < 0) c = Conn{connect_once(), 0, now};
        if (c.fd < 0) {
          missing = true;
          continue;
        }
        speak(c, now);
        open.push_back({c.fd, POLLIN, 0});
        of_open.push_back(&c);
      }
      poll(open.data(), open.size(), missing ? 1 : 20);
      for (size_t i = 0; i < open.size(); ++i) {
        if (open[i].revents == 0) continue;
        Conn& c = *of_open[i];
        close(c.fd);
        c.fd = -1;
        ++closed_;
      }
    }
  }

  const std::string path_;
  const Says says_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> closed_{0};
  std::thread thread_;
};

}  // namespace orvane
