#include "transport/connection.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <csignal>
#include <mutex>

#include "transport/net_connect.h"
#include "transport/tls_stream.h"

namespace orvane {

namespace {

constexpr auto kTlsConnectLimit = std::chrono::seconds(30);
constexpr size_t kStreamBuffer = 8192;

Deadline from_now(std::chrono::seconds limit) { return std::chrono::steady_clock::now() + limit; }

}  // namespace

void netmail_runtime_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    OPENSSL_init_ssl(0, nullptr);
  });
}

mailstream* open_plain_stream(const std::string& host, int port, int& fd) {
  netmail_runtime_init();
  fd = -1;
  int sock = tcp_connect(host, port, from_now(std::chrono::seconds(kIoTimeoutSeconds)));
  if (sock < 0) return nullptr;
  set_socket_timeouts(sock, kIoTimeoutSeconds);
  mailstream* stream = mailstream_socket_open_timeout(sock, kIoTimeoutSeconds);
  if (!stream) {
    ::close(sock);
    return nullptr;
  }
  fd = sock;
  return stream;
}

mailstream* open_tls_stream(const std::string& host, int port, std::string& err) {
  netmail_runtime_init();
  const std::string failed = "TLS handshake failed for " + host +
                             " (could not establish a secure connection); connection refused";
  Deadline deadline = from_now(kTlsConnectLimit);
  int sock = tcp_connect(host, port, deadline);
  if (sock < 0) {
    err = failed;
    return nullptr;
  }
  mailstream_low* low = tls_low_open(sock, host, deadline, failed, err);
  if (!low) {
    ::close(sock);
    return nullptr;
  }
  mailstream* stream = mailstream_new(low, kStreamBuffer);
  if (!stream) {
    mailstream_low_close(low);
    mailstream_low_free(low);
    err = failed;
  }
  return stream;
}

mailstream_low* tls_wrap_fd(int fd, const std::string& host, std::string& err) {
  netmail_runtime_init();
  return tls_low_open(fd, host, from_now(kTlsConnectLimit),
                      "TLS handshake failed for " + host + " (STARTTLS upgrade); connection refused",
                      err);
}

}  // namespace orvane
