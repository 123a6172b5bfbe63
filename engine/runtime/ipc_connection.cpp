#include "runtime/ipc_connection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "commands/arg_reader.h"
#include "runtime/ipc_held_bytes.h"
#include "store/base/json_bounded_parse.h"

namespace orvane {

namespace {

// One line waiting to go out: an event's text, shared by every subscriber
// it goes to, or the pieces of a reply, which the connection's own thread
// holds until the line is written.
struct OutLine {
  std::shared_ptr<const std::string> event;
  const std::vector<std::string_view>* reply = nullptr;
  uint64_t seq = 0;
};

// What the writers of one connection share. Only its own writer thread
// sends on the descriptor: everyone else queues lines, so nobody but the
// connection itself ever waits for its client to read. `open` turns false,
// under `mu`, when the connection fails, is dropped or ends; from then on
// nothing more is queued or written. The descriptor is closed only after
// the writer has finished. The registry's part tells what the connection
// counts as: waiting for its hello, greeted, an agent connection.
struct Outbox {
  explicit Outbox(int fd_in) : fd(fd_in) {}

  const int fd;
  std::mutex mu;
  std::condition_variable changed;  // a line was queued or written, or open turned false
  std::deque<OutLine> lines;        // guarded by mu
  size_t event_bytes = 0;           // of the events in lines; guarded by mu
  uint64_t queued = 0;              // sequence number of the last line queued; guarded by mu
  uint64_t written = 0;             // of the last line written; guarded by mu
  bool sending = false;             // the writer is sending a line; guarded by mu
  bool open = true;                 // guarded by mu
  uint64_t serial = 0;              // lower for those registered earlier; guarded by g_mu
  bool subscribed = false;          // guarded by g_mu
  bool greeted = false;             // said hello with the token; guarded by g_mu
  bool agent = false;               // counted among the agent connections; guarded by g_mu
  // Closed to make room for a newer connection before its hello.
  std::atomic<bool> evicted{false};
  // Its thread is reading or handling input: before hello, such a
  // connection is passed over when one is closed to make room.
  std::atomic<bool> input_in_hand{false};
  std::thread writer;
};

// The registry of open connections. g_mu is held only to look up, copy,
// add, remove and count (and to look whether input waits on a connection
// that may be closed to make room), never while taking an outbox's lock.
std::mutex g_mu;
std::map<int, std::shared_ptr<Outbox>> g_connections;
bool g_closing = false;      // the engine's stop has begun (end_requests)
bool g_events_over = false;  // the stop's work has told its end (close_all_connections)
size_t g_staying = 0;        // subscribers that answered their last request and stay for events
// A connection left g_connections or stays for the last events, or the
// events are over.
std::condition_variable g_changed;
// When the engine's stop began; the clock's zero until then. Read by
// the writers without g_mu.
std::atomic<std::chrono::steady_clock::time_point> g_stop_began{};
uint64_t g_registered = 0;               // connections registered so far
size_t g_waiting = 0;                    // registered, not greeted, not evicted
size_t g_agents = 0;                     // registered with agent set
size_t g_greeted = 0;                    // registered with greeted set
size_t g_greeted_limit = std::numeric_limits<size_t>::max();

constexpr size_t kReceiveChunk = 8192;
// How long a line waits for a client that takes none of it. A client that
// reads, however slowly, gets the longest reply whole; one that stops
// reading is given up after this, as nothing else of it can be sent.
constexpr std::chrono::seconds kSendStall{5};

// Bytes of events a connection may have waiting behind the line being
// written: many thousands of ordinary events, so a client that reads only
// now and then, or slowly through a long reply, loses nothing, while one
// that stopped reading costs the engine no more than this.
constexpr size_t kEventBacklog = 4u << 20;

// Sends to a client start at this size. The system gives back the room of
// what one send queued only once the client has read all of it, so the
// engine sees a client's reading a send at a time: with 4 KiB sends, a
// client reading 1 KiB a second frees room every 4 s, within kSendStall.
constexpr size_t kSendPiece = 4096;

// While the client keeps up (it has read all that was sent, or frees most
// of the socket's room at once), each send may be twice the last, up to
// this: fewer sends and fewer wake-ups of the client for a long reply. A
// send the client is slow to read is given kSendStall for each kSendPiece
// it holds, so that a client that slows down after reading fast still
// keeps its reply as long as it reads 4 KiB every 5 s.
constexpr size_t kMaxSendPiece = 64 * 1024;

// How often a full socket is tried again. The system tells of room only
// once three quarters of the queue are read, which a slow reader takes
// far longer than kSendStall to do; a send finds the room of any piece
// read. A client that frees no room within it is slow, and is sent
// kSendPiece at a time.
constexpr std::chrono::milliseconds kFullSocketRetry{100};

// The size of the sends to one client, as its reading has shown: kept by
// the connection's writer from line to line.
class SendPace {
 public:
  size_t piece() const { return piece_; }

