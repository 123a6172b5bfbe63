#pragma once
// A test client of the engine's socket: connects, writes raw bytes, and
// reads reply lines with a time limit so a missing answer fails the test
// instead of hanging it.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "store/base/json_util.h"

namespace orvane {

class IpcClient {
 public:
  // How the client connects: waiting while the engine's backlog is full,
  // or failing at once (EAGAIN), as a program's event loop connects.
  enum class Connect { blocking, without_blocking };

  // A connect without blocking that fails EAGAIN (the backlog full) is
  // tried again every few milliseconds for retry_for, as docs/protocol.md
  // tells a client to.
  explicit IpcClient(const std::string& path, Connect how = Connect::blocking,
                     std::chrono::milliseconds retry_for = std::chrono::milliseconds(0)) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const auto give_up = std::chrono::steady_clock::now() + retry_for;
    for (;;) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | (how == Connect::without_blocking ? SOCK_NONBLOCK : 0), 0);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
      connect_errno_ = errno;
      close(fd_);
      fd_ = -1;
      if (connect_errno_ != EAGAIN || std::chrono::steady_clock::now() >= give_up) return;
      ++turned_away_;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (how == Connect::without_blocking) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~IpcClient() { close_now(); }
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Why connect failed.
  int connect_errno() const { return connect_errno_; }
  // Connects turned away (EAGAIN) and tried again.
  int turned_away() const { return turned_away_; }
  int fd() const { return fd_; }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool write_raw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool send_json(const json& request) { return write_raw(request.dump() + "\n"); }

  // The next line without its LF; none when the peer closed or nothing came
  // within the time limit.
  // Only the bytes that arrived since the last look are searched, so a
  // reply of many megabytes is read in linear time.
  std::optional<std::string> read_line(int timeout_ms = 5000) {
    for (;;) {
      size_t lf = buffer_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  json read_json(int timeout_ms = 5000) {
    std::optional<std::string> line = read_line(timeout_ms);
    return line ? json::parse(*line, nullptr, false) : json();
  }
  // True when the peer closed with nothing more to read. A peer that closes
  // while bytes we sent are still unread by it resets the connection
  // instead of ending it.
  bool closed_by_peer(int timeout_ms = 5000) {
    if (!buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // hello with the token; true when the engine accepted it within
  // timeout_ms.
  bool handshake(const std::string& token, int timeout_ms = 5000) {
    send_json(json{{"id", "hs"}, {"cmd", "hello"}, {"ipc_version", "1.0"}, {"session_token", token}});
    json reply = read_json(timeout_ms);
    return reply.is_object() && reply.value("ok", false);
  }

 private:
  int fd_ = -1;
  int connect_errno_ = 0;
  int turned_away_ = 0;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no LF
};

}  // namespace orvane
