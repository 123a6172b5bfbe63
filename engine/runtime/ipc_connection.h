#pragma once
// One client connection of the engine's socket: newline-delimited JSON in
// both directions, a session-token handshake before anything else,
// "subscribe" for events, every other request answered by Engine::handle.
// A process-wide registry knows the open connections, each with the lock
// that keeps its lines whole, and which of them subscribed.

#include <cstddef>
#include <string>

#include "runtime/engine.h"

namespace orvane {

// Longest request line accepted; a longer one is refused and the connection
// closed. Room for the largest legitimate request, a bulk-import batch of
// 32 MiB of JSON text, with its envelope.
constexpr size_t kMaxRequestLine = 64u << 20;

// Serves the connection on fd from registration until the peer goes or the
// connection is refused, then closes fd. Never throws.
void connection_loop(int fd, Engine& engine, const std::string& session_token);

// Writes the whole line (LF included) to the open connection fd under its
// write lock; drops it when fd is not an open connection or the peer fails.
void send_line(int fd, const std::string& line);

// The Engine's event sink: writes the event as one line to every
// subscribed connection, on the calling thread.
void broadcast_event(const json& event);

}  // namespace orvane
