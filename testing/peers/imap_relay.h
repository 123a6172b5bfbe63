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

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "peers/loopback_listener.h"
#include "peers/peers_env.h"

namespace orvane {

class ImapRelay {
 public:
  struct Rules {
    // The relay's whole answer to a client line (tag and command as sent,
    // without CRLF); empty passes the line on to the server.
    std::function<std::string(const std::string& line)> answer = nullptr;
    // True for a client line that ends the connection instead.
    std::function<bool(const std::string& line)> cut = nullptr;
    // True for a server line the client never sees.
    std::function<bool(const std::string& line)> drop = nullptr;
  };

  ImapRelay() : ImapRelay(Rules{}) {}
  explicit ImapRelay(Rules rules) : rules_(std::move(rules)), target_(peers::port("IMAP_PORT")) {}

  // An answer rule that stands in for the server's answer to CAPABILITY
  // with capabilities (a list without MOVE, say); every other line goes on
  // to the server.
  static std::function<std::string(const std::string&)> capability_answer(
      std::string capabilities) {
    return [capabilities](const std::string& line) -> std::string {
      const size_t space = line.find(' ');
      if (space == std::string::npos || line.substr(space + 1) != "CAPABILITY") return "";
      return "* CAPABILITY " + capabilities + "\r\n" + line.substr(0, space) + " OK done\r\n";
    };
  }

  // What the engine uses of Dovecot's capabilities but MOVE: a move is then
  // a copy and a removal.
  static std::function<std::string(const std::string&)> answer_without_move() {
    return capability_answer("IMAP4rev1 UIDPLUS ENABLE CONDSTORE QRESYNC NAMESPACE SPECIAL-USE");
  }

  int port() const { return listener_.port(); }
  void hold() { held_ = true; }
  void release() { held_ = false; }
  // Connections accepted so far.
  int connections() const { return listener_.accepted(); }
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
    int server = peers::connect_loopback(target_);
    bool open = server >= 0;
    std::string from_client;
    std::string from_server;
    char buf[16384];
    while (open && !listener_.stopping()) {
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
            peers::send_all(client, answer.data(), answer.size());
          else
            peers::send_all(server, line.data(), line.size());
        }
      }
      if (open && fds[1].revents) {
        ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        from_server.append(buf, static_cast<size_t>(n));
        for (const std::string& line : take_lines(from_server)) {
          if (rules_.drop && rules_.drop(bare(line))) continue;
          peers::send_all(client, line.data(), line.size());
        }
      }
    }
    if (server >= 0) close(server);
    close(client);
  }

  Rules rules_;
  int target_;
  std::atomic<bool> held_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  // Last: its threads use the members above.
  peers::LoopbackListener listener_{[this](int client) { relay(client); }};
};

}  // namespace orvane
