#pragma once
// Accepting the engine's clients. Every connection is accepted; one that
// has not sent a whole line yet is held by the accepting thread alone,
// without a thread of its own, so that a local program that opens
// connections without end and never completes a line costs the engine a
// descriptor and what it sent each, for no more than kMaxWaitingForHello
// of them (and those within their grace), and leaves room for the clients
// that say hello.

#include <string>

#include "runtime/engine.h"

namespace orvane {

// Accepts clients on listen_fd, as fast as they come, until stop_fd is
// readable. A connection is served on a thread of its own
// (serve_connection) once it has sent a whole line; one that sends none
// within kHelloLimit is closed without a word, and when more than
// kMaxWaitingForHello have sent none, the one that has waited longest is
// refused (refuse_connection) once kHelloGrace has passed for it, or at
// once when kMaxFreshConnections more than that are held. The connections
// that said hello are bounded by the process's descriptor limit as it
// stands when this is called (limit_greeted_connections). Those it lets go
// are closed on a thread of its own, so that closing them does not slow
// accepting. The connections still waiting are closed when it returns.
void accept_connections(int listen_fd, int stop_fd, Engine& engine, const std::string& session_token);

}  // namespace orvane
