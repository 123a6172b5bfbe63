#include "transport/smtp_send.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <functional>
#include <thread>

#include "peers/net_namespace.h"
#include "peers/peers_env.h"
#include "store/base/ids.h"
#include "store/base/json_util.h"
#include "store/tests/temp_dir.h"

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

// The deliveries whose recipients include rcpt (addresses are unique per
// test) that the server writing into received (the peers' by default) took.
std::vector<Delivery> deliveries_to(const std::string& rcpt, fs::path received = {}) {
  if (received.empty()) received = peers::value("SMTP_RECEIVED_DIR");
  std::vector<Delivery> out;
  for (const auto& entry : fs::directory_iterator(received)) {
    if (entry.path().extension() != ".json") continue;
    json meta = json::parse(read_file(entry.path()), nullptr, false);
    for (const json& r : js_value<json>(meta, "rcpt_tos", json::array()))
      if (r == rcpt) out.push_back(Delivery{meta, read_file(fs::path(entry.path()).replace_extension(".eml"))});
  }
  return out;
}

std::optional<Delivery> delivery_to(const std::string& rcpt) {
  std::vector<Delivery> all = deliveries_to(rcpt);
  if (all.empty()) return std::nullopt;
  return all.front();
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
  void SetUp() override { peers::trust_test_ca(); }

  // Sends to fresh recipients and returns what arrived (nullopt when the
  // send failed; err and category then say why).
  std::optional<Delivery> send(const Account& a, const std::string& credential, bool xoauth2,
                               std::vector<std::string> rcpts = {}) {
    if (rcpts.empty()) rcpts = {unique_address("to"), unique_address("cc"), unique_address("bcc")};
    message_ = message_for(rcpts[0]);
    if (!smtp_send(a, message_, rcpts, credential, xoauth2, err_, category_, unknown_))
      return std::nullopt;
    std::optional<Delivery> d = delivery_to(rcpts[0]);
    EXPECT_TRUE(d) << "nothing arrived for " << rcpts[0];
    if (d) {
      EXPECT_EQ(d->envelope["mail_from"], a.email);
      EXPECT_EQ(d->envelope["rcpt_tos"], json(rcpts));
      EXPECT_EQ(d->data, message_);
    }
    return d;
  }

  // The AUTH commands the server logged on port since log_mark().
  void log_mark() { log_seen_ = read_file(peers::value("SMTP_LOG")).size(); }
  std::vector<std::string> auth_log(int port) {
    std::istringstream lines(read_file(peers::value("SMTP_LOG")).substr(log_seen_));
    std::vector<std::string> out;
    std::string suffix = " on " + std::to_string(port), line;
    while (std::getline(lines, line))
      if (line.rfind("AUTH ", 0) == 0 && line.ends_with(suffix))
        out.push_back(line.substr(5, line.find(' ', 5) - 5));
    return out;
  }

  std::string message_, err_, category_;
  bool unknown_ = false;
  size_t log_seen_ = 0;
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
      // A bare "220" ends the STARTTLS reply at once.
      {"SMTP_PORT_STARTTLS_BARE", false, false, true, "PLAIN"},
      // No encryption on offer, but the peer is a loopback address.
      {"SMTP_PORT_PLAIN", false, false, false, "PLAIN"},
      // Without a credential nothing signs in.
      {"SMTP_PORT_NOAUTH", false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.port) + (c.xoauth2 ? " xoauth2" : " password"));
    Account a = smtp_account(c.port, c.implicit_tls);
    if (c.xoauth2) a.username = "t-" + make_id("oauth");
    const std::string credential = !c.mechanism ? "" : c.xoauth2 ? oauth_token(a) : password();
    std::optional<Delivery> d = send(a, credential, c.xoauth2);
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

