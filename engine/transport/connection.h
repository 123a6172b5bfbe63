#pragma once
// Every connection of the engine to a mail server: plain TCP, TLS from the
// first byte, and the TLS upgrade of a socket after a STARTTLS exchange. All
// are streams of the mail library, ready for its IMAP and SMTP clients.
// Reads and writes of an open connection wait at most kIoTimeoutSeconds; a
// TLS connect and handshake together at most 30 seconds. Every wait ends
// early when the thread's SocketWaitCancel says so. Every wait is a poll:
// a descriptor numbered beyond select's limit (FD_SETSIZE) serves as well
// as any.

#include <libetpan/libetpan.h>

#include <string>

namespace orvane {

// Once per process, before any connection (every opening call below runs it
// too): OpenSSL's set-up, and SIGPIPE ignored, so that a write to a server
// that hung up comes back as an error instead of ending the process.
void netmail_runtime_init();

// Plain connection. On success fd is the connected socket (kept by callers
// for a later STARTTLS upgrade); on failure none, fd = -1 and err says why
// (as tcp_connect).
mailstream* open_plain_stream(const std::string& host, int port, int& fd, std::string& err);

// Implicit TLS with server name indication and peer verification. On failure
// none, and err says why: as tcp_connect, or the handshake's or the
// certificate's failure.
mailstream* open_tls_stream(const std::string& host, int port, std::string& err);

// TLS upgrade of the connected socket fd after STARTTLS, verified as host.
// On success the low-level stream owns fd (wrap it with mailstream_new); on
// failure fd stays the caller's and err says why.
mailstream_low* tls_wrap_fd(int fd, const std::string& host, std::string& err);

// The secure stream that replaces a plain one after a STARTTLS exchange:
// TLS verified as host over a duplicate of the plain stream's socket fd, so
// that closing the plain stream (and fd with it) leaves it running. None on
// failure, with err the TLS error text, or empty when the failure was not
// the handshake's.
mailstream* starttls_stream(int fd, const std::string& host, std::string& err);

// Why a server on an open stream gave no greeting of protocol ("IMAP",
// "SMTP"): none in time, or not one of that protocol; right after the read
// of the greeting failed on this thread.
std::string greeting_failure(const char* protocol, const std::string& host, int port);

// Sets how long each read and write of an open stream (of the functions
// above) may wait, from now on.
void stream_set_io_timeout(mailstream* stream, int seconds);

}  // namespace orvane
