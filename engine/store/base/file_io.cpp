/*
 * POSIX helpers for code that writes private files. A writer replacing a file can hold
 * lock_exclusive, clear old leftovers with remove_temp_leftovers, fill its temporary file with
 * write_all and, after the rename, call sync_parent_dir.
 */
#include "store/base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace orvane {

bool write_all(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool make_private_dirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // mkdir makes only the last part of a path, so the ancestors come first; the recursion ends at a
  // directory that exists, a name without a slash or the root.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_private_dirs(dir.substr(0, slash))) {
    return false;
  }
  return ::mkdir(dir.c_str(), 0700) == 0 || (errno == EEXIST && is_directory(dir));
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_parent_dir(const std::string& path) {
  std::string dir = parent_dir(path);
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void remove_temp_leftovers(const std::string& path) {
  const std::string dir = parent_dir(path);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string temp = path.substr(path.rfind('/') + 1) + ".tmp";
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  bool removed = false;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    // For "vault" this takes "vault.tmp" and "vault.tmp-812" but not "vault.tmp-"; what follows
    // the "-" is not checked to be a number.
    if (name != temp && !(name.starts_with(temp + "-") && name.size() > temp.size() + 1)) continue;
    // unlink takes a link itself, never what it points to, and fails on a
    // directory, which is no file of a writer's.
    removed = ::unlinkat(::dirfd(listing), entry->d_name, 0) == 0 || removed;
  }
  ::closedir(listing);
  // One flush after the loop covers all the removals.
  if (removed) sync_parent_dir(path);
}

}  // namespace orvane
