#include "transport/connection.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

#include "transport/net_connect.h"
#include "transport/tls_stream.h"

namespace orvane {

namespace {

constexpr auto kTlsConnectLimit = std::chrono::seconds(30);
constexpr size_t kStreamBuffer = 8192;

Deadline from_now(std::chrono::seconds limit) { return std::chrono::steady_clock::now() + limit; }

// The mail library's socket stream reports a closed connection as a read of
// 0 bytes, and its IMAP parser, inside a message literal, keeps reading
// such a stream for ever. This driver wraps that stream and reports the
// end of the connection as an error, which every parser stops on.
// Its waits go through wait_fd, so a cancelled sync need not wait out the
// time-out.
mailstream_low* inner_of(mailstream_low* s) { return static_cast<mailstream_low*>(s->data); }

bool eof_wait(mailstream_low* s, short events) {
  unsigned long seconds = s->timeout ? s->timeout : kIoTimeoutSeconds;
  return wait_fd(mailstream_low_get_fd(inner_of(s)), events, static_cast<int>(seconds * 1000));
}
ssize_t eof_read(mailstream_low* s, void* buf, size_t count) {
  if (!eof_wait(s, POLLIN)) return -1;
  ssize_t n = mailstream_low_read(inner_of(s), buf, count);
  return n == 0 && count > 0 ? -1 : n;
}
ssize_t eof_write(mailstream_low* s, const void* buf, size_t count) {
  if (!eof_wait(s, POLLOUT)) return -1;
  return mailstream_low_write(inner_of(s), buf, count);
}
int eof_close(mailstream_low* s) { return mailstream_low_close(inner_of(s)); }
int eof_get_fd(mailstream_low* s) { return mailstream_low_get_fd(inner_of(s)); }
// The library frees the driver's data and the low-level stream itself here.
void eof_free(mailstream_low* s) {
  mailstream_low_free(inner_of(s));
  std::free(s);
}
void eof_cancel(mailstream_low* s) { mailstream_low_cancel(inner_of(s)); }
struct mailstream_cancel* eof_get_cancel(mailstream_low* s) {
  return mailstream_low_get_cancel(inner_of(s));
}
carray* eof_certificate_chain(mailstream_low*) { return nullptr; }
int eof_idle_unsupported(mailstream_low*) { return -1; }

mailstream_low_driver eof_as_error_driver = {
    eof_read,       eof_write,      eof_close,
    eof_get_fd,     eof_free,       eof_cancel,
    eof_get_cancel, eof_certificate_chain,
    eof_idle_unsupported, eof_idle_unsupported, eof_idle_unsupported,
};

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
  const std::string out_of_memory = "cannot open a stream to " + host_port(host, port);
  mailstream_low* inner = mailstream_low_socket_open(sock);
  if (!inner) {
    ::close(sock);
    err = out_of_memory;
    return nullptr;
  }
  mailstream_low_set_timeout(inner, kIoTimeoutSeconds);
  mailstream_low* low = mailstream_low_new(inner, &eof_as_error_driver);
  mailstream* stream = low ? mailstream_new(low, kStreamBuffer) : nullptr;
  if (!stream) {
    mailstream_low* outer = low ? low : inner;  // the wrapper frees inner too
    mailstream_low_close(outer);
    mailstream_low_free(outer);
    err = out_of_memory;
    return nullptr;
  }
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
  if (low->driver == &eof_as_error_driver) mailstream_low_set_timeout(inner_of(low), seconds);
  int fd = mailstream_low_get_fd(low);
  if (fd >= 0) set_socket_timeouts(fd, seconds);
}

}  // namespace orvane
