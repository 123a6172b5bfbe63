#pragma once
// A loopback relay in front of Dovecot's plain IMAP port (or another
// line-based server's, target_port), for the cases a real server does not
// produce on demand. It passes the conversation on line by line (every
// byte kept), and the test may:
// - answer a command itself instead of the server (answer),
// - end the connection when the client sends a command (cut),
// - drop lines of the server (drop),
// - end the connection when the server sends a line, which the client then
//   never sees (hang_up),
// - hold the server's answer to a command (before_answer),
// - add names to the server's capability lists (add_capabilities),
// - hold new connections before the server's greeting until release().
// It reads the conversation, which TLS would hide, so it takes STARTTLS out
// of the server's capability lists (a client on loopback then stays in
// clear) unless keep_starttls: then everything after a STARTTLS the server
// gets passes on unread. It keeps every line the clients sent in clear, and
// "<TLS>" where TLS took over. Each connection is served on a thread of its
// own.

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "peers/loopback_listener.h"
#include "peers/peers_env.h"

namespace orvane {

// Server output with STARTTLS taken out of the capability lists it holds
// (the greeting's, and those of CAPABILITY), for relays that must read the
// conversation after it.
inline std::string without_starttls(std::string text) {
  const std::string word = " STARTTLS";
  size_t at = 0;
  while ((at = text.find(word, at)) != std::string::npos) {
    size_t line = text.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    if (text.find("CAPABILITY", line) < at)
      text.erase(at, word.size());
    else
      at += word.size();
  }
  return text;
}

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
    // True for a server line that ends the connection instead.
    std::function<bool(const std::string& line)> hang_up = nullptr;
    // Called before each server line passes on, with the last line the
    // client sent on the connection; the line (and the rest of the
    // connection) waits until it returns, so a test holds an answer by
    // waiting in it.
    std::function<void(const std::string& command, const std::string& line)> before_answer =
        nullptr;
    // Names added to each capability list of the server (the greeting's
    // and those of CAPABILITY), such as "LOGINDISABLED".
    std::vector<std::string> add_capabilities = {};
    bool keep_starttls = false;
    // The server's loopback port; 0 for Dovecot's plain IMAP port.
    int target_port = 0;
  };

  ImapRelay() : ImapRelay(Rules{}) {}
  explicit ImapRelay(Rules rules) : rules_(std::move(rules)), target_(target_of(rules_)) {}
  // Listening on the socket listening_fd, which the test made (say inside a
  // network namespace of its own); the relay closes it.
  ImapRelay(Rules rules, int listening_fd)
      : rules_(std::move(rules)),
        target_(target_of(rules_)),
        listener_(listening_fd, [this](int client) { relay(client); }) {}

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
  static int target_of(const Rules& rules) {
    return rules.target_port ? rules.target_port : peers::port("IMAP_PORT");
  }
  // The first complete line (with its LF), taken from the front of buffer;
  // false when there is none yet.
  static bool take_line(std::string& buffer, std::string& line) {
    size_t lf = buffer.find('\n');
    if (lf == std::string::npos) return false;
    line = buffer.substr(0, lf + 1);
    buffer.erase(0, lf + 1);
    return true;
  }
  static std::string bare(const std::string& line) {
    size_t end = line.find_last_not_of("\r\n");
    return end == std::string::npos ? "" : line.substr(0, end + 1);
  }
  static bool is_starttls(const std::string& bare_line) {
    size_t space = bare_line.find(' ');
    return space != std::string::npos && strcasecmp(bare_line.c_str() + space + 1, "STARTTLS") == 0;
  }

  // A server line with its capability list (if it holds one) as the rules
  // have it.
  std::string with_capabilities(std::string line) const {
    size_t list = line.find("CAPABILITY ");
    if (list == std::string::npos) return line;
    list += std::strlen("CAPABILITY");
    for (const std::string& name : rules_.add_capabilities) line.insert(list, " " + name);
    return rules_.keep_starttls ? line : without_starttls(line);
  }

  void relay(int client) {
    int server = peers::connect_loopback(target_);
    bool open = server >= 0;
    std::string from_client;
    std::string from_server;
    std::string command;  // the client's last line
    bool tls = false;  // past STARTTLS: bytes pass on unread
    char buf[16384];
    while (open && !listener_.stopping()) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(held_ ? 0 : POLLIN), 0}};
      if (poll(fds, 2, 50) < 0) break;
      if (fds[0].revents) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        from_client.append(buf, static_cast<size_t>(n));
        std::string line;
        while (open && !tls && take_line(from_client, line)) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(bare(line));
          }
          command = bare(line);
          if (rules_.cut && rules_.cut(bare(line))) {
            open = false;
            break;
          }
          std::string answer = rules_.answer ? rules_.answer(bare(line)) : "";
          if (!answer.empty()) {
            peers::send_all(client, answer.data(), answer.size());
            continue;
          }
          peers::send_all(server, line.data(), line.size());
          if (is_starttls(bare(line))) {
            tls = true;
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back("<TLS>");
          }
        }
        if (tls) {
          peers::send_all(server, from_client.data(), from_client.size());
          from_client.clear();
        }
      }
      if (open && fds[1].revents) {
        ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        from_server.append(buf, static_cast<size_t>(n));
        std::string line;
        while (open && !tls && take_line(from_server, line)) {
          if (rules_.before_answer) rules_.before_answer(command, bare(line));
          if (rules_.hang_up && rules_.hang_up(bare(line))) {
            open = false;
            break;
          }
          if (rules_.drop && rules_.drop(bare(line))) continue;
          line = with_capabilities(line);
          peers::send_all(client, line.data(), line.size());
        }
        if (tls) {
          peers::send_all(client, from_server.data(), from_server.size());
          from_server.clear();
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
