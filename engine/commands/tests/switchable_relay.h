#pragma once
// A loopback relay in front of a server that the test can take down and
// bring back: while up it passes every byte both ways; while down nothing
// listens on its port, so a connection is refused, as by a server that is
// down, and a request never leaves.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>

#include "peers/loopback_listener.h"

namespace orvane::testing {

class SwitchableRelay {
 public:
  explicit SwitchableRelay(int target_port) : target_(target_port) { listen(); }

  int port() const { return port_; }
  // Taking it down ends the connections it relays.
  void set_up(bool up) {
    down_ = !up;
    if (!up) return listener_.reset();
    if (!listener_) listen();
  }

 private:
  // Listens on the relay's port, the same one each time it comes up.
  void listen() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = peers::loopback_address(port_);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      close(fd);
      throw std::runtime_error("the relay could not listen on its port again");
    }
    listener_.emplace(fd, [this](int client) { relay(client); });
    port_ = listener_->port();
  }

  void relay(int client) {
    int server = peers::connect_loopback(target_);
    if (server >= 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[16384];
      bool open = true;
      while (open && !down_) {
        if (poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = read(fds[i].fd, buf, sizeof buf);
          open = n > 0 && peers::send_all(fds[1 - i].fd, buf, static_cast<size_t>(n));
        }
      }
      close(server);
    }
    close(client);
  }

  int target_;
  int port_ = 0;
  std::atomic<bool> down_{false};
  // Last: its threads use the members above.
  std::optional<peers::LoopbackListener> listener_;
};

}  // namespace orvane::testing