  // The client has read all that was sent, or freed the room of the queue
  // at once: the next send may be larger.
  void keeps_up() { piece_ = std::min(piece_ * 2, kMaxSendPiece); }
  // The client frees no room while the engine waits: it is sent little at
  // a time again (the sends it holds still count for its stall).
  void lags() { piece_ = kSendPiece; }
  void read_all() { largest_unread_ = 0; }
  void sent(size_t bytes) { largest_unread_ = std::max(largest_unread_, bytes); }

  // How long the client may take nothing before it counts as stalled.
  std::chrono::milliseconds stall_limit() const {
    const size_t pieces = std::max<size_t>(1, (largest_unread_ + kSendPiece - 1) / kSendPiece);
    return std::chrono::duration_cast<std::chrono::milliseconds>(kSendStall) * pieces;
  }

 private:
  size_t piece_ = kSendPiece;
  size_t largest_unread_ = 0;  // the largest send the client may not have read
};

// Bytes queued on the socket that the client has not read yet.
size_t unread_bytes(int fd) {
  int queued = 0;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

using Clock = std::chrono::steady_clock;

// How long a client may take to read what is queued for it once the
// engine's stop has begun: a line under way then, or begun later, a reply
// as an event. A client that does not take it within this is cut off, so
// that the stop never waits for a client.
constexpr std::chrono::milliseconds kStopFlush{1000};

// The time by which a line the writer began at `began` must be sent: none
// while the engine runs, else kStopFlush after the stop or after the
// line's start, whichever is later.
std::optional<Clock::time_point> stop_cutoff(Clock::time_point began) {
  const Clock::time_point stop = g_stop_began.load();
  if (stop == Clock::time_point{}) return std::nullopt;
  return std::max(stop, began) + kStopFlush;
}

// Sends bytes of a line begun at `began`; false when the peer failed, or
// stalled.
bool send_all(int fd, std::string_view bytes, SendPace& pace, Clock::time_point began) {
  size_t sent = 0;
  auto progressed_at = Clock::now();
  while (sent < bytes.size()) {
    if (unread_bytes(fd) == 0) {
      pace.read_all();
      if (sent > 0) pace.keeps_up();
    }
    const size_t piece = std::min(bytes.size() - sent, pace.piece());
    ssize_t n = send(fd, bytes.data() + sent, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      pace.sent(static_cast<size_t>(n));
      progressed_at = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    Clock::time_point give_up = progressed_at + pace.stall_limit();
    if (std::optional<Clock::time_point> cutoff = stop_cutoff(began)) give_up = std::min(give_up, *cutoff);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(std::min(left, kFullSocketRetry).count())) > 0) {
      pace.keeps_up();
    } else {
      pace.lags();
    }
  }
  return true;
}

// Writes of a line made of many pieces (a long listing's items) are
// gathered up to this size.
constexpr size_t kSendChunk = 64 * 1024;

// Sends the whole line, given in pieces; false when the peer failed or
// stopped taking it.
bool send_line_pieces(int fd, std::span<const std::string_view> line, SendPace& pace) {
  const Clock::time_point began = Clock::now();
  std::string gathered;
  for (std::string_view piece : line) {
    if (!gathered.empty() && gathered.size() + piece.size() > kSendChunk) {
      if (!send_all(fd, gathered, pace, began)) return false;
      gathered.clear();
    }
    if (piece.size() < kSendChunk) {
      gathered.append(piece);
    } else if (!send_all(fd, piece, pace, began)) {
      return false;
    }
  }
  return gathered.empty() || send_all(fd, gathered, pace, began);
}

// Ends the connection's output; the caller holds box.mu. What is queued is
// dropped; a line being sent is finished.
void end_output_locked(Outbox& box) {
  if (!box.open) return;
  box.open = false;
  box.lines.clear();
  box.event_bytes = 0;
  box.changed.notify_all();
}

// Drops a connection whose client failed or stopped reading; the caller
// holds box.mu. Its descriptor is shut down both ways: a send in progress
// fails at once (the client takes nothing more anyway), and the
// connection's thread sees the end and closes it.
void drop_connection_locked(Outbox& box) {
  if (!box.open) return;
  end_output_locked(box);
  shutdown(box.fd, SHUT_RDWR);
}

// At the engine's stop, sends what is queued for the connection (the
// events of the work the stop let end), within kStopFlush; beyond it the
// connection is dropped, which ends a send in progress at once.
void flush_for_stop(Outbox& box) {
  std::unique_lock<std::mutex> lock(box.mu);
  const bool flushed =
      box.changed.wait_for(lock, kStopFlush, [&] { return !box.open || (box.lines.empty() && !box.sending); });
  if (!flushed) drop_connection_locked(box);
}

bool engine_closing() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_closing;
}

// The body of a connection's writer thread: sends queued lines in order
// until the connection is closed.
void write_queued_lines(Outbox& box) {
  SendPace pace;  // as the client has read so far
  std::unique_lock<std::mutex> lock(box.mu);
  for (;;) {
    box.changed.wait(lock, [&] { return !box.open || !box.lines.empty(); });
    if (!box.open) return;
    OutLine line = std::move(box.lines.front());
    box.lines.pop_front();
    if (line.event) box.event_bytes -= line.event->size();
    box.sending = true;
    lock.unlock();
    std::string_view event_text;
    std::span<const std::string_view> pieces;
    if (line.event) {
      event_text = *line.event;
      pieces = {&event_text, 1};
    } else {
      pieces = *line.reply;
    }
    const bool sent = send_line_pieces(box.fd, pieces, pace);
    lock.lock();
    if (!sent) drop_connection_locked(box);
    box.sending = false;
    box.written = line.seq;
    box.changed.notify_all();
  }
}

// Queues the reply's pieces and waits until they are written, or dropped
// with the connection and not being sent: the pieces view the caller's
// reply. The next request is read only once its answer is out.
void write_reply(Outbox& box, const std::vector<std::string_view>& pieces) {
  std::unique_lock<std::mutex> lock(box.mu);
  if (!box.open) return;
  const uint64_t seq = ++box.queued;
  box.lines.push_back(OutLine{nullptr, &pieces, seq});
  box.changed.notify_all();
  box.changed.wait(lock, [&] { return box.written >= seq || (!box.open && !box.sending); });
}

// Queues an event without waiting; a connection that already has
// kEventBacklog of events waiting has stopped reading, and is dropped.
void queue_event(Outbox& box, const std::shared_ptr<const std::string>& text) {
  std::lock_guard<std::mutex> lock(box.mu);
  if (!box.open) return;
  if (box.event_bytes + text->size() > kEventBacklog) {
    drop_connection_locked(box);
    return;
  }
  box.event_bytes += text->size();
  box.lines.push_back(OutLine{text, nullptr, ++box.queued});
  box.changed.notify_all();
}

// The reply's text goes out in the pieces it is written in, so that a long
// listing is never held a second time as one text. While it is written it
// holds its share of what the engine holds for its clients.
void send_reply(Outbox& box, const json& reply) {
  JsonPieces text = json_pieces_safe(reply);
  text.pieces.push_back("\n");
  HeldShare held;
  held.resize_anyway(text.size);
  write_reply(box, text.pieces);
}

// Deeply nested MIME and JSON are parsed on connection threads.
constexpr size_t kConnectionStackBytes = 8u << 20;

void* run_and_destroy(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// Runs body once on a detached thread with an 8 MiB stack, or with the
// default stack when such a thread cannot be made. False when no thread
// could be started at all.
bool spawn_connection_thread(std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, kConnectionStackBytes) == 0 &&
                   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                   pthread_create(&thread, &attr, run_and_destroy, owned.get()) == 0;
    pthread_attr_destroy(&attr);
    if (started) {
      owned.release();  // the thread destroys it
      return true;
    }
  }
  try {
    std::thread(std::move(*owned)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

json too_many_connections() { return Engine::fail("", "local", kTooManyConnections, true, "engine"); }

// True while the connection has input its thread has not finished with:
// bytes not yet read, or a line being handled.
bool has_input_in_hand(const Outbox& box) {
  if (box.input_in_hand.load()) return true;
  pollfd p{box.fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Makes room for a connection just registered, when more than
// kMaxWaitingForHello of those served on a thread wait for their hello:
// the one that has waited longest with nothing in hand is closed (the
// oldest, when all have input in hand). Its thread sees its input end and
// answers it kTooManyConnections. The caller holds g_mu.
void make_room_for_waiting_locked() {
  if (g_waiting <= kMaxWaitingForHello) return;
  std::vector<Outbox*> waiting;
  for (const auto& [fd, box] : g_connections) {
    if (!box->greeted && !box->evicted.load()) waiting.push_back(box.get());
  }
  std::sort(waiting.begin(), waiting.end(),
            [](const Outbox* a, const Outbox* b) { return a->serial < b->serial; });
  Outbox* oldest = waiting.front();
  for (Outbox* box : waiting) {
    if (!has_input_in_hand(*box)) {
      oldest = box;
      break;
    }
  }
  oldest->evicted = true;
  --g_waiting;
  shutdown(oldest->fd, SHUT_RD);
}

// Registers the connection, waiting for its hello; false once
// close_all_connections was called.
bool register_connection(const std::shared_ptr<Outbox>& box) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_closing) return false;
  box->serial = ++g_registered;
  g_connections[box->fd] = box;
  ++g_waiting;
  make_room_for_waiting_locked();
  return true;
}

// Counts the connection among those that said hello; false when it was
// closed to make room meanwhile, or the descriptors for such connections
// are all taken.
bool admit_greeted(Outbox& box) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (box.evicted.load() || g_greeted >= g_greeted_limit) return false;
  box.greeted = true;
  ++g_greeted;
  --g_waiting;
  return true;
}

// Counts the connection among the agent connections; false when
// kMaxAgentConnections others are.
bool admit_agent(Outbox& box) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (box.agent) return true;
  if (g_agents >= kMaxAgentConnections) return false;
  box.agent = true;
  ++g_agents;
  return true;
}

void unregister_connection(const std::shared_ptr<Outbox>& box) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_connections.find(box->fd);
  if (it == g_connections.end() || it->second != box) return;
  g_connections.erase(it);
  if (!box->greeted && !box->evicted.load()) --g_waiting;
  if (box->greeted) --g_greeted;
  if (box->agent) --g_agents;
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
  Outbox& box;
  Engine& engine;
  const std::string& session_token;
  std::chrono::steady_clock::time_point hello_deadline;
  bool authenticated = false;
  bool closing = false;
};

