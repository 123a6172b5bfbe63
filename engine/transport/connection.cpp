#include "transport/connection.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "transport/low_stream.h"
#include "transport/net_connect.h"
#include "transport/tls_stream.h"

namespace orvane {

namespace {

constexpr auto kTlsConnectLimit = std::chrono::seconds(30);
constexpr size_t kStreamBuffer = 8192;

Deadline from_now(std::chrono::seconds limit) { return std::chrono::steady_clock::now() + limit; }

// The plain socket stream of the mail library's streams, our own: the
// library's socket driver waits with select, which cannot watch a
// descriptor numbered FD_SETSIZE (1024) or above and aborts the process on
// one, and a daemon with many clients has descriptors that high. This
// driver waits through wait_fd (poll), so a cancelled sync need not wait
// out the time-out either. It reports the end of the connection as an
// error: the library's IMAP parser, inside a message literal, keeps
// reading a stream that reports it as a read of 0 bytes.
int plain_fd(mailstream_low* s) { return static_cast<int>(reinterpret_cast<intptr_t>(s->data)); }
void set_plain_fd(mailstream_low* s, int fd) { s->data = reinterpret_cast<void*>(intptr_t{fd}); }

ssize_t plain_read(mailstream_low* s, void* buf, size_t count) {
  const int fd = plain_fd(s);
  if (fd < 0 || !wait_fd(fd, POLLIN, low_stream_timeout_ms(s))) return -1;
  for (;;) {
    ssize_t n = ::recv(fd, buf, count, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 0 && count > 0 ? -1 : n;
  }
}
ssize_t plain_write(mailstream_low* s, const void* buf, size_t count) {
  const int fd = plain_fd(s);
  if (fd < 0 || !wait_fd(fd, POLLOUT, low_stream_timeout_ms(s))) return -1;
  for (;;) {
    ssize_t n = ::send(fd, buf, count, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}
int plain_close(mailstream_low* s) {
  const int fd = plain_fd(s);
  if (fd >= 0) ::close(fd);
  set_plain_fd(s, -1);
  return 0;
}
int plain_get_fd(mailstream_low* s) { return plain_fd(s); }
// The library frees the low-level stream itself here.
void plain_free(mailstream_low* s) {
  plain_close(s);
  std::free(s);
}
mailstream_low_driver plain_driver =
    low_stream_driver(plain_read, plain_write, plain_close, plain_get_fd, plain_free);

}  // namespace

void netmail_runtime_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(0, nullptr);
  });
}

mailstream* open_plain_stream(const std::string& host, int port, int& fd, std::string& err) {
  netmail_runtime_init();
  fd = -1;
  int sock = tcp_connect(host, port, from_now(std::chrono::seconds(kIoTimeoutSeconds)), err);
  if (sock < 0) return nullptr;
  set_socket_timeouts(sock, kIoTimeoutSeconds);
  mailstream_low* low = mailstream_low_new(reinterpret_cast<void*>(intptr_t{sock}), &plain_driver);
  mailstream* stream = low ? mailstream_new(low, kStreamBuffer) : nullptr;
  if (!stream) {
    if (low) {
      mailstream_low_free(low);  // closes sock
    } else {
      ::close(sock);
    }
    err = "cannot open a stream to " + host_port(host, port);
    return nullptr;
  }
  mailstream_low_set_timeout(low, kIoTimeoutSeconds);
  fd = sock;
  return stream;
}

mailstream* open_tls_stream(const std::string& host, int port, std::string& err) {
  netmail_runtime_init();
  Deadline deadline = from_now(kTlsConnectLimit);
  int sock = tcp_connect(host, port, deadline, err);
  if (sock < 0) return nullptr;
  mailstream_low* low = tls_low_open(sock, host, deadline, err);
  if (!low) {
    ::close(sock);
    return nullptr;
  }
  mailstream* stream = mailstream_new(low, kStreamBuffer);
  if (!stream) {
    mailstream_low_close(low);
    mailstream_low_free(low);
    err = "cannot open a stream to " + host_port(host, port);
  }
  return stream;
}

mailstream_low* tls_wrap_fd(int fd, const std::string& host, std::string& err) {
  netmail_runtime_init();
  return tls_low_open(fd, host, from_now(kTlsConnectLimit), err);
}

std::string greeting_failure(const char* protocol, const std::string& host, int port) {
  const std::string peer = host_port(host, port);
  if (last_wait_timed_out())
    return std::string("no ") + protocol + " greeting from " + peer + " within " +
           std::to_string(kIoTimeoutSeconds) + " s; check the port and that the server is running";
  return peer + " closed the connection or did not greet as an " + protocol +
         " server; check the port";
}

mailstream* starttls_stream(int fd, const std::string& host, std::string& err) {
  err.clear();
  int tls_fd = fd < 0 ? -1 : ::dup(fd);
  if (tls_fd < 0) return nullptr;
  mailstream_low* low = tls_wrap_fd(tls_fd, host, err);
  if (!low) {
    ::close(tls_fd);
    return nullptr;
  }
  mailstream* secure = mailstream_new(low, kStreamBuffer);
  if (!secure) {
    mailstream_low_close(low);
    mailstream_low_free(low);
  }
  return secure;
}

void stream_set_io_timeout(mailstream* stream, int seconds) {
  mailstream_low* low = mailstream_get_low(stream);
  if (!low) return;
  mailstream_low_set_timeout(low, seconds);
  int fd = mailstream_low_get_fd(low);
  if (fd >= 0) set_socket_timeouts(fd, seconds);
}

}  // namespace orvane
