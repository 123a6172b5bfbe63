#include "commands/import_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "message/attachment_files.h"

namespace orvane {

namespace {

namespace fs = std::filesystem;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file found at path is one of the private paths (under any
// of its names, hard links included) or lies below one, after symbolic
// links and ".." are resolved.
bool is_private(const std::string& path, const struct stat& file,
                const std::vector<std::string>& private_paths) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return true;  // unknown: not worth the risk
  for (const std::string& p : private_paths) {
    if (p.empty()) continue;
    struct stat own;
    if (::stat(p.c_str(), &own) == 0 && same_file(own, file)) return true;
    fs::path dir = fs::weakly_canonical(p, ec);
    if (ec) continue;
    auto [dir_end, at] = std::mismatch(dir.begin(), dir.end(), real.begin(), real.end());
    if (dir_end == dir.end()) return true;
  }
  return false;
}

}  // namespace

ImportFileRead read_import_file(const std::string& path,
                                const std::vector<std::string>& private_paths, std::string& bytes) {
  bytes.clear();
  // Everything is decided before the file is opened: opening a FIFO can
  // wait for a writer, and closing any descriptor of the engine's database
  // would drop the process's locks on it.
  struct stat before;
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) ||
      is_private(path, before, private_paths)) {
    return ImportFileRead::unreadable;
  }
  if (static_cast<uint64_t>(before.st_size) > kAttachmentOversizeBytes) {
    return ImportFileRead::oversize;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ImportFileRead::unreadable;
  // The name may have been pointed elsewhere since the checks.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !same_file(st, before) ||
      static_cast<uint64_t>(st.st_size) > kAttachmentOversizeBytes) {
    ::close(fd);
    return ImportFileRead::unreadable;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // One byte more than the file said shows a file that grew meanwhile.
  bytes.resize(size + 1);
  size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
    if (at == bytes.size()) break;
  }
  ::close(fd);
  if (at != size) {
    bytes.clear();
    return ImportFileRead::unreadable;
  }
  bytes.resize(size);
  return ImportFileRead::read;
}

}  // namespace orvane
