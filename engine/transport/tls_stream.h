#pragma once
// TLS for the mail library's streams over OpenSSL, with our own peer
// verification and TLS 1.2 or later: a low-level stream driver of the
// library whose bytes go through an OpenSSL session on a connected socket. The library's own TLS is
// never used (the packaged build verifies no certificate).

#include <libetpan/libetpan.h>

#include <string>

#include "transport/net_connect.h"

namespace orvane {

// Runs a verified TLS handshake as a client of host over the connected
// socket fd, finishing before deadline. On success the returned stream owns
// fd and reads and writes wait at most kIoTimeoutSeconds. On failure fd
// stays open and the caller's; err is the verification text, or why the
// handshake failed (no answer in time, the peer's refusal), naming host and
// port.
mailstream_low* tls_low_open(int fd, const std::string& host, Deadline deadline,
                             std::string& err);

}  // namespace orvane
