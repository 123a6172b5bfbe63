#pragma once
// The two transports of the helper: standard input and output, or one client
// of a Unix-domain socket.

#include <optional>
#include <string>

namespace orvane::systemdata {

// The argument after the first "--socket", when there is one.
std::optional<std::string> socketPathFromArgs(int argc, char** argv);

// Listens on `path` and starts the connection task; ends the process with
// status 2 when the socket cannot be set up.
void serveSocket(const std::string& path);

// Starts the reader of standard input.
void startStdinReader();

// Ends the process at once. Platform threads (access completions, the store
// watcher) may still be running, so no static destructors run.
[[noreturn]] void finish(int status);

}  // namespace orvane::systemdata
