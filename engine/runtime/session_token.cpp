#include "runtime/session_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>

#include "store/base/file_io.h"

namespace orvane {

namespace {

constexpr size_t kTokenBytes = 32;

std::string first_line_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// 64 lower-case hex digits from the kernel's random source; empty when it
// gives fewer than 32 bytes. A token made from anything guessable (time,
// process id) would let any local program pass the handshake.
std::string generate_token() {
  unsigned char bytes[kTokenBytes] = {};
  size_t got = 0;
  while (got < kTokenBytes) {
    ssize_t n = getrandom(bytes + got, kTokenBytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0f];
  }
  return token;
}

void write_token(const std::string& path, const std::string& token) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Owner-only before the token is in it, also for a file that existed
  // with wider permissions.
  fchmod(fd, 0600);
  write_all(fd, token);
  close(fd);
  chmod(path.c_str(), 0600);
}

}  // namespace

std::string session_token_load_or_create(const std::string& path) {
  std::string line = first_line_of(path);
  if (line.size() >= kMinSessionTokenLength) {
    // Whoever can read the token can speak for the user.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) chmod(path.c_str(), 0600);
    return line;
  }
  std::string token = generate_token();
  if (!token.empty()) write_token(path, token);
  return token;
}

}  // namespace orvane
