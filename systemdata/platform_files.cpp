#include "systemdata/platform_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace orvane::systemdata {

namespace fs = std::filesystem;

fs::path platformDataDir() {
  if (const char* dir = std::getenv("ORVANE_SYSTEMDATA_DIR"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".orvane" / "systemdata";
}

void platformEnsureDataDir() {
  fs::path dir = platformDataDir();
  std::error_code ec;
  if (fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (!ec) ::chmod(dir.c_str(), 0700);
}

static const char* kLockFile = "store.lock";

DataDirLock::DataDirLock() {
  platformEnsureDataDir();
  std::string path = (platformDataDir() / kLockFile).string();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    error_ = "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

// Closing the descriptor releases the lock.
DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The whole content of an open file, read in large pieces.
static bool readAll(int fd, std::string& text) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<Json> platformReadFile(const std::string& name, std::string& error) {
  fs::path path = platformDataDir() / name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Json::object();
  if (fd < 0) {
    error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  bool read = readAll(fd, text);
  int saved = errno;
  ::close(fd);
  if (!read) {
    error = "cannot read " + path.string() + ": " + std::strerror(saved);
    return std::nullopt;
  }
  std::string why;
  std::optional<Json> value = jsonParseObject(text, why);
  if (!value) error = path.string() + " is " + why;
  return value;
}

static bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool platformWriteFile(const std::string& name, const Json& value, std::string& error) {
  platformEnsureDataDir();
  fs::path path = platformDataDir() / name;
  std::string temp = (platformDataDir() / ("." + name + ".XXXXXX")).string();
  std::string bytes;
  try {
    bytes = value.dump(2) + "\n";
  } catch (const std::exception& e) {
    error = std::string("cannot encode ") + name + ": " + e.what();
    return false;
  }
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  if (ok) saved = errno;
  ::unlink(temp.c_str());
  error = "cannot write " + path.string() + ": " + std::strerror(saved);
  return false;
}

static const uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |  // the store files
    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;                   // the directory itself

void platformWatchStores(std::function<void()> calendarChanged,
                         std::function<void()> contactsChanged) {
  platformEnsureDataDir();
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return;
  int watch = ::inotify_add_watch(fd, platformDataDir().c_str(), kWatchMask);
  if (watch < 0) {
    ::close(fd);
    return;
  }
  std::thread([fd, watch, calendarChanged, contactsChanged]() mutable {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bool directoryGone = false;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        std::string name = event->len ? event->name : "";
        if (event->wd == watch && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)))
          directoryGone = true;
        if (name == "calendar.json") calendarChanged();
        if (name == "contacts.json") contactsChanged();
        p += sizeof(inotify_event) + event->len;
      }
      if (!directoryGone) continue;
      // Both stores went with the directory. Watch the one that takes its
      // place, then announce, so that nothing written in between is missed.
      ::inotify_rm_watch(fd, watch);
      platformEnsureDataDir();
      watch = ::inotify_add_watch(fd, platformDataDir().c_str(), kWatchMask);
      calendarChanged();
      contactsChanged();
      if (watch < 0) return;
    }
  }).detach();
}

}  // namespace orvane::systemdata
