#pragma once
// A loopback relay in front of a server that the test can take down and
// bring back: while up it passes every byte both ways, while down it
// closes each new connection at once, as a server that went away does.

#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "peers/loopback_listener.h"

namespace orvane::testing {

class SwitchableRelay {
 public:
  explicit SwitchableRelay(int target_port) : target_(target_port) {}

  int port() const { return listener_.port(); }
  void set_up(bool up) { up_ = up; }

 private:
  void relay(int client) {
    int server = up_ ? peers::connect_loopback(target_) : -1;
    if (server >= 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[16384];
      bool open = true;
      while (open && !listener_.stopping()) {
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
  std::atomic<bool> up_{true};
  // Last: its threads use the members above.
  peers::LoopbackListener listener_{[this](int client) { relay(client); }};
};

}  // namespace orvane::testing
