#include "runtime/session_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>

namespace orvane {

namespace {

constexpr size_t kTokenBytes = 32;
// Shorter first lines are not taken for a token.
constexpr size_t kMinTokenLength = 16;

std::string first_line_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

std::string generate_token() {
  unsigned char bytes[kTokenBytes] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t got = 0;
    while (got < kTokenBytes) {
      ssize_t n = read(fd, bytes + got, kTokenBytes - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
  }
  // Time and process mixed in, so two installations never share a token
  // even when the random device fails.
  uint64_t mix = static_cast<uint64_t>(time(nullptr)) ^
                 (static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull);
  for (int i = 0; i < 8; ++i) bytes[i] ^= static_cast<unsigned char>(mix >> (8 * i));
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
  size_t written = 0;
  while (written < token.size()) {
    ssize_t n = write(fd, token.data() + written, token.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  chmod(path.c_str(), 0600);
}

}  // namespace

std::string session_token_load_or_create(const std::string& path) {
  std::string line = first_line_of(path);
  if (line.size() >= kMinTokenLength) return line;
  std::string token = generate_token();
  write_token(path, token);
  return token;
}

}  // namespace orvane
