#pragma once
// One client connection of the engine's socket: newline-delimited JSON in
// both directions, a session-token handshake before anything else,
// "subscribe" for events, every other request answered by Engine::handle.
// Each connection's lines are written by a writer thread of its own from a
// bounded queue, so a client that stops reading holds up nobody else: no
// other client, no sync, no queue pass. A process-wide registry knows the
// open connections, which of them subscribed, and what each counts as:
// waiting for its hello, greeted, or carrying agent calls.

#include <chrono>
#include <cstddef>
#include <string>

#include "runtime/engine.h"

namespace orvane {

// Longest request line accepted; a longer one is refused and the connection
// closed. Room for the largest legitimate request, a bulk-import batch of
// 32 MiB of JSON text, with its envelope.
constexpr size_t kMaxRequestLine = 64u << 20;

// Longest line accepted before a successful hello (a hello is under 200
// bytes): a local program without the token cannot make the engine hold
// more than this.
constexpr size_t kMaxLineBeforeHello = 64u << 10;

// Deepest nesting of arrays and objects a request may have, the request
// object itself counting as one. Far beyond any command's arguments; a
// deeper request is refused before anything copies it.
constexpr int kMaxRequestDepth = 64;

// Most values a request may hold (each array, object, text, number, true,
// false and null counts one), counted as the line is read: a request of
// many small values takes some twenty times its text once read, and more
// is refused (kTooManyValues) where the count is passed, before it is read
// further. Ten times what the largest legitimate requests hold: a
// bulk-import batch of 500 messages, an account's folders or drafts.
constexpr size_t kMaxRequestValues = 500000;
constexpr char kTooManyValues[] = "request holds too many values";

// Time a connection has to complete its hello before it is closed: a
// client says hello as soon as it connects, and one that does not holds a
// connection for nothing.
constexpr std::chrono::milliseconds kHelloLimit{5000};

// Connections are accepted whatever their number and told apart by their
// hello. Those still waiting for it are a local program's that may not
// hold the token, and have two small rooms of their own: at most this many
// that have not sent a whole line yet, held by the accepting thread
// without a thread of their own (accept_connections), and at most this
// many that have sent a line but no hello yet. In each, a newer connection
// takes the place of the one that has waited longest, which is answered
// kTooManyConnections and closed; one whose line is in hand is passed
// over. A client with the token says hello as soon as it connects, so it
// is never the one that has waited longest while others keep coming. Far
// more than a desktop opens at once; 64 of them hold at most 4 MiB of
// lines.
constexpr size_t kMaxWaitingForHello = 64;

// A connection that has not sent a whole line keeps its place this long
// while others come after it: a client caught between its connect and its
// hello while others flood in is not taken for the one that has waited
// longest. Connections within it are held beyond kMaxWaitingForHello, at
// most kMaxFreshConnections of them; when more come, the one that has
// waited longest goes at once, within its grace or not. So connections
// are accepted as fast as they come and none waits in the system's
// backlog, where a hello sent on connect would wait behind a flood of
// others for as long as the engine took to take them in turn.
constexpr std::chrono::milliseconds kHelloGrace{1000};
constexpr size_t kMaxFreshConnections = 256;

// Descriptors kept back from the clients for the store, the servers and
// the engine's own files. Connections that said hello may take what the
// descriptor limit leaves beside these and the rooms of those waiting for
// their hello (512 with the common limit of 1,024, which the engine raises
// to the hard limit as it starts); a hello beyond is answered
// kTooManyConnections and its connection closed.
constexpr size_t kReservedDescriptors = 128;

// Bounds the connections that said hello by the process's descriptor
// limit, as told above; until called they are not bounded.
void limit_greeted_connections(size_t descriptor_limit);

// Connections that carry agent calls ("agent_call"), at most this many at
// once: an agent's bridge opens one or a few, and agents, however many,
// cannot take the room the user's own interface needs. A connection whose
// first agent call finds them all in use is refused that call
// (kTooManyAgentConnections) and stays open for other commands. Other
// connections that said hello are not counted: they hold the token, and
// with it every right the user has.
constexpr size_t kMaxAgentConnections = 64;

// What a connection is answered before it is closed when a newer one takes
// its place before its hello, or when no thread can be started for it
// ("local", worth another try).
constexpr char kTooManyConnections[] = "too many client connections";
constexpr char kTooManyAgentConnections[] = "too many agent connections";

// A connection's line being read, what the line becomes once read, and
// each reply being written may hold this much on their own; beyond it,
// what all connections hold together is bounded by kHeldBytesLimit: room
// for what the largest legitimate request holds (kLargestRequestHolds),
// twice over, so that two bulk imports go on at once, or one while other
// lines are read and long replies written. A line that would pass the
// bound is refused (kTooMuchClientData, "local", worth another try) and
// its connection closed; a line whose reading would pass it is refused the
// same way where it is passed, and the connection stays open, unless the
// line and what it became hold more than the whole bound on their own:
// such a request could never be read, and is refused kRequestTooLarge
// ("protocol", not worth another try). Requests of a hello's size are never
// refused, so the user's interface is answered however much others send.
constexpr size_t kConnectionOwnBytes = kMaxLineBeforeHello;
// The largest legitimate request line: a bulk-import batch of 32 MiB of
// JSON text, with its envelope.
constexpr size_t kLargestRequestLine = 33u << 20;
// What such a line holds at most: the line as it is read, in a buffer that
// grows by an eighth at a time once long (ipc_held_bytes.h), and the tree
// it becomes once read, its texts again with a little for each of its
// values (a batch holds some ten thousand).
constexpr size_t kLargestRequestHolds = kLargestRequestLine / 8 * 9 + kLargestRequestLine + (2u << 20);
constexpr size_t kHeldBytesLimit = 2 * kLargestRequestHolds;
constexpr char kTooMuchClientData[] = "too much client data held at once";
constexpr char kRequestTooLarge[] = "request too large to hold";

// Serves fd, a connection accepted, on a thread of its own
// (connection_loop) with hello_limit left for its hello, and first_bytes,
// what was read of it already. When no thread can be started, fd is
// refused (refuse_connection) instead. Never blocks.
void serve_connection(int fd, Engine& engine, const std::string& session_token,
                      std::chrono::milliseconds hello_limit = kHelloLimit,
                      std::string first_bytes = {});

// Answers fd with kTooManyConnections and closes it, without waiting for
// the client: the line fits the empty buffer of a new socket.
void refuse_connection(int fd);

// Serves the connection on fd, whose first_bytes were read already, from
// registration until the peer goes, the connection is refused, or
// hello_limit passes without a successful hello; then closes fd. Never
// throws.
void connection_loop(int fd, Engine& engine, const std::string& session_token,
                     std::chrono::milliseconds hello_limit = kHelloLimit,
                     const std::string& first_bytes = {});

// The engine's stop, first step: every connection is shut down for
// reading, so its thread finishes the request it is answering, and a
// connection that registers from now on closes at once. From now on a
// client has a second for each line under way or begun later (a reply as
// an event); one that takes nothing of it meanwhile is dropped. Returns
// when every request under way has been answered: the connections that
// did not subscribe have closed, and the subscribers stay open for the
// events of the work the stop lets end.
void end_requests();

// The engine's stop, last step, once its work has ended and told its end:
// each subscriber is sent the events queued for it, within a second, and
// closed. Returns when no registered connection is left, so none uses the
// engine any more.
void close_all_connections();

// The Engine's event sink: queues the event as one line for every
// subscribed connection, without waiting for any. A connection that fails a
// write, takes nothing of a line for 5 seconds (for each 4 KiB of the
// largest send it may not have read), or has 4 MiB of events waiting has
// stopped reading: it is dropped (shut down, so its thread closes it).
void broadcast_event(const json& event);

}  // namespace orvane
