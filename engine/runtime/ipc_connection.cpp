#include "runtime/ipc_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// What writers of one connection share. `open` turns false, under `mu`,
// before the descriptor is closed: a writer that still holds the entry then
// writes nothing, instead of writing to whatever connection reuses the
// descriptor number next.
struct ConnectionWriter {
  std::mutex mu;
  bool open = true;
};

// The registry. g_mu is held only to look up, copy, add and remove, never
// while writing.
std::mutex g_mu;
std::set<int> g_subscribers;
std::map<int, std::shared_ptr<ConnectionWriter>> g_write_locks;
bool g_closing = false;               // close_all_connections was called
std::condition_variable g_unregistered;  // a connection left g_write_locks

constexpr size_t kReceiveChunk = 8192;
// How long writing one line may wait for a client to read. A client that
// stops reading would otherwise hold every thread that writes to it: the
// sync and queue threads that emit events, and through them every other
// client.
constexpr std::chrono::seconds kSendTimeout{5};

// Writes of a line made of many pieces (a long listing's items) are
// gathered up to this size.
constexpr size_t kSendChunk = 64 * 1024;

// Sends bytes by the deadline; false when the peer failed or did not take
// them in time.
bool send_by(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

// Sends the whole line, given in pieces, within kSendTimeout; false when
// the peer failed or did not take it in time.
bool send_within_timeout(int fd, std::span<const std::string_view> line) {
  auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
  std::string gathered;
  for (std::string_view piece : line) {
    if (!gathered.empty() && gathered.size() + piece.size() > kSendChunk) {
      if (!send_by(fd, gathered, deadline)) return false;
      gathered.clear();
    }
    if (piece.size() < kSendChunk) {
      gathered.append(piece);
    } else if (!send_by(fd, piece, deadline)) {
      return false;
    }
  }
  return gathered.empty() || send_by(fd, gathered, deadline);
}

// Writes the whole line, or gives the connection up: a send that failed or
// timed out leaves part of a line on the wire, so nothing more is written
// to it, it is shut down (its own thread then sees the end and closes it)
// and it receives no more events.
void write_line(ConnectionWriter& writer, int fd, std::span<const std::string_view> line) {
  {
    std::lock_guard<std::mutex> lock(writer.mu);
    if (!writer.open) return;
    if (send_within_timeout(fd, line)) return;
    writer.open = false;
    shutdown(fd, SHUT_RDWR);
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_subscribers.erase(fd);
}

std::shared_ptr<ConnectionWriter> writer_of(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_write_locks.find(fd);
  return it == g_write_locks.end() ? nullptr : it->second;
}

// The reply's text goes out in the pieces it is written in, so that a long
// listing is never held a second time as one text.
void send_reply(int fd, const json& reply) {
  JsonPieces text = json_pieces_safe(reply);
  text.pieces.push_back("\n");
  if (std::shared_ptr<ConnectionWriter> writer = writer_of(fd)) write_line(*writer, fd, text.pieces);
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about where a guess went wrong.
bool token_matches(const std::string& given, const std::string& token) {
  if (given.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  }
  return diff == 0;
}

struct Connection {
  int fd;
  Engine& engine;
  const std::string& session_token;
  std::chrono::steady_clock::time_point hello_deadline;
  bool authenticated = false;
  bool closing = false;
};

void subscribe(Connection& c, const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_subscribers.insert(c.fd);
  }
  json accounts = json::array();
  for (const Account& account : c.engine.store.list_accounts()) {
    accounts.push_back(c.engine.account_json_with_last_sync(account));
  }
  json snapshot{{"event", "snapshot"}, {"data", {{"accounts", std::move(accounts)}}}};
  json_sanitize_utf8(snapshot);
  send_reply(c.fd, snapshot);
  send_reply(c.fd, Engine::ok(id, json{{"subscribed", true}}));
}

void handle_request(Connection& c, const json& request) {
  std::string id = js_value(request, "id", "");
  std::string cmd = js_value(request, "cmd", "");
  if (!c.authenticated) {
    if (cmd != "hello" ||
        !token_matches(js_value(request, "session_token", ""), c.session_token)) {
      send_reply(c.fd, Engine::fail(id, "auth", "IPC session token required or invalid", false,
                                    "engine"));
      c.closing = true;
      return;
    }
    c.authenticated = true;
  }
  if (cmd == "subscribe") {
    subscribe(c, id);
    return;
  }
  json reply = c.engine.handle(request);
  send_reply(c.fd, reply);
  if (cmd == "hello" && !js_value(reply, "ok", false)) c.closing = true;
}

// One line: a bad frame or a failure inside answers and keeps the
// connection; only the handshake closes it.
void handle_line(Connection& c, const std::string& line) {
  try {
    json request;
    switch (json_parse_bounded(line, kMaxRequestDepth, request)) {
      case JsonParse::invalid:
        send_reply(c.fd, Engine::fail("", "protocol", "invalid JSON frame", false, ""));
        return;
      case JsonParse::too_deep:
        send_reply(c.fd, Engine::fail(js_value(request, "id", ""), "protocol",
                                      "request nested too deeply", false, ""));
        return;
      case JsonParse::ok:
        break;
    }
    handle_request(c, request);
  } catch (const std::exception& e) {
    send_reply(c.fd,
               Engine::fail("", "local", std::string("internal error: ") + e.what(), false, "engine"));
  } catch (...) {
    send_reply(c.fd, Engine::fail("", "local", "internal error", false, "engine"));
  }
}

void refuse_long_line(Connection& c) {
  send_reply(c.fd, Engine::fail("", "protocol", "request line too long", false, "engine"));
}

// The longest line the connection takes in its present state: anyone who
// can reach the socket can send before hello, so only a hello's worth.
size_t line_limit(const Connection& c) {
  return c.authenticated ? kMaxRequestLine : kMaxLineBeforeHello;
}

// Waits for input; false when the connection has not said hello by its
// deadline.
bool wait_readable(const Connection& c) {
  if (c.authenticated) return true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        c.hello_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{c.fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // recv reports the failure
  }
}

// Reads and answers lines until the peer goes or the connection must close.
void serve(Connection& c) {
  std::string buffer;
  size_t scanned = 0;  // bytes of buffer known to hold no LF
  char chunk[kReceiveChunk];
  for (;;) {
    if (!wait_readable(c)) return;
    ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t lf; (lf = buffer.find('\n', scanned)) != std::string::npos;) {
      size_t length = lf - start;
      if (length > line_limit(c)) {
        refuse_long_line(c);
        return;
      }
      std::string line = buffer.substr(start, length);
      start = scanned = lf + 1;
      if (line.empty()) continue;
      handle_line(c, line);
      if (c.closing) return;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > line_limit(c)) {
      refuse_long_line(c);
      return;
    }
  }
}

}  // namespace