void subscribe(Connection& c, const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    c.box.subscribed = true;
  }
  json accounts = json::array();
  for (const Account& account : c.engine.store.list_accounts()) {
    accounts.push_back(c.engine.account_json_with_last_sync(account));
  }
  json snapshot{{"event", "snapshot"}, {"data", {{"accounts", std::move(accounts)}}}};
  json_sanitize_utf8(snapshot);
  send_reply(c.box, snapshot);
  send_reply(c.box, Engine::ok(id, json{{"subscribed", true}}));
}

void handle_request(Connection& c, const json& request) {
  std::string id = js_value(request, "id", "");
  std::string cmd = js_value(request, "cmd", "");
  if (!c.authenticated) {
    if (cmd != "hello" ||
        !token_matches(js_value(request, "session_token", ""), c.session_token)) {
      send_reply(c.box, Engine::fail(id, "auth", "IPC session token required or invalid", false,
                                     "engine"));
      c.closing = true;
      return;
    }
    if (!admit_greeted(c.box)) {
      send_reply(c.box, too_many_connections());
      c.closing = true;
      return;
    }
    c.authenticated = true;
  }
  if (cmd == "subscribe") {
    const json& args = request_args(request);
    if (std::optional<json> refused = ArgReader(args).refusal(id)) {
      send_reply(c.box, *refused);
      return;
    }
    subscribe(c, id);
    return;
  }
  if (cmd == "agent_call" && !admit_agent(c.box)) {
    send_reply(c.box, Engine::fail(id, "local", kTooManyAgentConnections, true, "engine"));
    return;
  }
  json reply = c.engine.handle(request);
  send_reply(c.box, reply);
  if (cmd == "hello" && !js_value(reply, "ok", false)) c.closing = true;
}

