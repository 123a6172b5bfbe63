#pragma once
// A loopback relay in front of Dovecot's plain IMAP port that breaks its
// first connection once the server has sent cut_after bytes in answer to a
// body fetch, and then relays the following connections whole, or refuses
// them. Connections are served one after another.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "peers/peers_env.h"

namespace orvane {

class CuttingRelay {
 public:
  CuttingRelay(size_t cut_after, bool refuse_later)
      : cut_after_(cut_after), refuse_later_(refuse_later), target_(peers::port("IMAP_PORT")) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingRelay() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int n = ++connections_;
      if (n > 1 && refuse_later_) {
        close(client);
        continue;
      }
      relay(client, n == 1);
    }
  }

  static void write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, data, n);
      if (w <= 0) return;
      data += w;
      n -= static_cast<size_t>(w);
    }
  }

  void relay(int client, bool cut) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      bool armed = false;
      size_t relayed = 0;
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[4096];
      while (poll(fds, 2, 10000) > 0) {
        if (fds[0].revents) {
          ssize_t n = read(client, buf, sizeof buf);
          if (n <= 0) break;
          if (cut && memmem(buf, static_cast<size_t>(n), "BODY.PEEK", 9)) armed = true;
          write_all(server, buf, static_cast<size_t>(n));
        }
        if (fds[1].revents) {
          ssize_t n = read(server, buf, sizeof buf);
          if (n <= 0) break;
          size_t len = static_cast<size_t>(n);
          if (armed && relayed + len >= cut_after_) {
            write_all(client, buf, cut_after_ - relayed);
            break;
          }
          if (armed) relayed += len;
          write_all(client, buf, len);
        }
      }
    }
    close(server);
    close(client);
  }

  size_t cut_after_;
  bool refuse_later_;
  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace orvane
