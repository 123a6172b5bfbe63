#include "runtime/session_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "store/base/file_io.h"

namespace orvane {

namespace {

constexpr size_t kTokenBytes = 32;

// The first line of the open file (up to its first LF, without it); false
// when a read fails.
bool read_first_line(int fd, std::string& line) {
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    line.append(buf, static_cast<size_t>(n));
    if (size_t lf = line.find('\n'); lf != std::string::npos) {
      line.resize(lf);
      return true;
    }
  }
}

// What the token file at path holds for this process: its first line in out, or
// nothing (a file that is not there or cannot be opened: out empty); false
// with err for a file no token may come from or go to. A token file may sit beside a socket in a
// directory others can write, where another user can plant one: it is
// opened through no link, and must be a regular file of this user's.
bool read_token_file(const std::string& path, std::string& out, std::string& err) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // One that cannot be read (or is not there) is replaced as one without
    // a token is.
    if (errno != ELOOP) return true;
    err = "the session token file " + path + " is a symbolic link; remove it or name another file";
    return false;
  }
  struct stat st;
  bool usable = fstat(fd, &st) == 0;
  if (!usable) {
    err = "cannot read the session token file " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    usable = false;
    err = "the session token file " + path + " is no regular file; remove it or name another file";
  } else if (st.st_uid != geteuid()) {
    usable = false;
    err = "the session token file " + path + " belongs to another user; remove it or name another file";
  } else if (!read_first_line(fd, out)) {
    usable = false;
    err = "cannot read the session token file " + path + ": " + std::strerror(errno);
  } else if ((st.st_mode & 077) != 0) {
    // Whoever can read the token can speak for the user.
    fchmod(fd, 0600);
  }
  close(fd);
  return usable;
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

// The token written to a file made anew at path, owner-only, with no link
// followed: one there before (of this user's, read_token_file saw to that)
// is removed first, and a file that appears meanwhile is refused.
bool write_token(const std::string& path, const std::string& token, std::string& err) {
  // Where the directory takes no change, the token lives for this run.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return true;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno != EEXIST && errno != ELOOP) return true;
    err = "the session token file " + path + " was made by someone else while it was written; refusing to use it";
    return false;
  }
  fchmod(fd, 0600);
  write_all(fd, token);
  close(fd);
  return true;
}

}  // namespace

std::string session_token_load_or_create(const std::string& path, std::string& err) {
  std::string line;
  if (!read_token_file(path, line, err)) return "";
  if (line.size() >= kMinSessionTokenLength) return line;
  std::string token = generate_token();
  if (token.empty()) {
    err = "cannot create a session token in " + path;
    return "";
  }
  if (!write_token(path, token, err)) return "";
  return token;
}

}  // namespace orvane