void connection_loop(int fd, Engine& engine, const std::string& session_token,
                     std::chrono::milliseconds hello_limit) {
  auto writer = std::make_shared<ConnectionWriter>();
  try {
    bool closing;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      closing = g_closing;
      if (!closing) g_write_locks[fd] = writer;
    }
    Connection c{fd, engine, session_token, std::chrono::steady_clock::now() + hello_limit};
    if (!closing) serve(c);
  } catch (...) {
    // Out of memory while registering or buffering: the connection ends.
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_subscribers.erase(fd);
    auto it = g_write_locks.find(fd);
    if (it != g_write_locks.end() && it->second == writer) g_write_locks.erase(it);
  }
  g_unregistered.notify_all();
  {
    std::lock_guard<std::mutex> lock(writer->mu);
    writer->open = false;
  }
  close(fd);
}

void send_line(int fd, const std::string& line) {
  std::string_view whole = line;
  if (std::shared_ptr<ConnectionWriter> writer = writer_of(fd)) write_line(*writer, fd, {&whole, 1});
}

void close_all_connections() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_closing = true;
  // A registered descriptor is still open: its thread closes it only after
  // taking it out of the registry under g_mu.
  for (const auto& entry : g_write_locks) shutdown(entry.first, SHUT_RD);
  g_unregistered.wait(lock, [] { return g_write_locks.empty(); });
}

void broadcast_event(const json& event) {
  std::string line = json_dump_safe(event) + "\n";
  std::vector<std::pair<int, std::shared_ptr<ConnectionWriter>>> targets;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (int fd : g_subscribers) {
      auto it = g_write_locks.find(fd);
      if (fd != -1 && it != g_write_locks.end()) targets.emplace_back(fd, it->second);
    }
  }
  std::string_view whole = line;
  for (auto& [fd, writer] : targets) write_line(*writer, fd, {&whole, 1});
}

}  // namespace orvane