// One line, read into a buffer of line_room bytes: a bad frame or a
// failure inside answers and keeps the connection; only the handshake
// closes it.
void handle_line(Connection& c, std::string_view line, size_t line_room) {
  try {
    // What the request takes once read is held, as the line is, within
    // the bound on what all clients hold: from before it is read to after
    // it is answered.
    // A request that holds more than the whole bound with the room of its
    // line could never be read, however long it waited for others to be
    // done.
    HeldShare held;
    bool never_fits = false;
    const JsonBounds bounds{kMaxRequestDepth, kMaxRequestValues, [&](size_t bytes) {
                              never_fits = line_room + bytes > kHeldBytesLimit;
                              return !never_fits && held.resize(bytes);
                            }};
    json request;
    std::string duplicate;
    auto refuse = [&](const char* category, const std::string& message, bool retryable,
                      const char* owner) {
      send_reply(c.box,
                 Engine::fail(js_value(request, "id", ""), category, message, retryable, owner));
    };
    switch (json_parse_bounded(line, bounds, request, &duplicate)) {
      case JsonParse::invalid:
        send_reply(c.box, Engine::fail("", "protocol", "invalid JSON frame", false, ""));
        return;
      case JsonParse::too_deep:
        refuse("protocol", "request nested too deeply", false, "");
        return;
      case JsonParse::duplicate_key:
        refuse("protocol", "duplicate key " + duplicate, false, "");
        return;
      case JsonParse::too_many_values:
        refuse("protocol", kTooManyValues, false, "");
        return;
      case JsonParse::no_room:
        if (never_fits) refuse("protocol", kRequestTooLarge, false, "engine");
        else refuse("local", kTooMuchClientData, true, "engine");
        return;
      case JsonParse::ok:
        break;
    }
    handle_request(c, request);
  } catch (const std::exception& e) {
    send_reply(c.box,
               Engine::fail("", "local", std::string("internal error: ") + e.what(), false, "engine"));
  } catch (...) {
    send_reply(c.box, Engine::fail("", "local", "internal error", false, "engine"));
  }
}

