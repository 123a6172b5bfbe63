#include "transport/smtp_send.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "peers/peers_env.h"
#include "store/ids.h"
#include "store/json_util.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What the server recorded of one accepted message.
struct Delivery {
  json envelope;  // mail_from, rcpt_tos, auth_user, auth_mech, tls, helo
  std::string data;
};

// The delivery whose recipients include rcpt (addresses are unique per test).
std::optional<Delivery> delivery_to(const std::string& rcpt) {
  for (const auto& entry : fs::directory_iterator(peers::value("SMTP_RECEIVED_DIR"))) {
    if (entry.path().extension() != ".json") continue;
    json meta = json::parse(read_file(entry.path()), nullptr, false);
    for (const json& r : js_value<json>(meta, "rcpt_tos", json::array()))
      if (r == rcpt) return Delivery{meta, read_file(fs::path(entry.path()).replace_extension(".eml"))};
  }
  return std::nullopt;
}

std::string unique_address(const std::string& local) { return local + "-" + make_id("t") + "@example.test"; }

std::string password() { return peers::value("SMTP_PASSWORD"); }

std::string oauth_token(const Account& a) { return peers::value("OAUTH_TOKEN_PREFIX") + a.username; }

Account smtp_account(const char* port_key, bool tls) {
  Account a;
  a.email = unique_address("sender");
  a.smtp_host = tls ? "localhost" : peers::value("SMTP_HOST");
  a.smtp_port = peers::port(port_key);
  a.smtp_tls = tls;
  a.username = peers::value("SMTP_USER");
  return a;
}

// Lines that start with dots are what the dot-stuffing is for; a message
// whose body holds a lone "." (also as its last line) must still arrive
// whole, byte for byte.
std::string message_for(const std::string& to) {
  return "From: Sender <sender@example.test>\r\nTo: " + to +
         "\r\nSubject: test\r\nMessage-ID: <" + make_id("m") + "@example.test>\r\n\r\n"
         "first line\r\n.\r\n..two dots\r\n.leading dot\r\n\r\nlast line\r\n.\r\n";
}

class SmtpSend : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ORVANE_TLS_CA_FILE", peers::value("CA_FILE").c_str(), 1); }

  // Sends to fresh recipients and returns what arrived (nullopt when the
  // send failed; err and category then say why).
  std::optional<Delivery> send(const Account& a, const std::string& credential, bool xoauth2,
                               std::vector<std::string> rcpts = {}) {
    if (rcpts.empty()) rcpts = {unique_address("to"), unique_address("cc"), unique_address("bcc")};
    message_ = message_for(rcpts[0]);
    if (!smtp_send(a, message_, rcpts, credential, xoauth2, err_, category_)) return std::nullopt;
    std::optional<Delivery> d = delivery_to(rcpts[0]);
    EXPECT_TRUE(d) << "nothing arrived for " << rcpts[0];
    if (d) {
      EXPECT_EQ(d->envelope["mail_from"], a.email);
      EXPECT_EQ(d->envelope["rcpt_tos"], json(rcpts));
      EXPECT_EQ(d->data, message_);
    }
    return d;
  }

  std::string message_, err_, category_;
};

TEST_F(SmtpSend, DeliversOverEveryKindOfConnection) {
  const struct {
    const char* port;
    bool implicit_tls, xoauth2;
    bool arrives_encrypted;
    const char* mechanism;  // nullptr: no AUTH
  } cases[] = {
      {"SMTPS_PORT", true, false, true, "PLAIN"},
      {"SMTPS_PORT", true, true, true, "XOAUTH2"},
      {"SMTP_PORT_STARTTLS", false, false, true, "PLAIN"},
      {"SMTP_PORT_STARTTLS", false, true, true, "XOAUTH2"},
      {"SMTP_PORT_STARTTLS_MULTILINE", false, false, true, "PLAIN"},
      {"SMTP_PORT_PLAIN", false, false, false, "PLAIN"},
      {"SMTP_PORT_NOAUTH", false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.port) + (c.xoauth2 ? " xoauth2" : " password"));
    Account a = smtp_account(c.port, c.implicit_tls);
    if (c.xoauth2) a.username = "t-" + make_id("oauth");
    std::optional<Delivery> d = send(a, c.xoauth2 ? oauth_token(a) : password(), c.xoauth2);
    ASSERT_TRUE(d) << err_;
    EXPECT_EQ(d->envelope["tls"], c.arrives_encrypted);
    if (c.mechanism) {
      EXPECT_EQ(d->envelope["auth_mech"], c.mechanism);
      EXPECT_EQ(d->envelope["auth_user"], a.username);
    } else {
      EXPECT_TRUE(d->envelope["auth_user"].is_null());
    }
  }
}

