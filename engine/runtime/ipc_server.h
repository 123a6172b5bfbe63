#pragma once
// The engine's listening Unix-domain socket. Access is the socket file's
// mode (owner only) and the session token every connection presents.

#include <string>

namespace orvane {

struct ipc_server_t {
  int fd = -1;  // -1 while not listening
  std::string path;
};

// $HOME/.orvane/engine.sock, or ./.orvane/engine.sock when HOME is unset.
std::string ipc_default_endpoint();

// Why the engine cannot take a socket at path: a path too long for a socket
// address, a file there that is not a socket, or a socket some process
// answers on; empty when nothing is there or a socket nobody answers on
// (left by an earlier run). Creates and removes nothing.
std::string ipc_socket_taken(const std::string& path);

// Binds and listens on path; the socket file gets mode 0600. A socket file
// nobody answers on (left by an earlier run) is replaced; any other file at
// the path, a socket that is answered on, or a path too long for a socket
// address fails the call and the file stays. On failure err says why
// ("bind: ", "listen: " and others with the system's text).
bool ipc_server_listen(ipc_server_t& server, const std::string& path, std::string& err);

}  // namespace orvane
