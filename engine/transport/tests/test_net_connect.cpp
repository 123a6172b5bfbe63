/*
 * Checks TCP connecting, socket waits and address classification against real loopback sockets, so
 * no outside network is needed. LocalSocket gets a port from the kernel, and the tests pass that
 * port on either in TwoAddresses, a hand-made address list, or straight to tcp_connect. Outcomes
 * come back as a descriptor or -1, with an errno value or an error text beside it. The wait test
 * leans on state kept between calls: last_wait_timed_out tells of the wait just before it, and
 * SocketWaitCancel applies its check until the scope ends.
 */
#include "transport/net_connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

namespace orvane {
namespace {

// A loopback socket bound to a free port; listening or not.
struct LocalSocket {
  int fd = -1;
  int port = 0;
  LocalSocket(int family, bool listening) {
    fd = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    // The port was left 0 for bind, so the kernel chose a free one; reading the address back is
    // the only way to learn which.
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~LocalSocket() { ::close(fd); }
};

// An absolute time, so it has to be built afresh for each connect: a stored one would leave later
// calls with less than five seconds.
Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }

// A resolver answer the test controls: the IPv6 loopback first, then IPv4.
struct TwoAddresses {
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  addrinfo first{}, second{};
  TwoAddresses(int v6_port, int v4_port) {
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(v6_port);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(v4_port);
    // These pointers lead into this same object, so a copied TwoAddresses would still point at the
    // old one. The positional values follow the glibc field order, where ai_addr comes before
    // ai_canonname.
    first = {0, AF_INET6, SOCK_STREAM, 0, sizeof(v6), reinterpret_cast<sockaddr*>(&v6), nullptr, &second};
    second = {0, AF_INET, SOCK_STREAM, 0, sizeof(v4), reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr};
  }
};

TEST(NetConnect, FallsBackToTheNextAddressWhenTheFirstRefuses) {
  LocalSocket refusing(AF_INET6, false);  // bound, never listening: connections are refused
  LocalSocket listener(AF_INET, true);
  TwoAddresses list(refusing.port, listener.port);

  int failure = 0;
  int fd = tcp_connect_addrs(&list.first, soon(), failure);
  ASSERT_GE(fd, 0);
  // Taking the connection from the IPv4 listener proves which address was reached; a valid
  // descriptor alone would not.
  int accepted = ::accept(listener.fd, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(fd);
}

TEST(NetConnect, FailsWhenEveryAddressRefuses) {
  LocalSocket refusing6(AF_INET6, false);
  LocalSocket refusing4(AF_INET, false);
  TwoAddresses list(refusing6.port, refusing4.port);
  int failure = 0;
  EXPECT_EQ(tcp_connect_addrs(&list.first, soon(), failure), -1);
  EXPECT_EQ(failure, ECONNREFUSED);
}

TEST(NetConnect, ResolvesHostNamesAndSaysWhyAConnectionFailed) {
  LocalSocket listener(AF_INET, true);
  std::string err;
  int fd = tcp_connect("localhost", listener.port, soon(), err);
  ASSERT_GE(fd, 0) << err;
  ::close(fd);

  LocalSocket refusing(AF_INET, false);
  EXPECT_EQ(tcp_connect("127.0.0.1", refusing.port, soon(), err), -1);
  EXPECT_EQ(err, "127.0.0.1:" + std::to_string(refusing.port) +
                     " refused the connection; check the port and that the server is running");
  LocalSocket refusing6(AF_INET6, false);
  EXPECT_EQ(tcp_connect("::1", refusing6.port, soon(), err), -1);
  // An IPv6 literal is put in brackets so that its colons stay apart from the one before the port.
  // Searching with rfind from position 0 makes this a prefix check.
  EXPECT_EQ(err.rfind("[::1]:" + std::to_string(refusing6.port) + " refused the connection", 0),
            0u)
      << err;
}

// A wait on a socket gives up when its time is over, and at once, whatever
// time is left, when the thread's cancel check says stop.
TEST(NetConnect, SocketWaitsEndOnTimeOutOrCancel) {
  LocalSocket listener(AF_INET, true);
  std::string err;
  int fd = tcp_connect("127.0.0.1", listener.port, soon(), err);
  ASSERT_GE(fd, 0) << err;  // connected, and nothing is ever said

  // The false result alone does not tell a time-out from a cancel, so last_wait_timed_out is asked
  // right after each wait.
  EXPECT_FALSE(wait_fd(fd, POLLIN, 200));
  EXPECT_TRUE(last_wait_timed_out());

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  {
    // The function is declared before the scope object and so destroyed after it, which keeps it
    // valid for as long as the cancel check may be called.
    std::function<bool()> check = [&] { return stop.load(); };
    SocketWaitCancel scope(check);
    // EXPECT rather than ASSERT up to the join: an early return would destroy a joinable thread,
    // which ends the whole process.
    EXPECT_FALSE(wait_fd(fd, POLLIN, 60000));
    EXPECT_FALSE(last_wait_timed_out());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  stopper.join();

  // Outside the scope the cancel check no longer applies.
  EXPECT_TRUE(wait_fd(fd, POLLOUT, 1000));
  ::close(fd);
}

TEST(NetConnect, IpLiterals) {
  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal("::1"));
  EXPECT_FALSE(is_ip_literal("localhost"));
  EXPECT_FALSE(is_ip_literal("127.0.0.1.example"));
}

// Whether a credential may go to a peer in clear depends on this alone.
TEST(NetConnect, LoopbackAddresses) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},     {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.213.7.2", false},     {"192.168.1.1", false},
      {"0.0.0.0", false},         {"128.0.0.1", false},      {"::", false},
      {"::ffff:10.0.0.1", false}, {"fe80::1", false},        {"::2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    sockaddr_storage ss{};
    if (std::string(c.address).find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &a->sin6_addr), 1);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address, &a->sin_addr), 1);
    }
    EXPECT_EQ(is_loopback_address(reinterpret_cast<sockaddr*>(&ss)), c.loopback);
  }
}

}  // namespace
}  // namespace orvane
