#pragma once
// A loopback HTTP server for the few corners a real DAV server won't show on
// demand (odd header spellings, redirects): it answers each connection with
// the next of its scripted responses, verbatim, then closes it, and keeps
// every request it read (head and body) for the test to inspect.

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/loopback_listener.h"

namespace orvane::testing {

class CannedHttp {
 public:
  explicit CannedHttp(std::vector<std::string> responses) : CannedHttp(std::move(responses), -1) {}

  // The same on a socket already listening (inside a network namespace of
  // the test's own, at an address that is not loopback); it is closed with
  // the server.
  CannedHttp(std::vector<std::string> responses, int listening_fd)
      : responses_(responses.begin(), responses.end()) {
    if (listening_fd >= 0) {
      fd_ = listening_fd;
      sockaddr_in a{};
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      fd_ = peers::listen_loopback(port_, 8);
    }
    count_ = responses_.size();
    thread_ = std::thread([this] { serve(); });
  }

  ~CannedHttp() {
    // Unblocks accept when fewer requests came than were scripted.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // Replaces a scripted response before its connection comes (a response
  // that must name the server's own port).
  void set_response(size_t i, std::string response) {
    std::lock_guard<std::mutex> lock(mutex_);
    responses_[i] = std::move(response);
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (size_t i = 0; i < count_; ++i) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req = read_request(c);
      std::string out;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
        out = responses_[i];
      }
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  static std::string read_request(int c) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string lower = in.substr(0, head_end);
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          size_t cl = lower.find("content-length:");
          want = head_end + 4 + (cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 15, nullptr, 10));
        }
      }
      if (head_end != std::string::npos && in.size() >= want) return in;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return in;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::deque<std::string> responses_;
  size_t count_ = 0;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// One whole scripted response: the status line, the extra header lines
// (each ending in CRLF), the body's length, the body; the connection
// closes after it.
inline std::string http_reply(int status, const std::string& headers = "",
                              const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

}  // namespace orvane::testing
