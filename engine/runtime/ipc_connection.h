#pragma once
// One client connection of the engine's socket: newline-delimited JSON in
// both directions, a session-token handshake before anything else,
// "subscribe" for events, every other request answered by Engine::handle.
// A process-wide registry knows the open connections, each with the lock
// that keeps its lines whole, and which of them subscribed.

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

// Time a connection has to complete its hello before it is closed.
constexpr std::chrono::milliseconds kHelloLimit{30000};

// Serves the connection on fd from registration until the peer goes, the
// connection is refused, or hello_limit passes without a successful hello;
// then closes fd. Never throws.
void connection_loop(int fd, Engine& engine, const std::string& session_token,
                     std::chrono::milliseconds hello_limit = kHelloLimit);

// Writes the whole line (LF included) to the open connection fd under its
// write lock; drops it when fd is not an open connection. A peer that fails
// a write, or does not read for a few seconds, loses its connection: it is
// shut down and unsubscribed.
void send_line(int fd, const std::string& line);

// Ends every connection, for the engine's stop: each is shut down for
// reading, so its thread finishes the request it is answering and closes;
// a connection that registers from now on closes at once. Returns when no
// registered connection is left, so none uses the engine any more.
void close_all_connections();

// The Engine's event sink: writes the event as one line to every
// subscribed connection, on the calling thread.
void broadcast_event(const json& event);

}  // namespace orvane