void refuse_long_line(Connection& c) {
  send_reply(c.box, Engine::fail("", "protocol", "request line too long", false, "engine"));
}

// The longest line the connection takes in its present state: anyone who
// can reach the socket can send before hello, so only a hello's worth.
size_t line_limit(const Connection& c) {
  return c.authenticated ? kMaxRequestLine : kMaxLineBeforeHello;
}

// Waits for input; false when the connection has not said hello by its
// deadline. Before hello, input that arrives is in hand from here until
// its lines are handled.
bool wait_readable(const Connection& c) {
  if (c.authenticated) return true;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        c.hello_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{c.box.fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc != 0) c.box.input_in_hand = true;
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // recv reports the failure
  }
}

// At the engine's stop, a subscriber that has answered its last request
// stays registered until the work the stop cut short has told its end
// (close_all_connections), so that those events reach it.
void stay_for_last_events(Outbox& box) {
  {
    std::lock_guard<std::mutex> lock(box.mu);
    if (!box.open) return;
  }
  std::unique_lock<std::mutex> lock(g_mu);
  if (!g_closing || !box.subscribed) return;
  ++g_staying;
  g_changed.notify_all();
  g_changed.wait(lock, [] { return g_events_over; });
  --g_staying;
}

// Reads and answers lines, those of the bytes read before first, until the
// peer goes or the connection must close.
void serve(Connection& c, std::string_view first) {
  RequestBuffer buffer;
  size_t scanned = 0;  // bytes of buffer known to hold no LF
  char chunk[kReceiveChunk];
  std::string_view input = first;  // received and not yet in the buffer
  for (;;) {
    if (input.empty()) {
      c.box.input_in_hand = false;
      if (!wait_readable(c)) return;
      ssize_t n = recv(c.box.fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (c.box.evicted.load()) send_reply(c.box, too_many_connections());
        return;
      }
      input = std::string_view(chunk, static_cast<size_t>(n));
    }
    if (!buffer.append(input.data(), input.size())) {
      send_reply(c.box, Engine::fail("", "local", kTooMuchClientData, true, "engine"));
      return;
    }
    input = {};
    size_t start = 0;
    for (size_t lf; (lf = buffer.view().find('\n', scanned)) != std::string_view::npos;) {
      size_t length = lf - start;
      if (length > line_limit(c)) {
        refuse_long_line(c);
        return;
      }
      std::string_view line = buffer.view().substr(start, length);
      start = scanned = lf + 1;
      // A blank line, also one ended with CR LF, is no request.
      if (line.empty() || line == "\r") continue;
      handle_line(c, line, buffer.room());
      if (c.closing) return;
    }
    buffer.consume(start);
    scanned = buffer.size();
    if (buffer.size() > line_limit(c)) {
      refuse_long_line(c);
      return;
    }
  }
}

}  // namespace