// A relay on this machine that asks for no sign-in takes a password
// account's mail without AUTH, once. A token is only for its provider's
// XOAUTH2: a server without it gets neither the token nor the message.
TEST_F(SmtpSend, ALocalServerThatAsksNoSignInTakesAPasswordAccountsMailButNoToken) {
  const int port = peers::port("SMTP_PORT_NOAUTH");
  Account a = smtp_account("SMTP_PORT_NOAUTH", false);
  std::string rcpt = unique_address("to");
  log_mark();
  ASSERT_TRUE(send(a, password(), false, {rcpt})) << err_;
  EXPECT_EQ(deliveries_to(rcpt).size(), 1u);
  EXPECT_TRUE(deliveries_to(rcpt)[0].envelope["auth_user"].is_null());
  EXPECT_EQ(auth_log(port), std::vector<std::string>{});

  a.username = "t-" + make_id("oauth");
  rcpt = unique_address("to");
  EXPECT_FALSE(send(a, oauth_token(a), true, {rcpt}));
  EXPECT_EQ(err_, "SMTP server offers no XOAUTH2 sign-in; the message is not sent without it");
  EXPECT_EQ(category_, "network");
  EXPECT_EQ(auth_log(port), std::vector<std::string>{});
  EXPECT_EQ(read_file(peers::value("SMTP_LOG")).find(rcpt), std::string::npos);
}

