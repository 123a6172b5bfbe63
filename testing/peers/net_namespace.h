#pragma once
// A network namespace of the test's own, where a server can sit at an
// address that is not loopback: a veth pair inside it (kNearAddress and
// kAddress, the server's) and its own loopback, up. Engine code is put
// inside by a thread that entered it (run_inside) or by starting the
// program in it; a socket belongs to the namespace of the thread that made
// it, so a relay can listen inside and still reach the peers outside.
// Making one needs root: a test skips when unavailable() says why not.

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace orvane::peers {

class NetNamespace {
 public:
  static constexpr const char* kNearAddress = "10.213.7.1";
  static constexpr const char* kAddress = "10.213.7.2";

  explicit NetNamespace(const std::string& tag) : name_("orv-" + tag + "-" + std::to_string(getpid())) {
    if (!sh("ip netns add " + name_)) {
      why_ = "cannot create a network namespace (ip netns add)";
      return;
    }
    made_ = true;
    const std::string ip = "ip -n " + name_ + " ";
    if (!sh(ip + "link set lo up && " + ip + "link add v0 type veth peer name v1 && " + ip +
            "addr add " + kNearAddress + "/24 dev v0 && " + ip + "addr add " + kAddress +
            "/24 dev v1 && " + ip + "link set v0 up && " + ip + "link set v1 up"))
      why_ = "cannot give a network namespace a non-loopback address (veth pair)";
  }
  ~NetNamespace() {
    if (made_) sh("ip netns del " + name_);
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Empty when the namespace is ready; else why it is not.
  const std::string& unavailable() const { return why_; }
  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }

  // Runs fn on a thread inside the namespace; false (fn not run) when the
  // thread could not enter it.
  bool run_inside(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread([&] {
      int fd = open(path().c_str(), O_RDONLY | O_CLOEXEC);
      entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      if (entered) fn();
    }).join();
    return entered;
  }

  // A socket listening on a free port of kAddress inside the namespace, or -1.
  int listen_inside() const {
    int fd = -1;
    run_inside([&] {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, kAddress, &a.sin_addr);
      if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)) {
        close(fd);
        fd = -1;
      }
    });
    return fd;
  }

  static bool sh(const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0;
  }

 private:
  std::string name_;
  std::string why_;
  bool made_ = false;
};

}  // namespace orvane::peers
