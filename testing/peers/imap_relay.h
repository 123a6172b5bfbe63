#pragma once
// A loopback relay in front of Dovecot's plain IMAP port, for the cases a
// real server does not produce on demand. It passes the conversation on
// line by line (every byte kept), and the test may:
// - answer a command itself instead of the server (answer),
// - end the connection when the client sends a command (cut),
// - drop lines of the server (drop),
// - hold new connections before the server's greeting until release().
// It keeps every line the clients sent. Each connection is served on a
// thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/peers_env.h"

namespace orvane {

class ImapRelay {
 public:
  struct Rules {
    // The relay's whole answer to a client line (tag and command as sent,
    // without CRLF); empty passes the line on to the server.
    std::function<std::string(const std::string& line)> answer;
    // True for a client line that ends the connection instead.
    std::function<bool(const std::string& line)> cut;
    // True for a server line the client never sees.
    std::function<bool(const std::string& line)> drop;
  };

  explicit ImapRelay(Rules rules = {}) : rules_(std::move(rules)), target_(peers::port("IMAP_PORT")) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ImapRelay() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : connections_) t.join();
  }
  ImapRelay(const ImapRelay&) = delete;
  ImapRelay& operator=(const ImapRelay&) = delete;

  int port() const { return port_; }
  void hold() { held_ = true; }
  void release() { held_ = false; }
  // Connections accepted so far.
  int connections() const { return accepted_; }
  std::vector<std::string> client_lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // How many client lines so far contain text.
  int count_client_lines(const std::string& text) {
    int n = 0;
    for (const std::string& line : client_lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  static void write_all(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void accept_loop() {
    for (;;) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      ++accepted_;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back([this, client] { relay(client); });
    }
  }

  // Complete lines (with their LF) taken from the front of buffer.
  static std::vector<std::string> take_lines(std::string& buffer) {
    std::vector<std::string> lines;
    size_t lf;
    while ((lf = buffer.find('\n')) != std::string::npos) {
      lines.push_back(buffer.substr(0, lf + 1));
      buffer.erase(0, lf + 1);
    }
    return lines;
  }
  static std::string bare(const std::string& line) {
    size_t end = line.find_last_not_of("\r\n");
    return end == std::string::npos ? "" : line.substr(0, end + 1);
  }

  void relay(int client) {
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(target_);
    bool open = connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::string from_client;
    std::string from_server;
    char buf[16384];
    while (open && !stopping_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(held_ ? 0 : POLLIN), 0}};
      if (poll(fds, 2, 50) < 0) break;
      if (fds[0].revents) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        from_client.append(buf, static_cast<size_t>(n));
        for (const std::string& line : take_lines(from_client)) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(bare(line));
          }
          if (rules_.cut && rules_.cut(bare(line))) {
            open = false;
            break;
          }
          std::string answer = rules_.answer ? rules_.answer(bare(line)) : "";
          if (!answer.empty())
            write_all(client, answer);
          else
            write_all(server, line);
        }
      }
      if (open && fds[1].revents) {
        ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        from_server.append(buf, static_cast<size_t>(n));
        for (const std::string& line : take_lines(from_server))
          if (!rules_.drop || !rules_.drop(bare(line))) write_all(client, line);
      }
    }
    close(server);
    close(client);
  }

  Rules rules_;
  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> held_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;  // guarded by mutex_
  std::vector<std::string> lines_;        // guarded by mutex_
};

}  // namespace orvane
