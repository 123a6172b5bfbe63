#include "runtime/ipc_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane {

namespace {

constexpr int kListenBacklog = 16;
// The longest socket path every platform's address structure holds.
constexpr size_t kMaxSocketPath = 103;

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string ipc_default_endpoint() {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.orvane/engine.sock";
}

bool ipc_server_listen(ipc_server_t& server, const std::string& path, std::string& err) {
  server.path = path;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    err = system_error("socket");
    return false;
  }
  unlink(path.c_str());
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), kMaxSocketPath));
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
