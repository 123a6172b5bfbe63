#pragma once
// TCP connections to mail servers: name resolution, trying each address,
// the time limits every socket of the engine gets, and the cancelling of a
// thread's waits on its sockets.

#include <netdb.h>

#include <chrono>
#include <functional>
#include <string>

namespace orvane {

using Deadline = std::chrono::steady_clock::time_point;

// Seconds each read and write of an established connection may take.
constexpr int kIoTimeoutSeconds = 15;

// A connected, blocking socket to host:port, or -1 with err saying why in
// words a user can act on, naming host and port: a host that is no
// usable_host_name (kUnusableHostName), an unknown host name, a refused
// connection, no answer before the deadline, or the system's reason. The addresses are tried in the resolver's order until one
// accepts, so a host whose first address refuses (say an IPv6 loopback
// nobody listens on) is still reached.
int tcp_connect(const std::string& host, int port, Deadline deadline, std::string& err);

// The same over an already resolved list; on failure, failure is the
// system's error of the last address tried, ETIMEDOUT when the deadline
// passed first.
int tcp_connect_addrs(const addrinfo* list, Deadline deadline, int& failure);

// "host:port", an IPv6 address in brackets.
std::string host_port(const std::string& host, int port);

// The peer of a connected socket as host:port, with the port the socket is
// connected to.
std::string peer_host_port(int fd, const std::string& host);

// Receive and send time-outs of fd, in seconds.
void set_socket_timeouts(int fd, int seconds);

// Waits until fd is ready for events (POLLIN / POLLOUT); false on time-out,
// on error, or when the thread's cancel check says stop.
bool wait_fd(int fd, short events, int timeout_ms);

// Whether the last wait_fd of this thread ended because its time ran out.
bool last_wait_timed_out();

// While one lives, every wait of its thread for a socket (connect, TLS
// handshake, each read and write) checks stop about every 100 ms and ends as
// a failure once it says so: a cancelled sync lets go of a server that does
// not answer at once, instead of after the time-out. Scopes nest; the
// innermost one counts.
class SocketWaitCancel {
 public:
  explicit SocketWaitCancel(const std::function<bool()>& stop);
  ~SocketWaitCancel();
  SocketWaitCancel(const SocketWaitCancel&) = delete;
  SocketWaitCancel& operator=(const SocketWaitCancel&) = delete;

 private:
  const std::function<bool()>* outer_;
};

// True when host is an IPv4 or IPv6 address literal rather than a name.
bool is_ip_literal(const std::string& host);

// Whether host can name a server: no control byte (NUL included) and no
// space. The resolver reads a name only up to a NUL and the certificate
// check refuses it whole, so such a name would connect to one server and
// check the certificate of another (or none).
bool usable_host_name(const std::string& host);

// The refusal of a connection to a host that is no usable_host_name.
inline constexpr char kUnusableHostName[] =
    "the server name holds a control character or a space; connection refused";

// True when addr is a loopback address: 127.0.0.0/8, ::1, or 127.0.0.0/8
// mapped into IPv6. A host's own other addresses are not loopback ones.
bool is_loopback_address(const sockaddr* addr);

// True when the socket fd is connected to a loopback address.
bool peer_is_loopback(int fd);

// Milliseconds left until deadline, at least 0.
int remaining_ms(Deadline deadline);

}  // namespace orvane
