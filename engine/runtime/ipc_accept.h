#pragma once
// Accepting the engine's clients. Every connection is accepted; one that
// has sent nothing yet is held by the accepting thread alone, without a
// thread of its own, so that a local program that opens connections
// without end and never speaks costs the engine a descriptor each, no more
// than kMaxWaitingForHello of them, and leaves room for the clients that
// say hello.

#include <string>

#include "runtime/engine.h"

namespace orvane {

// Accepts clients on listen_fd until stop_fd is readable. A connection is
// served on a thread of its own (serve_connection) once it has sent
// something; one that sends nothing within kHelloLimit is closed without a
// word, and when more than kMaxWaitingForHello have sent nothing, the one
// that has waited longest is refused (refuse_connection). The connections
// still waiting are closed when it returns.
void accept_connections(int listen_fd, int stop_fd, Engine& engine, const std::string& session_token);

}  // namespace orvane
