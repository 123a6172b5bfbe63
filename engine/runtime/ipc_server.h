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

// Binds and listens on path (at most its first 103 bytes), replacing a
// socket file an earlier run left there; the file gets mode 0600. On
// failure err is "socket: ", "bind: " or "listen: " and the system's text.
bool ipc_server_listen(ipc_server_t& server, const std::string& path, std::string& err);

}  // namespace orvane
