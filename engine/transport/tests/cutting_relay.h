#pragma once
// A loopback relay in front of Dovecot's plain IMAP port that breaks its
// first connection once the server has sent cut_after bytes in answer to a
// body fetch, and then relays the following connections whole, or refuses
// them. It reads the client's commands, so it keeps the conversation in
// clear by taking STARTTLS out of the server's capabilities. Each
// connection is served on a thread of its own.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "peers/imap_relay.h"
#include "peers/loopback_listener.h"
#include "peers/peers_env.h"

namespace orvane {

class CuttingRelay {
 public:
  CuttingRelay(size_t cut_after, bool refuse_later)
      : cut_after_(cut_after), refuse_later_(refuse_later), target_(peers::port("IMAP_PORT")) {}

  int port() const { return listener_.port(); }
  int connections() const { return listener_.accepted(); }

 private:
  void serve(int client) {
    bool first = ++served_ == 1;
    if (first || !refuse_later_) {
      relay(client, first);
    } else {
      close(client);
    }
  }

  void relay(int client, bool cut) {
    int server = peers::connect_loopback(target_);
    if (server >= 0) {
      bool armed = false;
      size_t relayed = 0;
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[4096];
      while (!listener_.stopping()) {
        int ready = poll(fds, 2, 200);
        if (ready < 0) break;
        if (ready == 0) continue;
        if (fds[0].revents) {
          ssize_t n = read(client, buf, sizeof buf);
          if (n <= 0) break;
          if (cut && memmem(buf, static_cast<size_t>(n), "BODY.PEEK", 9)) armed = true;
          peers::send_all(server, buf, static_cast<size_t>(n));
        }
        if (fds[1].revents) {
          ssize_t n = read(server, buf, sizeof buf);
          if (n <= 0) break;
          size_t len = static_cast<size_t>(n);
          if (armed && relayed + len >= cut_after_) {
            peers::send_all(client, buf, cut_after_ - relayed);
            break;
          }
          if (armed) {
            relayed += len;
            peers::send_all(client, buf, len);
          } else {
            const std::string shown = without_starttls(std::string(buf, len));
            peers::send_all(client, shown.data(), shown.size());
          }
        }
      }
      close(server);
    }
    close(client);
  }

  size_t cut_after_;
  bool refuse_later_;
  int target_;
  std::atomic<int> served_{0};
  // Last: its threads use the members above.
  peers::LoopbackListener listener_{[this](int client) { serve(client); }};
};

}  // namespace orvane
