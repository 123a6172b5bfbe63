#pragma once
// A local program without the session token that keeps a number of
// connections to the engine's socket open and never says hello on them,
// opening a new one at once for each the engine closes: the engine's room
// for connections that have not spoken is always full of its connections.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

class SilentCrowd {
 public:
  SilentCrowd(std::string path, size_t count)
      : path_(std::move(path)), fds_(count, -1), thread_([this] { run(); }) {}
  ~SilentCrowd() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  SilentCrowd(const SilentCrowd&) = delete;
  SilentCrowd& operator=(const SilentCrowd&) = delete;

  // Connections the engine has closed so far.
  size_t closed() const { return closed_.load(); }

 private:
  int connect_once() const {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);  // the backlog is full: tried again at once
    return -1;
  }

  void run() {
    while (!stop_) {
      bool missing = false;
      std::vector<pollfd> open;
      for (int& fd : fds_) {
        if (fd < 0) fd = connect_once();
        if (fd < 0) missing = true;
        else open.push_back({fd, POLLIN, 0});
      }
      poll(open.data(), open.size(), missing ? 1 : 50);
      for (const pollfd& p : open) {
        if (p.revents == 0) continue;
        *std::find(fds_.begin(), fds_.end(), p.fd) = -1;
        close(p.fd);
        ++closed_;
      }
    }
  }

  const std::string path_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> closed_{0};
  std::thread thread_;
};

}  // namespace orvane
