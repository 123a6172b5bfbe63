#include "transport/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "peers/peers_env.h"

namespace orvane {
namespace {

std::string read_line(mailstream* s) {
  MMAPString* buf = mmap_string_new("");
  const char* line = mailstream_read_line_remove_eol(s, buf);
  std::string out = line ? line : "(no line)";
  mmap_string_free(buf);
  return out;
}

bool send_line(mailstream* s, const std::string& line) {
  std::string crlf = line + "\r\n";
  return mailstream_write(s, crlf.data(), crlf.size()) == static_cast<ssize_t>(crlf.size()) &&
         mailstream_flush(s) == 0;
}

// A loopback port with nothing listening.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override { peers::trust_test_ca(); }
};

TEST_F(Connection, PlainStreamKeepsItsSocket) {
  int fd = -2;
  std::string err;
  mailstream* s = open_plain_stream("127.0.0.1", peers::port("IMAP_PORT"), fd, err);
  ASSERT_NE(s, nullptr) << err;
  EXPECT_EQ(fd, mailstream_low_get_fd(mailstream_get_low(s)));
  EXPECT_EQ(read_line(s).substr(0, 4), "* OK");
  mailstream_close(s);

  fd = -2;
  const int closed = closed_port();
  EXPECT_EQ(open_plain_stream("127.0.0.1", closed, fd, err), nullptr);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, "127.0.0.1:" + std::to_string(closed) +
                     " refused the connection; check the port and that the server is running");
}

// A daemon with many clients has descriptors numbered past select's limit
// (FD_SETSIZE, 1024): a plain and a STARTTLS stream on one serve all the
// same, where the mail library's own socket layer aborted the process.
TEST_F(Connection, StreamsOnDescriptorsPastTheSelectLimit) {
  // Every descriptor below the limit is taken while the test runs.
  struct LowDescriptorsTaken {
    rlimit kept{};
    std::vector<int> fds;
    ~LowDescriptorsTaken() {
      for (int fd : fds) ::close(fd);
      setrlimit(RLIMIT_NOFILE, &kept);
    }
  } low;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &low.kept), 0);
  if (low.kept.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "descriptor limit " << low.kept.rlim_max;
  rlimit raised = low.kept;
  raised.rlim_cur = FD_SETSIZE + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  while (low.fds.empty() || low.fds.back() < FD_SETSIZE - 1) {
    low.fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(low.fds.back(), 0);
  }

  int fd = -1;
  std::string err;
  mailstream* plain = open_plain_stream("localhost", peers::port("IMAP_PORT"), fd, err);
  ASSERT_NE(plain, nullptr) << err;
  EXPECT_GE(fd, FD_SETSIZE);
  EXPECT_EQ(read_line(plain).substr(0, 4), "* OK");
  ASSERT_TRUE(send_line(plain, "a STARTTLS"));
  EXPECT_EQ(read_line(plain).substr(0, 4), "a OK");
  mailstream* secure = starttls_stream(fd, "localhost", err);
  ASSERT_NE(secure, nullptr) << err;
  EXPECT_GE(mailstream_low_get_fd(mailstream_get_low(secure)), FD_SETSIZE);
  ASSERT_TRUE(send_line(secure, "b NOOP"));
  EXPECT_EQ(read_line(secure).substr(0, 4), "b OK");
  mailstream_close(secure);
  mailstream_close(plain);
}

TEST_F(Connection, ImplicitTlsToTheMailServer) {
  std::string err;
  mailstream* s = open_tls_stream("localhost", peers::port("IMAPS_PORT"), err);
  ASSERT_NE(s, nullptr) << err;
  EXPECT_EQ(read_line(s).substr(0, 4), "* OK");
  ASSERT_TRUE(send_line(s, "a1 CAPABILITY"));
  std::string line;
  do line = read_line(s);
  while (line.rfind("a1 ", 0) != 0 && line != "(no line)");
  EXPECT_EQ(line.substr(0, 5), "a1 OK");
  mailstream_close(s);
}