// The XOAUTH2 initial response separates its fields with 0x01 and ends
// with CR LF: a user name or token holding a control byte would add fields
// or commands of its own, and is not sent.
TEST_F(SmtpSend, AnXoauth2UserNameOrTokenWithAControlByteIsNotSent) {
  const std::string user = "t-" + make_id("oauth");
  const struct {
    std::string username, token;
  } cases[] = {
      {user + "\x01auth=Bearer x", ""},
      {user + "\r\nRSET", ""},
      {user, "\x01user=someone-else"},
      {user + std::string("\0", 1) + "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    Account a = smtp_account("SMTPS_PORT", true);
    a.username = c.username;
    const std::string rcpt = unique_address("to");
    EXPECT_FALSE(send(a, peers::value("OAUTH_TOKEN_PREFIX") + user + c.token, true, {rcpt}));
    EXPECT_EQ(err_, "the user name or access token contains a control byte; not sent to the SMTP server");
    EXPECT_EQ(category_, "auth");
    EXPECT_FALSE(delivery_to(rcpt));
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Account a = smtp_account(c.port, c.implicit_tls);
    std::string rcpt = unique_address("to");
    EXPECT_FALSE(send(a, c.credential, c.xoauth2, {rcpt}));
    EXPECT_EQ(err_, "SMTP authentication rejected (" + a.smtp_host +
                        " answered: 535 5.7.8 Authentication credentials invalid)");
    EXPECT_EQ(category_, "auth");
    EXPECT_FALSE(delivery_to(rcpt));
  }
}

// The only test on this port: the server's AUTH log since the mark is its own
// even while the other tests run beside it.
TEST_F(SmtpSend, PasswordMechanismsAreTriedInTurnUntilTheCredentialIsRefused) {
  const int port = peers::port("SMTP_PORT_AUTH_FALLBACK");
  const struct {
    const char* credential;
    std::vector<std::string> tried;
  } cases[] = {
      // CRAM-MD5 fails for want of the server; PLAIN is tried next.
      {nullptr, {"CRAM-MD5", "PLAIN"}},
      // PLAIN's refusal is final: LOGIN would only be refused again.
      {"wrong password", {"CRAM-MD5", "PLAIN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential ? c.credential : "right password");
    log_mark();
    Account a = smtp_account("SMTP_PORT_AUTH_FALLBACK", false);
    std::vector<std::string> rcpts = {unique_address("to")};
    std::optional<Delivery> d = send(a, c.credential ? c.credential : password(), false, rcpts);
    EXPECT_EQ(auth_log(port), c.tried);
    if (c.credential) {
      EXPECT_FALSE(d);
      EXPECT_EQ(err_, "SMTP authentication rejected (" + a.smtp_host +
                          " answered: 535 5.7.8 Authentication credentials invalid)");
      EXPECT_EQ(category_, "auth");
      EXPECT_FALSE(delivery_to(rcpts[0]));
    } else {
      ASSERT_TRUE(d) << err_;
      EXPECT_EQ(d->envelope["auth_mech"], "PLAIN");
      EXPECT_EQ(d->envelope["auth_user"], a.username);
    }
  }
}

// A provider that turned passwords off offers XOAUTH2 alone: a password
// account signs in with nothing, its MAIL is refused, and the failure says
// so in the server's words and why no sign-in was made, as the user's to
// set right ("auth"), not a server fault to retry for ever. An OAuth
// account of the same server signs in and sends.
TEST_F(SmtpSend, AServerOfferingOnlyMechanismsTheAccountCannotUseIsNamedInTheFailure) {
  const int port = peers::port("SMTP_PORT_XOAUTH2_ONLY");
  Account a = smtp_account("SMTP_PORT_XOAUTH2_ONLY", false);
  std::string rcpt = unique_address("to");
  log_mark();
  EXPECT_FALSE(send(a, password(), false, {rcpt}));
  EXPECT_EQ(err_, "SMTP MAIL FROM rejected by server (127.0.0.1 answered: 530 5.7.0 Authentication required); "
                  "not signed in: this account can sign in with none of the mechanisms the server offers (XOAUTH2)");
  EXPECT_EQ(category_, "auth");
  EXPECT_EQ(auth_log(port), std::vector<std::string>{});
  EXPECT_FALSE(delivery_to(rcpt));

  a.username = "t-" + make_id("oauth");
  std::optional<Delivery> d = send(a, oauth_token(a), true);
  ASSERT_TRUE(d) << err_;
  EXPECT_EQ(d->envelope["auth_mech"], "XOAUTH2");
  EXPECT_EQ(auth_log(port), std::vector<std::string>{"XOAUTH2"});
}

// A server that echoes what it was sent in its refusal: neither the
// password nor the XOAUTH2 answer that carries the token reaches the error
// text, which becomes the send's last error and the client's to read.
TEST_F(SmtpSend, ASignInRefusalDoesNotRepeatTheSecret) {
  for (const bool xoauth2 : {false, true}) {
    SCOPED_TRACE(xoauth2 ? "XOAUTH2" : "PLAIN");
    Account a = smtp_account("SMTPS_PORT", true);
    a.username = "echo-" + make_id("u");
    const std::string rcpt = unique_address("to");
    EXPECT_FALSE(send(a, xoauth2 ? oauth_token(a) : "my secret password", xoauth2, {rcpt}));
    EXPECT_EQ(err_, "SMTP authentication rejected (localhost answered: 535 5.7.8 not accepted: ***)");
    EXPECT_EQ(category_, "auth");
  }
}

TEST_F(SmtpSend, RefusalsAtEachStepOfTheEnvelope) {
  const struct {
    const char* sender;
    std::vector<std::string> rcpts;
    const char* err;
  } cases[] = {
      {"reject", {unique_address("to")},
       "SMTP MAIL FROM rejected by server (localhost answered: 553 5.7.1 sender refused)"},
      {"sender", {unique_address("to"), unique_address("reject"), unique_address("third")},
       "SMTP RCPT rejected by server (localhost answered: 550 5.1.1 mailbox unavailable)"},
      {"refuse-data", {unique_address("to")}, "SMTP DATA rejected by server (localhost answered: 554 5.5.1 DATA refused)"},
      {"refuse-body", {unique_address("to")},
       "SMTP message body rejected by server (localhost answered: 554 5.6.0 message refused)"},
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
  const std::string refused =
      "cannot connect to the SMTP server: 127.0.0.1:1 refused the connection; check the port and "
      "that the server is running";
  const struct {
    const char* host;
    int port;  // 0: the named peer port
    const char* port_key;
    bool implicit_tls;
    std::string err_start;
  } cases[] = {
      {"127.0.0.1", 1, nullptr, false, refused},
      {"127.0.0.1", 1, nullptr, true, refused},
      {"127.0.0.1", 0, "TLS_PORT_UNKNOWNCA", true,
       "cannot connect to the SMTP server: TLS certificate verification failed for 127.0.0.1: "},
      {"localhost", 0, "TLS_PORT_WRONGHOST", true,
       "cannot connect to the SMTP server: TLS certificate verification failed for localhost: "},
      // Something that is not an SMTP server answers.
      {"127.0.0.1", 0, "IMAP_PORT", false,
       "127.0.0.1:" + std::to_string(peers::port("IMAP_PORT")) +
           " closed the connection or did not greet as an SMTP server; check the port"},
      // Its reply of three lines, each text once.
      {"127.0.0.1", 0, "SMTP_PORT_STARTTLS_REFUSED", false,
       "SMTP STARTTLS rejected by server (127.0.0.1 answered: 454 4.7.0 TLS is not available "
       "4.7.0 right now 4.7.0 try again later)"},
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

TEST_F(SmtpSend, UnusableEnvelopeAddressesNeverReachTheServer) {
  std::string rcpt = unique_address("to");
  std::string longest = std::string(254 - std::string("@example.test").size(), 'a') + "@example.test";
  const struct {
    std::string sender;
    std::vector<std::string> rcpts;
  } cases[] = {
      {unique_address("sender") + "\r\nRSET", {rcpt}},
      {unique_address("sender"), {rcpt, "x@example.test>\r\nRCPT TO:<" + unique_address("evil")}},
      {unique_address("sender"), {rcpt, "x@example.test\n"}},
      {unique_address("sender"), {rcpt, std::string("x\0y@example.test", 16)}},
      {unique_address("sender"), {rcpt, "Long <a" + longest + ">"}},
      {"a" + longest, {rcpt}},
      {unique_address("sender"), {rcpt, "Nobody <>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    Account a = smtp_account("SMTP_PORT_NOAUTH", false);
    a.email = c.sender;
    // Nothing listens there: a refusal before connecting is the only way to "local".
    a.smtp_port = 1;
    EXPECT_FALSE(smtp_send(a, message_for(rcpt), c.rcpts, "", false, err_, category_, unknown_));
    EXPECT_EQ(err_,
              "SMTP envelope address is empty, longer than 254 bytes or holds CR, LF or NUL; not sent");
    EXPECT_EQ(category_, "local");
  }
  EXPECT_FALSE(delivery_to(rcpt));
}

TEST_F(SmtpSend, OnlyTheMailboxOfANamedAddressGoesIntoTheEnvelope) {
  std::string to = unique_address("to"), cc = unique_address("cc");
  std::string longest = std::string(254 - std::string("@example.test").size(), 'b') + "@example.test";
  Account a = smtp_account("SMTPS_PORT", true);
  std::string sender = a.email;
  a.email = "Sender Name <" + sender + ">";
  message_ = message_for(to);
  ASSERT_TRUE(smtp_send(a, message_, {"Ann Example <" + to + ">", " " + cc + " ", longest},
                        password(), false, err_, category_, unknown_))
      << err_;
  std::optional<Delivery> d = delivery_to(to);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->envelope["mail_from"], sender);
  EXPECT_EQ(d->envelope["rcpt_tos"], json({to, cc, longest}));
}

// A domain beyond ASCII goes into the envelope as its A-labels; an address
// whose part before the "@" is not ASCII has no form to go in, and is named
// before anything is sent.
TEST_F(SmtpSend, EnvelopeDomainsGoAsALabels) {
  Account a = smtp_account("SMTP_PORT_NOAUTH", false);
  const std::string tag = make_id("t");
  a.email = "sender-" + tag + "@bücher.example";
  const std::string to = "to-" + tag + "@xn--fiq228c.xn--fiqs8s";
  ASSERT_TRUE(smtp_send(a, message_for("x@example.test"), {"张三 <to-" + tag + "@中文.中国>"}, "", false,
                        err_, category_, unknown_))
      << err_;
  std::optional<Delivery> d = delivery_to(to);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->envelope["mail_from"], "sender-" + tag + "@xn--bcher-kva.example");

  a.smtp_port = 1;  // nothing listens: only a refusal before connecting is "local"
  for (const char* rcpt : {"用户@example.test", "张三 <用户@example.test>"}) {
    EXPECT_FALSE(smtp_send(a, message_for("x@example.test"), {rcpt}, "", false, err_, category_, unknown_));
    EXPECT_EQ(err_,
              "cannot send to 用户@example.test: the part before the \"@\" is not ASCII, and this "
              "engine cannot ask the server for SMTPUTF8; not sent");
    EXPECT_EQ(category_, "local");
  }
  a.email = "发件人@example.test";
  EXPECT_FALSE(smtp_send(a, message_for("x@example.test"), {to}, "", false, err_, category_, unknown_));
  EXPECT_EQ(err_,
            "cannot send from 发件人@example.test: the part before the \"@\" is not ASCII, and this "
            "engine cannot ask the server for SMTPUTF8; not sent");
}

// The caller hears "sending" once the server has the whole message but its
// final ".", and "accepted" at the server's 250. Refused at "sending", the
// submission hangs up before the ".", and nothing arrives.
TEST_F(SmtpSend, StagesAreToldAroundTheFinalDot) {
  using Stages = std::vector<SmtpStage>;
  const struct {
    const char* sender;
    bool recorded;  // the caller's answer at "sending"
    Stages told;
    bool delivered;
    const char* err;
  } cases[] = {
      {"sender", true, {SmtpStage::sending, SmtpStage::accepted}, true, ""},
      {"sender", false, {SmtpStage::sending}, false, "cannot record that the message is being sent; not sent"},
      {"refuse-data", true, {}, false, "SMTP DATA rejected by server (127.0.0.1 answered: 554 5.5.1 DATA refused)"},
      {"refuse-body", true, {SmtpStage::sending}, false,
       "SMTP message body rejected by server (127.0.0.1 answered: 554 5.6.0 message refused)"},
      {"hangup", true, {SmtpStage::sending}, false,
       "SMTP server did not answer the end of the message; delivery status unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + (c.recorded ? "" : ", not recorded"));
    Account a = smtp_account("SMTP_PORT_NOAUTH", false);
    a.email = unique_address(c.sender);
    const std::string rcpt = unique_address("to");
    Stages told;
    err_.clear();
    const bool sent = smtp_send(a, message_for(rcpt), {rcpt}, "", false, err_, category_, unknown_,
                                [&](SmtpStage stage) {
                                  told.push_back(stage);
                                  return c.recorded || stage != SmtpStage::sending;
                                });
    EXPECT_EQ(sent, c.delivered);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(delivery_to(rcpt).has_value(), c.delivered);
  }
}

TEST_F(SmtpSend, AMessageWithoutVerdictIsNeitherSentNorFailedButUnknown) {
  Account a = smtp_account("SMTPS_PORT", true);
  a.email = unique_address("hangup");
  std::string rcpt = unique_address("to");
  EXPECT_FALSE(send(a, password(), false, {rcpt}));
  EXPECT_EQ(category_, "network");
  EXPECT_NE(err_.find("delivery status unknown"), std::string::npos) << err_;
  EXPECT_TRUE(unknown_);

  // A verdict that takes longer than any other read may is still awaited.
  a.email = unique_address("slow-reply");
  EXPECT_TRUE(send(a, password(), false)) << err_;
  EXPECT_FALSE(unknown_);
}

// A submission server of the test's own (the peers' program), on the
// address host, with the listeners ports names (see smtpd.py), inside the
// network namespace netns when one is named; stopped when it goes.
class OwnSmtpServer {
 public:
  OwnSmtpServer() = default;
  OwnSmtpServer(const OwnSmtpServer&) = delete;
  OwnSmtpServer& operator=(const OwnSmtpServer&) = delete;
  ~OwnSmtpServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // False when it did not come up (its log says why).
  bool start(const std::string& host, const json& ports, const std::string& netns = "") {
    json config = {{"cert", peers::value("CERT_NAMESPACE")}, {"key", peers::value("KEY_NAMESPACE")},
                   {"outdir", received()}, {"user", peers::value("SMTP_USER")},
                   {"password", password()}, {"token_prefix", peers::value("OAUTH_TOKEN_PREFIX")},
                   {"host", host}, {"ports", ports}};
    std::ofstream(dir_.file("config.json")) << config.dump();
    fs::create_directory(received());
    log_ = dir_.file("smtpd.log");
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      std::string script = peers::value("SMTPD_SCRIPT"), cfg = dir_.file("config.json");
      if (netns.empty())
        execl("/usr/bin/python3", "python3", script.c_str(), cfg.c_str(), static_cast<char*>(nullptr));
      else
        execl("/usr/sbin/ip", "ip", "netns", "exec", netns.c_str(), "/usr/bin/python3", script.c_str(),
              cfg.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && log().find("READY") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return log().find("READY") != std::string::npos;
  }

  std::string log() const { return log_.empty() ? "" : read_file(log_); }
  std::string received() const { return dir_.path() + "/received"; }

 private:
  TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
};

// A port of [::1] that nothing listens on now.
int free_ipv6_loopback_port() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin6_port);
  if (fd >= 0) close(fd);
  return port;
}

// Runs fn on a thread of its own UTS namespace whose host name is name (a
// desktop's, say); false (fn not run) when no such namespace can be made.
bool run_with_host_name(const std::string& name, const std::function<void()>& fn) {
  bool made = false;
  std::thread([&] {
    made = unshare(CLONE_NEWUTS) == 0 && sethostname(name.data(), name.size()) == 0;
    if (made) fn();
  }).join();
  return made;
}

// Many desktops have a host name without a dot ("ann-laptop"): the
// greeting then names the address the connection leaves from, which the
// mail library could write for IPv4 only. Over IPv6 no EHLO went out and
// nothing was ever sent. A name with a dot is given as it is.
TEST_F(SmtpSend, TheGreetingNamesTheHostOrTheAddressOfEitherFamily) {
  OwnSmtpServer v6;
  const int v6_port = free_ipv6_loopback_port();
  ASSERT_TRUE(v6.start("::1", {{"plain", v6_port}})) << v6.log();
  Account a;
  a.smtp_tls = false;
  a.username = peers::value("SMTP_USER");
  const struct {
    const char* host_name;
    const char* host;
    const char* port_key;  // nullptr: the server above
    const char* greeting;
  } cases[] = {
      {"ann-laptop", "::1", nullptr, "[IPv6:::1]"},
      {"ann-laptop.example.org", "::1", nullptr, "ann-laptop.example.org"},
      {"ann-laptop", "127.0.0.1", "SMTP_PORT_PLAIN", "[127.0.0.1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host_name) + " to " + c.host);
    a.smtp_host = c.host;
    a.email = unique_address("sender");
    const std::string rcpt = unique_address("to");
    bool sent = false;
    const bool made = run_with_host_name(c.host_name, [&] {
      a.smtp_port = c.port_key ? peers::port(c.port_key) : v6_port;
      message_ = message_for(rcpt);
      sent = smtp_send(a, message_, {rcpt}, password(), false, err_, category_, unknown_);
    });
    if (!made) GTEST_SKIP() << "cannot make a UTS namespace (unshare needs root)";
    ASSERT_TRUE(sent) << err_;
    std::vector<Delivery> got = deliveries_to(rcpt, c.port_key ? fs::path() : fs::path(v6.received()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].envelope["helo"], c.greeting);
    EXPECT_EQ(got[0].envelope["auth_user"], a.username);
  }
}

// Servers at a non-loopback address, in a network namespace of the test's
// own, where the engine's sockets are made by a thread that entered it:
// without STARTTLS, with AUTH in clear (kPort) or without AUTH
// (kNoAuthPort), and with TLS whose certificate the test authority made
// for that address, without AUTH (implicit, kTlsNoAuthPort, and after
// STARTTLS, kStartTlsNoAuthPort).
class SmtpSendInNamespace : public SmtpSend {
 protected:
  static constexpr int kPort = 2525;
  static constexpr int kNoAuthPort = 2526;
  static constexpr int kTlsNoAuthPort = 2527;
  static constexpr int kStartTlsNoAuthPort = 2528;

  void SetUp() override {
    SmtpSend::SetUp();
    if (!ns_.unavailable().empty()) GTEST_SKIP() << ns_.unavailable();
    ASSERT_TRUE(server_.start("0.0.0.0", {{"plain", kPort},
                                          {"noauth", kNoAuthPort},
                                          {"tls_noauth", kTlsNoAuthPort},
                                          {"starttls_noauth", kStartTlsNoAuthPort}},
                              ns_.name()))
        << server_.log();
  }

  // smtp_send to rcpt on a thread inside the namespace.
  bool send_inside(const Account& a, const std::string& credential, bool xoauth2,
                   const std::string& rcpt) {
    bool sent = false;
    bool entered = ns_.run_inside([&] {
      message_ = message_for("x@example.test");
      sent = smtp_send(a, message_, {rcpt}, credential, xoauth2, err_, category_, unknown_);
    });
    EXPECT_TRUE(entered) << "cannot enter " << ns_.name();
    return sent;
  }

  std::string received() const { return server_.received(); }

  // The addresses the server logged an AUTH from.
  std::vector<std::string> auth_peers() {
    std::istringstream lines(server_.log());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind("AUTH ", 0) == 0) {
        size_t from = line.find(" from ") + 6;
        out.push_back(line.substr(from, line.find(' ', from) - from));
      }
    return out;
  }

  peers::NetNamespace ns_{"smtp"};
  OwnSmtpServer server_;
};

// Neither a credential nor a message goes in clear to a server elsewhere
// (someone in the path may have taken STARTTLS out of its offer), also
// from an account without a credential.
TEST_F(SmtpSendInNamespace, NothingGoesInClearButToALoopbackPeer) {
  Account a;
  a.email = unique_address("sender");
  a.smtp_tls = false;
  a.username = peers::value("SMTP_USER");
  a.smtp_host = peers::NetNamespace::kAddress;
  std::vector<std::string> rcpts;
  for (int port : {kPort, kNoAuthPort}) {
    a.smtp_port = port;
    for (const char* credential : {"password", "token", "none"}) {
      SCOPED_TRACE(std::to_string(port) + " " + credential);
      const bool xoauth2 = credential == std::string("token");
      rcpts.push_back(unique_address("to"));
      EXPECT_FALSE(send_inside(a, xoauth2 ? oauth_token(a) : credential == std::string("none") ? "" : password(),
                               xoauth2, rcpts.back()));
      EXPECT_EQ(err_, "SMTP server offers no STARTTLS and is not on this machine; nothing is sent in clear");
      EXPECT_EQ(category_, "network");
    }
  }
  EXPECT_TRUE(auth_peers().empty()) << server_.log();
  for (const std::string& rcpt : rcpts) EXPECT_EQ(server_.log().find(rcpt), std::string::npos) << rcpt;

  a.smtp_host = "127.0.0.1";
  a.smtp_port = kPort;
  EXPECT_TRUE(send_inside(a, password(), false, unique_address("to"))) << err_;
  EXPECT_EQ(auth_peers(), std::vector<std::string>{"127.0.0.1"});
}

// A relay elsewhere that lets senders in by their address asks for no
// sign-in: reached over TLS whose certificate was verified, from the first
// byte or after STARTTLS, no one in the path can have taken AUTH out of
// its offer, and a password account's mail goes to it once, without AUTH.
TEST_F(SmtpSendInNamespace, AVerifiedTlsServerThatAsksNoSignInTakesAPasswordAccountsMail) {
  Account a;
  a.username = peers::value("SMTP_USER");
  a.smtp_host = peers::NetNamespace::kAddress;
  for (bool implicit_tls : {true, false}) {
    SCOPED_TRACE(implicit_tls ? "implicit TLS" : "STARTTLS");
    a.email = unique_address("sender");
    a.smtp_tls = implicit_tls;
    a.smtp_port = implicit_tls ? kTlsNoAuthPort : kStartTlsNoAuthPort;
    const std::string rcpt = unique_address("to");
    ASSERT_TRUE(send_inside(a, password(), false, rcpt)) << err_;
    std::vector<Delivery> got = deliveries_to(rcpt, received());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].envelope["mail_from"], a.email);
    EXPECT_EQ(got[0].envelope["tls"], true);
    EXPECT_TRUE(got[0].envelope["auth_user"].is_null());
    EXPECT_EQ(got[0].data, message_);
  }
  EXPECT_TRUE(auth_peers().empty()) << server_.log();
}

}  // namespace
}  // namespace orvane
