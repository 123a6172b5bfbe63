#pragma once
// One client connection of the engine's socket: newline-delimited JSON in
// both directions, a session-token handshake before anything else,
// "subscribe" for events, every other request answered by Engine::handle.
// Each connection's lines are written by a writer thread of its own from a
// bounded queue, so a client that stops reading holds up nobody else: no
// other client, no sync, no queue pass. A process-wide registry knows the
// open connections and which of them subscribed.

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

// Time a connection has to complete its hello before it is closed: a
// client says hello as soon as it connects, and one that does not holds a
// connection for nothing.
constexpr std::chrono::milliseconds kHelloLimit{5000};

// Most connections served at once. Far beyond what a desktop and its
// agents open; a local program that opens connections without end gets
// no more, and every descriptor and thread beyond them stays the engine's.
constexpr size_t kMaxConnections = 512;

// What a connection beyond kMaxConnections is answered before it is
// closed ("local", worth another try once others have closed).
constexpr char kTooManyConnections[] = "too many client connections";

// Serves fd, a connection just accepted, on a thread of its own
// (connection_loop). With kMaxConnections served already, or when no
// thread can be started, fd is answered with kTooManyConnections and
// closed at once instead. Never blocks.
void serve_connection(int fd, Engine& engine, const std::string& session_token);

// Serves the connection on fd from registration until the peer goes, the
// connection is refused, or hello_limit passes without a successful hello;
// then closes fd. Never throws.
void connection_loop(int fd, Engine& engine, const std::string& session_token,
                     std::chrono::milliseconds hello_limit = kHelloLimit);

// Ends every connection, for the engine's stop: each is shut down for
// reading, so its thread finishes the request it is answering and closes;
// a connection that registers from now on closes at once. Returns when no
// registered connection is left, so none uses the engine any more.
void close_all_connections();

// The Engine's event sink: queues the event as one line for every
// subscribed connection, without waiting for any. A connection that fails a
// write, takes nothing of a line for 5 seconds, or has 4 MiB of events
// waiting has stopped reading: it is dropped (shut down, so its thread
// closes it).
void broadcast_event(const json& event);

}  // namespace orvane
