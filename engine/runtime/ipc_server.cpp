#include "runtime/ipc_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane {

namespace {

// Connections waiting to be accepted (the system may allow fewer: its
// somaxconn, 4,096 by default). The engine takes them as fast as they
// come, but a program that connects and closes in a tight loop can fill
// any backlog for moments (the system makes a connection about as fast as
// it lets the engine take one), and a client that connects without
// blocking is then turned away (EAGAIN), to try again a few milliseconds
// later.
constexpr int kListenBacklog = 4096;

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The socket address of path; false, with err saying why, when the path
// does not fit one (a path cut to fit would put the socket where no client
// looks).
bool socket_address(const std::string& path, sockaddr_un& addr, std::string& err) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    err = "socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
          std::to_string(sizeof addr.sun_path - 1) + ")";
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Why the socket at the address's path cannot be the engine's (see
// ipc_socket_taken); empty when nothing is there, and stale set when a
// socket file nobody answers on is.
std::string socket_taken(const sockaddr_un& addr, bool& stale) {
  stale = false;
  struct stat st;
  if (lstat(addr.sun_path, &st) != 0) return "";  // nothing there, or bind says why
  if (!S_ISSOCK(st.st_mode)) return "the path holds a file that is not a socket; it is left as it is";
  // Non-blocking, so a listener with a full backlog counts as alive
  // instead of holding up the start.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return system_error("socket");
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int connect_errno = errno;
  close(probe);
  if (rc == 0 || connect_errno == EAGAIN) return "another process is listening on this socket";
  if (connect_errno != ECONNREFUSED) {
    errno = connect_errno;
    return system_error("connect to the existing socket");
  }
  stale = true;
  return "";
}

}  // namespace

std::string ipc_socket_taken(const std::string& path) {
  sockaddr_un addr;
  std::string err;
  if (!socket_address(path, addr, err)) return err;
  bool stale = false;
  return socket_taken(addr, stale);
}

std::string ipc_default_endpoint() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.orvane/engine.sock";
}

bool ipc_server_listen(ipc_server_t& server, const std::string& path, std::string& err) {
  server.path = path;
  sockaddr_un addr;
  if (!socket_address(path, addr, err)) return false;
  // A socket file nobody answers on (left by a run that was killed) is
  // removed; anything else there stays, and the start fails.
  bool stale = false;
  err = socket_taken(addr, stale);
  if (!err.empty()) return false;
  if (stale) unlink(addr.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = system_error("socket");
    return false;
  }
  // The socket file is created owner-only from the start, not only after
  // the chmod below, so no other user can connect in between.
  mode_t old_mask = umask(077);
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  umask(old_mask);
  if (bound != 0) {
    errno = bind_errno;
    err = system_error("bind");
    close(fd);
    return false;
  }
  chmod(addr.sun_path, 0600);
  if (listen(fd, kListenBacklog) != 0) {
    err = system_error("listen");
    close(fd);
    return false;
  }
  server.fd = fd;
  return true;
}

}  // namespace orvane
