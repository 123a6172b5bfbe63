#include "systemdata/line_transport.h"

#include "systemdata/line_protocol.h"
#include "systemdata/platform_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace orvane::systemdata {

// The path field of the socket address holds 104 bytes with the final NUL on
// the systems the client was built for; longer paths are refused everywhere.
static constexpr size_t kMaxSocketPath = 103;
// A line buffer grown past this by a long line gives its memory back once
// the line is done.
static constexpr size_t kKeptLineBuffer = 1 << 20;

std::optional<std::string> socketPathFromArgs(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") != 0) continue;
    if (i + 1 < argc) return std::string(argv[i + 1]);
    return std::nullopt;
  }
  return std::nullopt;
}

void finish(int status) { std::_Exit(status); }

// Reads lines until the input ends, handling each in order. A line may arrive
// in pieces; several lines may arrive in one read. Standard input also
// delivers a last line that has no line feed, and drops the carriage return
// of a CR LF ending.
static void serveLines(int fd, bool lastLineWithoutFeed, bool stripCarriageReturn) {
  std::string buffer;
  size_t scanned = 0;  // bytes of the buffer known to hold no line feed
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (lastLineWithoutFeed) handleLine(buffer);
      finish(0);
    }
    buffer.append(chunk, static_cast<size_t>(n));
    // Only the new bytes are searched: a long line arriving in many reads
    // costs one pass, not one pass per read.
    size_t start = 0;
    for (size_t end; (end = buffer.find('\n', scanned)) != std::string::npos;) {
      std::string_view line(buffer.data() + start, end - start);
      if (stripCarriageReturn && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      handleLine(line);
      start = scanned = end + 1;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.capacity() > kKeptLineBuffer && buffer.size() <= kKeptLineBuffer / 2)
      buffer.shrink_to_fit();
  }
}

void startStdinReader() {
  std::thread([] { serveLines(STDIN_FILENO, true, true); }).detach();
}

// Takes the lock beside the socket path for the life of the process; ends
// the process with status 2 when another program holds it. The lock is let
// go by the system when the holder ends, however it ends.
static void lockSocketPath(const std::string& path) {
  std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) finish(2);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "OrvaneSystemData: %s is served by another running OrvaneSystemData\n",
                 path.c_str());
    finish(2);
  }
}

void serveSocket(const std::string& path) {
  // An empty path would bind in Linux's abstract namespace, open to any local
  // process; only socket files are served. A refused path changes nothing.
  if (path.empty() || path.size() > kMaxSocketPath) finish(2);
  // The directories hold a socket that serves the user's calendars and
  // contacts to whoever connects: they are for the owner alone.
  platformCreatePrivateDirectories(std::filesystem::path(path).parent_path());
  // A socket at the path is either one this program serves, whose lock is
  // held, or one left by an earlier run. Only the second is removed; anything
  // else at the path stays, and the bind then fails.
  lockSocketPath(path);
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) finish(2);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // The socket file is made for the owner alone (0600). No other thread
  // creates files while the program starts, so the mask can change briefly.
  mode_t mask = ::umask(0177);
  int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(mask);
  if (bound != 0) finish(2);
  if (::listen(listener, 4) != 0) finish(2);
  std::thread([listener] {
    int client;
    do {
      client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) finish(2);
    {
      std::lock_guard<std::mutex> guard(writeLock);
      outputSink = client;
    }
    serveLines(client, false, false);
  }).detach();
}

}  // namespace orvane::systemdata
