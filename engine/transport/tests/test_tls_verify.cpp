#include "transport/tls_verify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "peers/peers_env.h"
#include "transport/connection.h"
#include "transport/net_connect.h"

namespace orvane {
namespace {

const char* const kNotTrusted =
    "the server certificate is not trusted (self-signed or issued by an unknown authority); "
    "connection refused (a private certificate authority is trusted once ORVANE_TLS_CA_FILE "
    "names its certificate file)";

std::string failure(const std::string& host, const std::string& reason) {
  return "TLS certificate verification failed for " + host + ": " + reason;
}

std::string mismatch(const std::string& host) {
  return failure(host, "the server certificate does not match the hostname '" + host +
                           "'; connection refused");
}

// ORVANE_TLS_CA_FILE for one test; the system roots when path is empty.
void trust(const std::string& path) {
  if (path.empty())
    unsetenv("ORVANE_TLS_CA_FILE");
  else
    setenv("ORVANE_TLS_CA_FILE", path.c_str(), 1);
}

// Implicit TLS to one of the certificate listeners; "" on success.
std::string tls_error(const std::string& host, const std::string& listener) {
  std::string err;
  mailstream* s = open_tls_stream(host, peers::port("TLS_PORT_" + listener), err);
  if (!s) return err.empty() ? "(no error text)" : err;
  mailstream_close(s);
  return "";
}

// TLS over a socket connected to a listener, verified as host, which need
// not resolve (the wildcard names).
std::string wrap_error(const std::string& host, const std::string& listener) {
  std::string err;
  int fd = tcp_connect("127.0.0.1", peers::port("TLS_PORT_" + listener),
                       std::chrono::steady_clock::now() + std::chrono::seconds(5), err);
  if (fd < 0) return "(no connection: " + err + ")";
  mailstream_low* low = tls_wrap_fd(fd, host, err);
  if (!low) {
    ::close(fd);
    return err.empty() ? "(no error text)" : err;
  }
  mailstream_low_close(low);
  mailstream_low_free(low);
  return "";
}

TEST(TlsVerify, ErrorMessages) {
  struct Case {
    int64_t code;
    std::string reason;
  };
  const Case cases[] = {
      {18, kNotTrusted}, {19, kNotTrusted}, {20, kNotTrusted}, {21, kNotTrusted},
      {26, kNotTrusted}, {27, kNotTrusted}, {79, kNotTrusted},
      {62, "the server certificate does not match the hostname 'mail.example.org'; connection refused"},
      {64, "the server certificate does not match the hostname 'mail.example.org'; connection refused"},
      {9, "the server certificate is not yet valid; connection refused"},
      {10, "the server certificate has expired; connection refused"},
      {7, "certificate validation failed (certificate signature failure); connection refused"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tls_verify_error_message(c.code, "mail.example.org"), failure("mail.example.org", c.reason))
        << c.code;
}

TEST(TlsVerify, EachCertificateGetsItsVerdict) {
  trust(peers::value("CA_FILE"));
  struct Case {
    const char* host;
    const char* listener;
    std::string error;  // "" = accepted
  };
  const Case cases[] = {
      {"localhost", "SERVER", ""},
      {"127.0.0.1", "SERVER", ""},
      {"localhost", "EXPIRED", failure("localhost", "the server certificate has expired; connection refused")},
      {"localhost", "NOTYET", failure("localhost", "the server certificate is not yet valid; connection refused")},
      {"localhost", "SELFSIGNED", failure("localhost", kNotTrusted)},
      {"localhost", "UNKNOWNCA", failure("localhost", kNotTrusted)},
      {"localhost", "WRONGHOST", mismatch("localhost")},
      {"127.0.0.1", "DNSONLY", mismatch("127.0.0.1")},  // names only, reached by IP
      {"localhost", "DNSONLY", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tls_error(c.host, c.listener), c.error) << c.host << " " << c.listener;
}

TEST(TlsVerify, WildcardCoversExactlyOneWholeLabel) {
  trust(peers::value("CA_FILE"));
  struct Case {
    const char* host;
    const char* listener;
    bool accepted;
  };
  const Case cases[] = {
      {"mail.peers.test", "WILDCARD", true},
      {"MAIL.Peers.Test", "WILDCARD", true},
      {"peers.test", "WILDCARD", false},
      {"a.mail.peers.test", "WILDCARD", false},
      {"mail.peers.test", "PARTIALWILDCARD", false},  // "mail*" is never honoured
      {"mail1.peers.test", "PARTIALWILDCARD", false},
      {"mailx.peers.test", "PARTIALWILDCARD", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wrap_error(c.host, c.listener), c.accepted ? "" : mismatch(c.host)) << c.host;
}

// A name OpenSSL cannot check against a certificate (one holding a NUL)
// would leave the name unchecked, and any certificate the trusted
// authority signed would pass: here one for another name. The handshake
// is refused before it starts; a connection by name refuses such a name
// (and one with a control character or a space) before it connects.
TEST(TlsVerify, AHostNameThatCannotBeCheckedIsRefused) {
  trust(peers::value("CA_FILE"));
  const std::string nul_name = std::string("localhost") + '\0' + ".wrong.example";
  EXPECT_EQ(wrap_error(nul_name, "WRONGHOST"),
            "TLS certificate verification is unavailable for localhost.wrong.example (the name cannot be "
            "checked against the server certificate); connection refused");
  EXPECT_EQ(wrap_error("", "WRONGHOST"),
            "TLS certificate verification is unavailable for  (the name cannot be checked against the "
            "server certificate); connection refused");
  for (const std::string& host : {nul_name, std::string("localhost\r\n"), std::string("local host"),
                                  std::string("127.0.0.1\t")}) {
    EXPECT_EQ(tls_error(host, "WRONGHOST"), kUnusableHostName) << host;
    std::string err;
    EXPECT_EQ(tcp_connect(host, peers::port("TLS_PORT_WRONGHOST"),
                          std::chrono::steady_clock::now() + std::chrono::seconds(5), err),
              -1);
    EXPECT_EQ(err, kUnusableHostName);
  }
}

TEST(TlsVerify, TrustFollowsTheConfiguredCaFile) {
  // The system roots know nothing of the test authorities.
  trust("");
  EXPECT_EQ(tls_error("localhost", "SERVER"), failure("localhost", kNotTrusted));

  // A self-signed server is trusted once the file holds its certificate.
  trust(peers::value("CERT_SELFSIGNED"));
  EXPECT_EQ(tls_error("localhost", "SELFSIGNED"), "");
  EXPECT_EQ(tls_error("localhost", "SERVER"), failure("localhost", kNotTrusted));

  // A file that can't be read refuses every host; nothing falls back.
  const std::string missing = peers::value("PEERS_DIR") + "/no-such-ca.pem";
  trust(missing);
  const std::string unloadable = "the certificate file named by ORVANE_TLS_CA_FILE (" + missing +
                                 ") could not be loaded; connection refused";
  EXPECT_EQ(tls_error("localhost", "SERVER"), failure("localhost", unloadable));
  EXPECT_EQ(tls_error("127.0.0.1", "SELFSIGNED"), failure("127.0.0.1", unloadable));
}

TEST(TlsVerify, ErrorOfOneHandshakeDoesNotLeakIntoTheNext) {
  trust(peers::value("CA_FILE"));
  EXPECT_NE(tls_error("localhost", "EXPIRED"), "");
  // A server that speaks no TLS at all: the handshake fails without any
  // certificate, and the earlier expiry must not be reported for it.
  std::string err;
  EXPECT_EQ(open_tls_stream("127.0.0.1", peers::port("IMAP_PORT"), err), nullptr);
  EXPECT_EQ(err.rfind("TLS handshake with 127.0.0.1:" + std::to_string(peers::port("IMAP_PORT")) +
                          " failed (",
                      0),
            0u)
      << err;
}

}  // namespace
}  // namespace orvane
