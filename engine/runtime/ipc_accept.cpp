#include "runtime/ipc_accept.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/ipc_connection.h"

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

// A connection accepted that has not sent a whole line yet.
struct Quiet {
  int fd;
  Clock::time_point grace_end;       // until then it keeps its place, while fewer than kMaxQuiet are held
  Clock::time_point hello_deadline;  // then it is closed
  std::string said;                  // what it has sent so far
};

// Connections accepted at one go before those waiting are looked at again.
constexpr int kAcceptBatch = 256;

// Connections that have sent nothing the accepting thread holds at most:
// the room, and those within their grace beyond it.
constexpr size_t kMaxQuiet = kMaxWaitingForHello + kMaxFreshConnections;

std::chrono::milliseconds left_until(Clock::time_point deadline, Clock::time_point now) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
}

// Reads what the client has sent into said; false when it has closed its
// end (after what it sent), or the connection failed. No more than a line before hello may hold
// is read, and one byte beyond, so that the thread serving it refuses a
// longer line.
bool read_said(int fd, std::string& said) {
  char chunk[8192];
  while (said.size() <= kMaxLineBeforeHello) {
    const size_t room = std::min(sizeof chunk, kMaxLineBeforeHello + 1 - said.size());
    ssize_t n = recv(fd, chunk, room, MSG_DONTWAIT);
    if (n > 0) {
      said.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Closes the connections the accepting thread is done with, on a thread of
// its own. Closing a socket costs the kernel about as much as accepting it
// (its file, its inode, what was queued on it): a program that connects
// and closes in a loop outpaced a thread that did both, kept the backlog
// full and turned away the interface's connect.
class Closer {
 public:
  Closer() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~Closer() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
      }
      wake_.notify_one();
      thread_.join();
    }
    for (int fd : waiting_) close(fd);
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  // Hands fd over to be closed, unless `most` descriptors wait already (or
  // no thread runs); false then, and fd stays open.
  bool close_soon(int fd, size_t most) {
    if (!thread_.joinable()) return false;
    bool was_idle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (open_ >= most) return false;
      was_idle = waiting_.empty();
      waiting_.push_back(fd);
      ++open_;
    }
    if (was_idle) wake_.notify_one();
    return true;
  }

 private:
  void run() {
    std::vector<int> taken;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;  // the rest is closed as the Closer goes
      taken.swap(waiting_);
      lock.unlock();
      for (int fd : taken) close(fd);
      lock.lock();
      open_ -= taken.size();
      taken.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> waiting_;  // guarded by mutex_
  size_t open_ = 0;           // guarded by mutex_: those waiting and those being closed
  bool stopping_ = false;     // guarded by mutex_
  std::thread thread_;
};

class Acceptor {
 public:
  Acceptor(int listen_fd, Engine& engine, const std::string& session_token)
      : listen_fd_(listen_fd), engine_(engine), session_token_(session_token) {}
  ~Acceptor() {
    for (const Quiet& q : quiet_) close(q.fd);
  }

  // Waits for new connections, input on those that have sent nothing,
  // the first deadline of theirs or stop_fd; false once stop_fd is
  // readable.
  bool wait(int stop_fd) {
    std::vector<pollfd> polled{{stop_fd, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Quiet& q : quiet_) polled.push_back({q.fd, POLLIN, 0});
    int timeout = -1;
    if (!quiet_.empty()) {
      Clock::time_point next = quiet_.front().hello_deadline;
      if (quiet_.size() > kMaxWaitingForHello) next = std::min(next, quiet_.front().grace_end);
      // Rounded up, so that the time has passed when poll returns.
      timeout = static_cast<int>(left_until(next, Clock::now()).count()) + 1;
    }
    return poll(polled.data(), polled.size(), timeout) <= 0 || polled[0].revents == 0;
  }

  // Those that have sent something since the last look are heard.
  void serve_those_that_spoke() {
    std::vector<pollfd> polled;
    for (const Quiet& q : quiet_) polled.push_back({q.fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), 0) < 0) return;
    const Clock::time_point now = Clock::now();
    std::deque<Quiet> still;
    for (size_t i = 0; i < quiet_.size(); ++i) {
      if (!heard(quiet_[i], polled[i].revents != 0, now)) still.push_back(std::move(quiet_[i]));
    }
    quiet_.swap(still);
  }

  // Takes the connections waiting to be accepted, kAcceptBatch at most,
  // however many are held: the system's backlog is emptied as fast as it
  // fills, so that a hello sent on connect never waits long in it behind
  // connections that say nothing or close at once. What came with the
  // connect is heard as it is accepted. Beyond kMaxQuiet, the one that has
  // waited longest goes at once, its grace or not.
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
      const Clock::time_point now = Clock::now();
      Quiet q{fd, now + kHelloGrace, now + kHelloLimit, {}};
      if (heard(q, true, now)) continue;
      if (quiet_.size() >= kMaxQuiet) let_oldest_go();
      quiet_.push_back(std::move(q));
    }
  }

  // While more than kMaxWaitingForHello have not sent a whole line, the one
  // that has waited longest goes, once its grace has passed.
  void make_room() {
    const Clock::time_point now = Clock::now();
    while (quiet_.size() > kMaxWaitingForHello && quiet_.front().grace_end <= now) let_oldest_go();
  }

 private:
  // Reads what q has sent, when readable. A connection that has sent a
  // whole line (or more than a line before hello may hold) is served on a
  // thread from here on, with what it sent, also when it has closed its end
  // after it: a client that says hello is served at once, and one that
  // sends a byte now and then costs no thread. One that went away without
  // a line, or whose time for its hello has passed, is closed. False when
  // it still waits.
  bool heard(Quiet& q, bool readable, Clock::time_point now) {
    const bool open = !readable || read_said(q.fd, q.said);
    if (q.said.find('\n') != std::string::npos || q.said.size() > kMaxLineBeforeHello) {
      serve_connection(q.fd, engine_, session_token_, left_until(q.hello_deadline, now),
                       std::move(q.said));
    } else if (!open || q.hello_deadline <= now) {
      let_go(q.fd);
    } else {
      return false;
    }
    return true;
  }

  // Closes fd on the closing thread while what it holds fits, with the
  // connections held here, in the room of those that have sent nothing
  // (the descriptors kept back for them); here otherwise.
  void let_go(int fd) {
    const size_t room = kMaxQuiet > quiet_.size() ? kMaxQuiet - quiet_.size() : 0;
    if (!closer_.close_soon(fd, room)) close(fd);
  }

  // The connection that has waited longest leaves the room: refused, unless
  // it has sent its line meanwhile or gone.
  void let_oldest_go() {
    Quiet q = std::move(quiet_.front());
    quiet_.pop_front();
    if (!heard(q, true, Clock::now())) refuse_connection(q.fd);
  }

  const int listen_fd_;
  Engine& engine_;
  const std::string& session_token_;
  Closer closer_;
  std::deque<Quiet> quiet_;  // in the order accepted
};

}  // namespace

void accept_connections(int listen_fd, int stop_fd, Engine& engine, const std::string& session_token) {
  rlimit descriptors;
  if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0) limit_greeted_connections(descriptors.rlim_cur);
  // Accepts until none is left at one go.
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  Acceptor acceptor(listen_fd, engine, session_token);
  while (acceptor.wait(stop_fd)) {
    acceptor.accept_new();
    acceptor.serve_those_that_spoke();
    acceptor.make_room();
  }
}

}  // namespace orvane