// Each failure says what went wrong where: a refused connection is not
// called a TLS failure, and a server that says nothing is told apart from
// one that speaks no TLS.
TEST_F(Connection, ImplicitTlsFailuresNameTheirCause) {
  std::string err;
  const int closed = closed_port();
  EXPECT_EQ(open_tls_stream("localhost", closed, err), nullptr);
  EXPECT_EQ(err, "localhost:" + std::to_string(closed) +
                     " refused the connection; check the port and that the server is running");

  const int imap = peers::port("IMAP_PORT");
  EXPECT_EQ(open_tls_stream("localhost", imap, err), nullptr);
  EXPECT_EQ(err.rfind("TLS handshake with localhost:" + std::to_string(imap) + " failed (", 0), 0u)
      << err;
  EXPECT_NE(err.find("); check that the port expects TLS"), std::string::npos) << err;
}

// The STARTTLS road of SMTP, shown on IMAP: a plain session asks for TLS
// and goes on, verified, over a duplicate of its socket.
TEST_F(Connection, StarttlsUpgradeOfAPlainSocket) {
  int fd = -1;
  std::string err;
  mailstream* plain = open_plain_stream("localhost", peers::port("IMAP_PORT"), fd, err);
  ASSERT_NE(plain, nullptr) << err;
  read_line(plain);
  ASSERT_TRUE(send_line(plain, "a1 STARTTLS"));
  ASSERT_EQ(read_line(plain).substr(0, 5), "a1 OK");

  int dup_fd = ::dup(fd);
  mailstream_low* low = tls_wrap_fd(dup_fd, "localhost", err);
  ASSERT_NE(low, nullptr) << err;
  mailstream_close(plain);  // the TLS stream lives on the duplicate
  mailstream* tls = mailstream_new(low, 8192);
  ASSERT_TRUE(send_line(tls, "a2 NOOP"));
  EXPECT_EQ(read_line(tls).substr(0, 5), "a2 OK");
  mailstream_close(tls);
}

TEST_F(Connection, StarttlsUpgradeFailures) {
  // Not trusted: the verification text names the host.
  unsetenv("ORVANE_TLS_CA_FILE");
  int fd = -1;
  std::string err;
  mailstream* plain = open_plain_stream("localhost", peers::port("IMAP_PORT"), fd, err);
  ASSERT_NE(plain, nullptr) << err;
  read_line(plain);
  ASSERT_TRUE(send_line(plain, "a1 STARTTLS"));
  read_line(plain);
  EXPECT_EQ(tls_wrap_fd(fd, "localhost", err), nullptr);
  EXPECT_EQ(err, "TLS certificate verification failed for localhost: the server certificate is "
                 "not trusted (self-signed or issued by an unknown authority); connection refused "
                 "(a private certificate authority is trusted once ORVANE_TLS_CA_FILE names its "
                 "certificate file)");
  mailstream_close(plain);  // the descriptor stayed ours

  // A server that never started TLS: the handshake fails.
  peers::trust_test_ca();
  plain = open_plain_stream("localhost", peers::port("IMAP_PORT"), fd, err);
  ASSERT_NE(plain, nullptr) << err;
  read_line(plain);
  EXPECT_EQ(tls_wrap_fd(fd, "localhost", err), nullptr);
  EXPECT_EQ(err.rfind("TLS handshake with localhost:" + std::to_string(peers::port("IMAP_PORT")) +
                          " failed (",
                      0),
            0u)
      << err;
  mailstream_close(plain);
}

TEST_F(Connection, TlsReadsGiveUpAfterTheStreamTimeout) {
  std::string err;
  mailstream* s = open_tls_stream("localhost", peers::port("TLS_PORT_SERVER"), err);
  ASSERT_NE(s, nullptr) << err;
  EXPECT_EQ(read_line(s), "* OK tls listener");
  mailstream_low_set_timeout(mailstream_get_low(s), 1);
  auto start = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(mailstream_read(s, &c, 1), -1);  // the listener says nothing more
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  mailstream_close(s);
}

}  // namespace
}  // namespace orvane
