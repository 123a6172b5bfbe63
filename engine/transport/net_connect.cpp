/*
 * Opens TCP connections within one deadline and gives the engine its cancellable wait on a socket.
 * tcp_connect checks the name, resolves it and hands the list to tcp_connect_addrs, which runs
 * connect_one on each address until one succeeds. connect_one waits through wait_fd, which
 * consults the thread's cancel check and records whether time ran out. Both are thread-local, so
 * one thread's cancel does not end another's wait. Failures travel as errno values and become text
 * only in tcp_connect.
 */
#include "transport/net_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvane {

namespace {

constexpr int kWaitSliceMs = 100;

// The innermost SocketWaitCancel's check of this thread; none outside one.
thread_local const std::function<bool()>* t_wait_cancel = nullptr;
// Holds only until the next wait_fd on this thread, which clears it first, so read it straight
// after the wait it is about.
thread_local bool t_wait_timed_out = false;

void set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Connects fd to one address within the deadline; false with failure set
// to the system's error (ETIMEDOUT when the deadline passed).
bool connect_one(int fd, const addrinfo* ai, Deadline deadline, int& failure) {
  // Non-blocking, connect returns at once and the waiting happens in wait_fd, where the deadline
  // and the cancel check apply.
  set_blocking(fd, false);
  int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (r != 0) {
    if (errno != EINPROGRESS) {
      failure = errno;
      return false;
    }
    if (!wait_fd(fd, POLLOUT, remaining_ms(deadline))) {
      // Any wait that ended before its time, a poll error included, becomes ECANCELED, which makes
      // tcp_connect_addrs stop.
      failure = last_wait_timed_out() ? ETIMEDOUT : ECANCELED;
      return false;
    }
    // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      failure = err != 0 ? err : errno;
      return false;
    }
  }
  set_blocking(fd, true);
  return true;
}

// Why no address of host could be connected to, and what to check.
std::string connect_failure_text(const std::string& peer, int failure, int limit_seconds) {
  switch (failure) {
    case ECONNREFUSED:
      return peer + " refused the connection; check the port and that the server is running";
    case ETIMEDOUT:
      return "no answer from " + peer + " within " + std::to_string(limit_seconds) +
             " s; check the network connection, the server name and the port";
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return "cannot reach " + peer + " (" + std::strerror(failure) +
             "); check the network connection";
    default:
      return "cannot connect to " + peer + " (" + std::strerror(failure) + ")";
  }
}

// Why host could not be looked up, and what to check.
std::string lookup_failure_text(const std::string& host, int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "unknown host name " + host + "; check the server name";
    case EAI_AGAIN:
      return "cannot look up host name " + host +
             " (temporary failure in name resolution); check the network connection";
    case EAI_SYSTEM:
      return "cannot look up host name " + host + " (" + std::strerror(errno) + ")";
    default:
      return "cannot look up host name " + host + " (" + gai_strerror(rc) + ")";
  }
}

}  // namespace

// Keeps a pointer to stop, not a copy: the function must outlive this object. Scopes must end in
// reverse order on the thread that opened them, as each puts back the check it found.
SocketWaitCancel::SocketWaitCancel(const std::function<bool()>& stop) : outer_(t_wait_cancel) {
  t_wait_cancel = &stop;
}

SocketWaitCancel::~SocketWaitCancel() { t_wait_cancel = outer_; }

std::string host_port(const std::string& host, int port) {
  // A colon marks an IPv6 literal: "::1" with port 993 gives "[::1]:993".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string peer_host_port(int fd, const std::string& host) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return host;
  if (peer.ss_family == AF_INET)
    return host_port(host, ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port));
  if (peer.ss_family == AF_INET6)
    return host_port(host, ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port));
  return host;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  if (host.find('\0') != std::string::npos) return false;
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool usable_host_name(const std::string& host) {
  // Taken as unsigned, bytes from 0x80 up pass; a signed char would make them negative and refuse
  // them. An empty host passes too.
  return std::none_of(host.begin(), host.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

bool is_loopback_address(const sockaddr* addr) {
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    // In a mapped address bytes 12 to 15 hold the IPv4 address, so byte 12 is its first octet.
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

bool peer_is_loopback(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  return is_loopback_address(reinterpret_cast<const sockaddr*>(&peer));
}

// Rounds down: with less than a millisecond left the deadline counts as passed.
int remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_fd(int fd, short events, int timeout_ms) {
  t_wait_timed_out = false;
  // Fixed once, so slices and interrupted polls do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd p{fd, events, 0};
  for (;;) {
    if (t_wait_cancel && (*t_wait_cancel)()) return false;
    const int left = remaining_ms(deadline);
    // With a cancel check and 250 ms left, the polls last about 100, 100 and 50 ms, with the check
    // run before each.
    int r = ::poll(&p, 1, t_wait_cancel ? std::min(left, kWaitSliceMs) : left);
    // A hang-up or error counts as ready, so the caller's next call on the socket meets it.
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (r < 0 && errno != EINTR) return false;
    // An empty slice is no time-out while time remains; the loop goes on.
    if (r == 0 && remaining_ms(deadline) == 0) {
      t_wait_timed_out = true;
      return false;
    }
  }
}

bool last_wait_timed_out() { return t_wait_timed_out; }

void set_socket_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int tcp_connect_addrs(const addrinfo* list, Deadline deadline, int& failure) {
  failure = ETIMEDOUT;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    // All addresses share the deadline, so a silent first one can use it up, and ETIMEDOUT then
    // replaces any earlier error.
    if (remaining_ms(deadline) == 0) {
      failure = ETIMEDOUT;
      break;
    }
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      failure = errno;
      // A family this system cannot open must not keep the next address from being tried.
      continue;
    }
    if (connect_one(fd, ai, deadline, failure)) return fd;
    ::close(fd);
    if (failure == ECANCELED) break;
  }
  return -1;
}

int tcp_connect(const std::string& host, int port, Deadline deadline, std::string& err) {
  // Rounded up: the text names the limit the caller chose.
  const int limit_seconds = (remaining_ms(deadline) + 999) / 1000;
  if (!usable_host_name(host)) {
    err = kUnusableHostName;
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The lookup itself is not bound by the deadline, but its time counts: after a slow one,
  // tcp_connect_addrs may find nothing left and report ETIMEDOUT.
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    err = lookup_failure_text(host, rc);
    return -1;
  }
  int failure = 0;
  int fd = tcp_connect_addrs(list, deadline, failure);
  freeaddrinfo(list);
  if (fd < 0) err = connect_failure_text(host_port(host, port), failure, limit_seconds);
  return fd;
}

}  // namespace orvane
