#pragma once
// Peer verification of every TLS handshake the engine makes: trusted roots
// (ORVANE_TLS_CA_FILE or the system store), host name or IP address check,
// and failure texts that name the host and the reason.

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace orvane {

// One per handshake, owned by the opening call.
struct TlsCallbackData {
  std::string host;          // exactly as the caller gave it
  bool verify_set_up = false;
  std::string error;         // set when the set-up failed
};

// First X509 verification error of the current handshake on this thread
// (0 = none); cleared by each opening call before its handshake.
extern thread_local constinit int64_t t_tls_verify_error;

// Prepares ctx to verify the peer as data.host; on success sets
// data.verify_set_up, otherwise leaves a refusal text in data.error.
void tls_setup_verify_callback(SSL_CTX* ctx, TlsCallbackData& data);

// OpenSSL's verify callback: records the first failure, changes nothing.
int tls_verify_capture(int preverify_ok, X509_STORE_CTX* store);

// The refusal when the trusted certificates (ORVANE_TLS_CA_FILE's, or the
// system's when it is unset) could not be loaded: nothing is trusted then.
std::string tls_trust_store_error_message(const std::string& host);

// "TLS certificate verification failed for <host>: <reason>; connection
// refused", and for an issuer not trusted, how to trust a private one.
std::string tls_verify_error_message(int64_t code, const std::string& host);

}  // namespace orvane
