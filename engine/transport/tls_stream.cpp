#include "transport/tls_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "transport/low_stream.h"
#include "transport/tls_verify.h"

namespace orvane {

namespace {

struct TlsLow {
  SSL* ssl = nullptr;
  int fd = -1;
};

TlsLow* tls_of(mailstream_low* s) { return static_cast<TlsLow*>(s->data); }

ssize_t tls_read(mailstream_low* s, void* buf, size_t count) {
  TlsLow* t = tls_of(s);
  if (t->fd < 0) return -1;
  if (SSL_pending(t->ssl) == 0 && !wait_fd(t->fd, POLLIN, low_stream_timeout_ms(s))) return -1;
  ERR_clear_error();
  size_t n = 0;
  int r = SSL_read_ex(t->ssl, buf, count, &n);
  // A clean close by the peer is an error too: the mail library's parsers
  // keep reading a stream that reports it as 0 bytes.
  return r == 1 ? static_cast<ssize_t>(n) : -1;
}

ssize_t tls_write(mailstream_low* s, const void* buf, size_t count) {
  TlsLow* t = tls_of(s);
  if (t->fd < 0 || !wait_fd(t->fd, POLLOUT, low_stream_timeout_ms(s))) return -1;
  ERR_clear_error();
  size_t n = 0;
  return SSL_write_ex(t->ssl, buf, count, &n) == 1 ? static_cast<ssize_t>(n) : -1;
}

int tls_close(mailstream_low* s) {
  TlsLow* t = tls_of(s);
  if (t->fd >= 0) {
    ERR_clear_error();
    SSL_shutdown(t->ssl);  // best effort close_notify; the peer may be gone
    ::close(t->fd);
    t->fd = -1;
  }
  return 0;
}

int tls_get_fd(mailstream_low* s) { return tls_of(s)->fd; }

// The library frees the driver's data and the low-level stream itself here.
void tls_free(mailstream_low* s) {
  TlsLow* t = tls_of(s);
  if (t->fd >= 0) ::close(t->fd);
  SSL_free(t->ssl);
  delete t;
  std::free(s);
}

mailstream_low_driver tls_driver =
    low_stream_driver(tls_read, tls_write, tls_close, tls_get_fd, tls_free);

// Runs the handshake until it completes or the deadline passes; "" when
// done, else why it failed, naming peer.
std::string handshake(SSL* ssl, int fd, Deadline deadline, const std::string& peer) {
  const int limit_seconds = (remaining_ms(deadline) + 999) / 1000;
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::string failure;
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    short wanted = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (wanted && wait_fd(fd, wanted, remaining_ms(deadline))) continue;
    if (wanted && last_wait_timed_out()) {
      failure = "no answer from " + peer + " to the TLS handshake within " +
                std::to_string(limit_seconds) + " s; check the port and that the server is running";
    } else if (wanted) {
      failure = "TLS handshake with " + peer + " interrupted";
    } else {
      unsigned long code = ERR_peek_error();
      const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
      const int why = ERR_GET_REASON(code);
      const bool old_tls = why == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION || why == SSL_R_UNSUPPORTED_PROTOCOL;
      failure = "TLS handshake with " + peer + " failed (" +
                (reason ? reason : "the server closed the connection") + "); " +
                (old_tls ? "the server offers no TLS 1.2 or later" : "check that the port expects TLS");
    }
    break;
  }
  fcntl(fd, F_SETFL, flags);
  return failure;
}

// A finished handshake must also have a certificate that passed: nothing
// ever continues without a verified peer.
bool peer_verified(SSL* ssl) {
  return SSL_get0_peer_certificate(ssl) != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
}

}  // namespace

mailstream_low* tls_low_open(int fd, const std::string& host, Deadline deadline,
                             std::string& err) {
  t_tls_verify_error = 0;
  const std::string peer = peer_host_port(fd, host);
  const std::string unverified =
      "TLS certificate verification is unavailable for " + host + "; connection refused";
  const std::string no_session = "cannot set up TLS for " + peer;
  TlsCallbackData data;
  data.host = host;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Nothing older than TLS 1.2, whatever the system's OpenSSL settings allow.
  if (ctx != nullptr) SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  tls_setup_verify_callback(ctx, data);
  if (!data.verify_set_up) {
    err = data.error.empty() ? unverified : data.error;
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session keeps its own reference
  if (!ssl || SSL_set_fd(ssl, fd) != 1 ||
      (!is_ip_literal(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)) {
    SSL_free(ssl);
    err = no_session;
    return nullptr;
  }
  std::string failure = handshake(ssl, fd, deadline, peer);
  if (!failure.empty() || !peer_verified(ssl)) {
    // A certificate refused is the cause even when the handshake then
    // failed on it.
    err = t_tls_verify_error != 0 ? tls_verify_error_message(t_tls_verify_error, host)
          : failure.empty()       ? unverified
                                  : failure;
    SSL_free(ssl);
    return nullptr;
  }
  set_socket_timeouts(fd, kIoTimeoutSeconds);
  auto* tls = new TlsLow{ssl, fd};
  mailstream_low* low = mailstream_low_new(tls, &tls_driver);
  if (!low) {
    tls->fd = -1;  // still the caller's
    SSL_free(ssl);
    delete tls;
    err = no_session;
    return nullptr;
  }
  mailstream_low_set_timeout(low, kIoTimeoutSeconds);
  return low;
}

}  // namespace orvane