void connection_loop(int fd, Engine& engine, const std::string& session_token,
                     std::chrono::milliseconds hello_limit, const std::string& first_bytes) {
  std::shared_ptr<Outbox> box;
  try {
    box = std::make_shared<Outbox>(fd);
    box->input_in_hand = !first_bytes.empty();
    box->writer = std::thread(write_queued_lines, std::ref(*box));
    Connection c{*box, engine, session_token, std::chrono::steady_clock::now() + hello_limit};
    if (register_connection(box)) {
      serve(c, first_bytes);
      stay_for_last_events(*box);
    }
    give_back_held_memory();
  } catch (...) {
    // Out of memory, or no writer thread: the connection ends.
  }
  if (box) {
    // Every reply is out already. At the stop, the events queued are sent
    // first; else they are not sent. One being sent is finished, so that
    // the client never reads part of a line, unless the stop cut it off.
    if (engine_closing()) flush_for_stop(*box);
    {
      std::lock_guard<std::mutex> lock(box->mu);
      end_output_locked(*box);
    }
    if (box->writer.joinable()) box->writer.join();
    unregister_connection(box);
  }
  g_changed.notify_all();
  close(fd);
}

void serve_connection(int fd, Engine& engine, const std::string& session_token,
                      std::chrono::milliseconds hello_limit, std::string first_bytes) {
  if (!spawn_connection_thread(
          [fd, &engine, &session_token, hello_limit, first = std::move(first_bytes)] {
            connection_loop(fd, engine, session_token, hello_limit, first);
          })) {
    refuse_connection(fd);
  }
}

void refuse_connection(int fd) {
  const std::string line = json_dump_safe(too_many_connections()) + "\n";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  close(fd);
}

void limit_greeted_connections(size_t descriptor_limit) {
  const size_t kept = kReservedDescriptors + 2 * kMaxWaitingForHello + kMaxFreshConnections;
  std::lock_guard<std::mutex> lock(g_mu);
  // However low the limit, a few connections are served.
  g_greeted_limit = descriptor_limit > kept + kMaxWaitingForHello ? descriptor_limit - kept
                                                                   : kMaxWaitingForHello;
}

void end_requests() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_closing = true;
  g_stop_began = Clock::now();
  // A registered descriptor is still open: its thread closes it only after
  // taking it out of the registry under g_mu.
  for (const auto& entry : g_connections) shutdown(entry.first, SHUT_RD);
  g_changed.wait(lock, [] { return g_connections.size() == g_staying; });
}

void close_all_connections() {
  std::unique_lock<std::mutex> lock(g_mu);
  g_events_over = true;
  g_changed.notify_all();
  g_changed.wait(lock, [] { return g_connections.empty(); });
}

void broadcast_event(const json& event) {
  auto text = std::make_shared<const std::string>(json_dump_safe(event) + "\n");
  std::vector<std::shared_ptr<Outbox>> targets;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto& [fd, box] : g_connections) {
      if (box->subscribed) targets.push_back(box);
    }
  }
  for (const std::shared_ptr<Outbox>& box : targets) queue_event(*box, text);
}

}  // namespace orvane
