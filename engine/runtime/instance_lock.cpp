#include "runtime/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane {

int instance_lock_take(const std::string& db_path, bool& held_elsewhere, std::string& err) {
  held_elsewhere = false;
  // Read-only is enough for the lock, and leaves a database the user made
  // read-only for SQLite to refuse in its own words.
  int fd = open(db_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = db_path + ": " + std::strerror(errno);
    return -1;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  held_elsewhere = errno == EWOULDBLOCK;
  err = db_path + ": " + std::strerror(errno);
  close(fd);
  return -1;
}

}  // namespace orvane
