#include "runtime/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace orvane {

namespace {

// The database's path with every symbolic link, "." and ".." resolved, so
// that two spellings of one database lock one file; the path as given when
// it cannot be resolved.
std::string real_db_path(const std::string& db_path) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(db_path, ec);
  return ec || real.empty() ? db_path : real.string();
}

}  // namespace

int instance_lock_take(const std::string& db_path, bool& held_elsewhere, std::string& err) {
  held_elsewhere = false;
  std::string path = real_db_path(db_path) + ".lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = path + ": " + std::strerror(errno);
    return -1;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  held_elsewhere = errno == EWOULDBLOCK;
  err = path + ": " + std::strerror(errno);
  close(fd);
  return -1;
}

}  // namespace orvane
