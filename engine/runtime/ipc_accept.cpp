#include "runtime/ipc_accept.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "runtime/ipc_connection.h"

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// A connection accepted that has sent nothing yet.
struct Quiet {
  int fd;
  Clock::time_point hello_deadline;
};

// Connections accepted at one go before those waiting are looked at again.
constexpr int kAcceptBatch = 64;

std::chrono::milliseconds left_until(Clock::time_point deadline, Clock::time_point now) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
}

// True when the client has closed its end without a word, or the
// connection failed.
bool gone(int fd) {
  char byte;
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

class Acceptor {
 public:
  Acceptor(int listen_fd, Engine& engine, const std::string& session_token)
      : listen_fd_(listen_fd), engine_(engine), session_token_(session_token) {}
  ~Acceptor() {
    for (const Quiet& q : quiet_) close(q.fd);
  }

  // Waits for new connections, input on those that have sent nothing, the
  // first hello deadline or stop_fd; false once stop_fd is readable.
  bool wait(int stop_fd) {
    std::vector<pollfd> polled{{listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (const Quiet& q : quiet_) polled.push_back({q.fd, POLLIN, 0});
    int timeout = -1;
    if (!quiet_.empty()) {
      // Rounded up, so that the deadline has passed when poll returns.
      timeout = static_cast<int>(left_until(quiet_.front().hello_deadline, Clock::now()).count()) + 1;
    }
    return poll(polled.data(), polled.size(), timeout) <= 0 || polled[1].revents == 0;
  }

  // A connection that has sent something is served on a thread from here
  // on; one that went without a word, or whose time for its hello has
  // passed, is closed.
  void serve_those_that_spoke() {
    std::vector<pollfd> polled;
    for (const Quiet& q : quiet_) polled.push_back({q.fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), 0) < 0) return;
    const Clock::time_point now = Clock::now();
    std::deque<Quiet> still;
    for (size_t i = 0; i < quiet_.size(); ++i) {
      const Quiet& q = quiet_[i];
      if (polled[i].revents != 0) {
        if (gone(q.fd)) close(q.fd);
        else serve_connection(q.fd, engine_, session_token_, left_until(q.hello_deadline, now));
      } else if (q.hello_deadline <= now) {
        close(q.fd);
      } else {
        still.push_back(q);
      }
    }
    quiet_.swap(still);
  }

  // Takes the connections waiting to be accepted, kAcceptBatch at most.
  // While more than kMaxWaitingForHello have sent nothing, those that have
  // sent something meanwhile are served, and then the one that has waited
  // longest is refused.
  void accept_new() {
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A lasting failure (out of descriptors) must not spin a CPU; an
        // interrupted or aborted connection is simply the next one's turn.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
      }
      quiet_.push_back({fd, Clock::now() + kHelloLimit});
      if (quiet_.size() <= kMaxWaitingForHello) continue;
      serve_those_that_spoke();
      while (quiet_.size() > kMaxWaitingForHello) {
        refuse_connection(quiet_.front().fd);
        quiet_.pop_front();
      }
    }
  }

 private:
  const int listen_fd_;
  Engine& engine_;
  const std::string& session_token_;
  std::deque<Quiet> quiet_;  // in the order accepted
};

}  // namespace

void accept_connections(int listen_fd, int stop_fd, Engine& engine, const std::string& session_token) {
  // Accepts until none is left at one go.
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  Acceptor acceptor(listen_fd, engine, session_token);
  while (acceptor.wait(stop_fd)) {
    acceptor.serve_those_that_spoke();
    acceptor.accept_new();
  }
}

}  // namespace orvane