TEST_F(SmtpSend, RefusedLoginsAreAuthFailures) {
  const struct {
    const char* port;
    bool implicit_tls, xoauth2;
    const char* credential;
  } cases[] = {
      {"SMTPS_PORT", true, false, "wrong password"},
      {"SMTP_PORT_STARTTLS", false, false, "wrong password"},
      {"SMTPS_PORT", true, true, "not-a-token"},
      {"SMTP_PORT_STARTTLS", false, true, "not-a-token"},
      // A server without AUTH still gets AUTH XOAUTH2 from an OAuth account.
      {"SMTP_PORT_NOAUTH", false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Account a = smtp_account(c.port, c.implicit_tls);
    std::string rcpt = unique_address("to");
    EXPECT_FALSE(send(a, c.credential ? c.credential : oauth_token(a), c.xoauth2, {rcpt}));
    EXPECT_EQ(err_, "SMTP authentication rejected");
    EXPECT_EQ(category_, "auth");
    EXPECT_FALSE(delivery_to(rcpt));
  }
}

TEST_F(SmtpSend, RefusalsAtEachStepOfTheEnvelope) {
  const struct {
    const char* sender;
    std::vector<std::string> rcpts;
    const char* err;
  } cases[] = {
      {"reject", {unique_address("to")}, "SMTP MAIL FROM rejected by server"},
      {"sender", {unique_address("to"), unique_address("reject"), unique_address("third")},
       "SMTP RCPT rejected by server"},
      {"refuse-data", {unique_address("to")}, "SMTP DATA rejected by server"},
      {"refuse-body", {unique_address("to")}, "SMTP message body rejected by server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    Account a = smtp_account("SMTPS_PORT", true);
    a.email = unique_address(c.sender);
    EXPECT_FALSE(send(a, password(), false, c.rcpts));
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(category_, "server");
    EXPECT_FALSE(delivery_to(c.rcpts[0]));
    // The first refused recipient ends the session: the next one never goes out.
    if (c.rcpts.size() == 3) {
      std::string log = read_file(peers::value("SMTP_LOG"));
      EXPECT_NE(log.find("RCPT " + c.rcpts[1] + " refused"), std::string::npos);
      EXPECT_EQ(log.find(c.rcpts[2]), std::string::npos);
    }
  }
}

TEST_F(SmtpSend, ConnectionFailuresAreNetworkFailures) {
  const struct {
    const char* host;
    int port;  // 0: the named peer port
    const char* port_key;
    bool implicit_tls;
    const char* err_start;
  } cases[] = {
      {"127.0.0.1", 1, nullptr, false, "cannot connect to SMTP host"},
      {"127.0.0.1", 1, nullptr, true, "TLS handshake failed for 127.0.0.1"},
      {"127.0.0.1", 0, "TLS_PORT_UNKNOWNCA", true, "TLS certificate verification failed for 127.0.0.1: "},
      {"localhost", 0, "TLS_PORT_WRONGHOST", true, "TLS certificate verification failed for localhost: "},
      // Something that is not an SMTP server answers.
      {"127.0.0.1", 0, "IMAP_PORT", false, "SMTP greeting failed"},
      {"127.0.0.1", 0, "SMTP_PORT_STARTTLS_REFUSED", false, "SMTP STARTTLS rejected by server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + (c.port_key ? c.port_key : "closed port"));
    Account a = smtp_account("SMTP_PORT_PLAIN", c.implicit_tls);
    a.smtp_host = c.host;
    a.smtp_port = c.port_key ? peers::port(c.port_key) : c.port;
    std::string rcpt = unique_address("to");
    EXPECT_FALSE(send(a, password(), false, {rcpt}));
    EXPECT_EQ(err_.rfind(c.err_start, 0), 0u) << err_;
    EXPECT_EQ(category_, "network");
    EXPECT_FALSE(delivery_to(rcpt));
  }
}

TEST_F(SmtpSend, StartTlsVerifiesTheServerCertificate) {
  unsetenv("ORVANE_TLS_CA_FILE");  // the test CA is not among the system's roots
  Account a = smtp_account("SMTP_PORT_STARTTLS", false);
  std::string rcpt = unique_address("to");
  EXPECT_FALSE(send(a, password(), false, {rcpt}));
  EXPECT_EQ(err_.rfind("TLS certificate verification failed for 127.0.0.1: ", 0), 0u) << err_;
  EXPECT_EQ(category_, "network");
  EXPECT_FALSE(delivery_to(rcpt));
}

TEST_F(SmtpSend, LineBreaksInEnvelopeAddressesNeverReachTheServer) {
  std::string rcpt = unique_address("to");
  const struct {
    std::string sender;
    std::vector<std::string> rcpts;
  } cases[] = {
      {unique_address("sender") + "\r\nRSET", {rcpt}},
      {unique_address("sender"), {rcpt, "x@example.test>\r\nRCPT TO:<" + unique_address("evil")}},
      {unique_address("sender"), {rcpt, "x@example.test\n"}},
  };
  for (const auto& c : cases) {
    Account a = smtp_account("SMTP_PORT_NOAUTH", false);
    a.email = c.sender;
    EXPECT_FALSE(smtp_send(a, message_for(rcpt), c.rcpts, "", false, err_, category_));
    EXPECT_EQ(err_, "SMTP envelope address contains a line break; not sent");
    EXPECT_EQ(category_, "local");
  }
  EXPECT_FALSE(delivery_to(rcpt));
}

}  // namespace
}  // namespace orvane
