/*
 * Sets up an OpenSSL context to check a server's certificate chain and name, and words the refusal
 * when that check cannot be set up or fails. The set-up installs the capture callback, which runs
 * during the handshake and leaves the first error code in a thread-local variable. That code can
 * then be turned into a message. The handshake must run on the thread that later reads the code.
 */
#include "transport/tls_verify.h"

#include <openssl/x509v3.h>

#include <cstdlib>

#include "store/base/text.h"
#include "transport/net_connect.h"

namespace orvane {

thread_local constinit int64_t t_tls_verify_error = 0;

namespace {

// Both the reason and the closing hint about ORVANE_TLS_CA_FILE depend on this list, so a code
// added here changes both. An expired certificate is not in it and gets no hint, since another
// authority file would not help.
bool issuer_untrusted(int64_t code) {
  switch (code) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA:
      return true;
    default:
      return false;
  }
}

std::string failure_reason(int64_t code, const std::string& host) {
  if (issuer_untrusted(code))
    return "the server certificate is not trusted (self-signed or issued by an unknown "
           "authority)";
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the server certificate does not match the hostname '" + host + "'";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the server certificate is not yet valid";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the server certificate has expired";
    default: {
      const char* text = X509_verify_cert_error_string(static_cast<long>(code));
      return std::string("certificate validation failed (") + (text ? text : "unknown error") + ")";
    }
  }
}

}  // namespace

void tls_setup_verify_callback(SSL_CTX* ctx, TlsCallbackData& data) {
  const std::string& host = data.host;
  if (!ctx) {
    data.error = "TLS certificate verification is unavailable for " + host +
                 " (no OpenSSL context); connection refused";
    return;
  }
  // A CA file named by the environment replaces the system roots entirely:
  // when it can't be loaded nothing is trusted rather than everything.
  const char* ca_file = std::getenv("ORVANE_TLS_CA_FILE");
  // An empty variable counts as unset and selects the system roots.
  int loaded = (ca_file && *ca_file) ? SSL_CTX_load_verify_locations(ctx, ca_file, nullptr)
                                     : SSL_CTX_set_default_verify_paths(ctx);
  if (loaded != 1) {
    data.error = tls_trust_store_error_message(host);
    return;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, tls_verify_capture);
  // A session copies these parameters from the context when it is created, so the set-up has to
  // come before SSL_new.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // A name OpenSSL does not take (one holding a NUL, say) would leave the
  // certificate's name unchecked: any certificate a trusted authority
  // signed would pass.
  bool named = false;
  if (is_ip_literal(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    // A whole-label wildcard such as *.example.org still matches mail.example.org, but
    // m*.example.org does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // OpenSSL accepts an empty name as a request for no name check, so emptiness is tested first.
    // Passing the size lets it see a NUL inside the name.
    named = !host.empty() && X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
  }
  if (!named) {
    data.error = "TLS certificate verification is unavailable for " + printable_line(host) +
                 " (the name cannot be checked against the server certificate); connection refused";
    return;
  }
  data.verify_set_up = true;
}

int tls_verify_capture(int preverify_ok, X509_STORE_CTX* store) {
  // A value left from an earlier handshake would block this write, so it must be zero beforehand.
  if (preverify_ok == 0 && t_tls_verify_error == 0) t_tls_verify_error = X509_STORE_CTX_get_error(store);
  // Returning 0 ends the handshake; returning 1 after a failure would accept the certificate.
  return preverify_ok;
}

std::string tls_trust_store_error_message(const std::string& host) {
  const char* ca_file = std::getenv("ORVANE_TLS_CA_FILE");
  return "TLS certificate verification failed for " + host + ": " +
         ((ca_file && *ca_file) ? "the certificate file named by ORVANE_TLS_CA_FILE (" +
                                      std::string(ca_file) + ") could not be loaded"
                                : std::string("the trusted certificate store could not be loaded")) +
         "; connection refused";
}

std::string tls_verify_error_message(int64_t code, const std::string& host) {
  std::string text = "TLS certificate verification failed for " + host + ": " +
                     failure_reason(code, host) + "; connection refused";
  // The way out for a server of one's own with a private authority.
  if (issuer_untrusted(code))
    text += " (a private certificate authority is trusted once ORVANE_TLS_CA_FILE names its "
            "certificate file)";
  return text;
}

}  // namespace orvane
