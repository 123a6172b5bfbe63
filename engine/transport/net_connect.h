#pragma once
// TCP connections to mail servers: name resolution, trying each address,
// and the time limits every socket of the engine gets.

#include <netdb.h>

#include <chrono>
#include <string>

namespace orvane {

using Deadline = std::chrono::steady_clock::time_point;

// Seconds each read and write of an established connection may take.
constexpr int kIoTimeoutSeconds = 15;

// A connected, blocking socket to host:port, or -1. The addresses are tried
// in the resolver's order until one accepts, so a host whose first address
// refuses (say an IPv6 loopback nobody listens on) is still reached.
int tcp_connect(const std::string& host, int port, Deadline deadline);

// The same over an already resolved list.
int tcp_connect_addrs(const addrinfo* list, Deadline deadline);

// Receive and send time-outs of fd, in seconds.
void set_socket_timeouts(int fd, int seconds);

// Waits until fd is ready for events (POLLIN / POLLOUT); false on time-out
// or error.
bool wait_fd(int fd, short events, int timeout_ms);

// True when host is an IPv4 or IPv6 address literal rather than a name.
bool is_ip_literal(const std::string& host);

// True when addr is a loopback address: 127.0.0.0/8, ::1, or 127.0.0.0/8
// mapped into IPv6. A host's own other addresses are not loopback ones.
bool is_loopback_address(const sockaddr* addr);

// True when the socket fd is connected to a loopback address.
bool peer_is_loopback(int fd);

// Milliseconds left until deadline, at least 0.
int remaining_ms(Deadline deadline);

}  // namespace orvane
