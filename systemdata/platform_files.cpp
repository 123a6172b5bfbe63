#include "systemdata/platform_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace orvane::systemdata {

namespace fs = std::filesystem;

fs::path platformDataDir() {
  if (const char* dir = std::getenv("ORVANE_SYSTEMDATA_DIR"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".orvane" / "systemdata";
}

bool platformCreatePrivateDirectories(const fs::path& dir) {
  std::vector<fs::path> missing;  // innermost first
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat info {};
    if (::lstat(p.c_str(), &info) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile: theirs
      return false;
    }
    // The mode given to mkdir is cut by the umask; 0700 is what is meant.
    ::chmod(it->c_str(), 0700);
  }
  return true;
}

void platformEnsureDataDir() { platformCreatePrivateDirectories(platformDataDir()); }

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

static FileVersion versionOf(const struct stat& info) {
  FileVersion version;
  version.exists = true;
  version.device = info.st_dev;
  version.inode = info.st_ino;
  version.size = info.st_size;
  version.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return version;
}

FileRead platformReadText(const std::string& name, const std::optional<FileVersion>& known,
                          std::string& text, FileVersion& version, std::string& error) {
  fs::path path = platformDataDir() / name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    version = FileVersion();
    if (known && *known == version) return FileRead::unchanged;
    text.clear();
    return FileRead::read;
  }
  if (fd < 0) {
    error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return FileRead::failed;
  }
  // The version of the file opened, which a rename cannot swap underneath.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = "cannot read " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    return FileRead::failed;
  }
  version = versionOf(info);
  if (known && *known == version) {
    ::close(fd);
    return FileRead::unchanged;
  }
  text.clear();
  bool read = readAll(fd, text);
  int saved = errno;
  ::close(fd);
  if (!read) {
    error = "cannot read " + path.string() + ": " + std::strerror(saved);
    return FileRead::failed;
  }
  return FileRead::read;
}

std::optional<Json> platformParseFile(const std::string& name, std::string_view text,
                                      std::string& error) {
  std::string why;
  std::optional<Json> value = jsonParseObject(text, why);
  if (!value) error = (platformDataDir() / name).string() + " is " + why;
  return value;
}

std::optional<Json> platformReadFile(const std::string& name, std::string& error) {
  std::string text;
  FileVersion version;
  if (platformReadText(name, std::nullopt, text, version, error) == FileRead::failed)
    return std::nullopt;
  if (!version.exists) return Json::object();
  return platformParseFile(name, text, error);
}

static bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The temporary file of a write of `name` is "." + name + "." and the six
// letters or digits that mkstemp puts in place of the template's XXXXXX.
static std::string temporaryTemplate(const std::string& name) {
  return (platformDataDir() / ("." + name + ".XXXXXX")).string();
}

static bool isTemporaryOf(const std::string& file, const std::string& name) {
  size_t random = 1 + name.size() + 1;
  if (file.size() != random + 6 || file[0] != '.' || file.compare(1, name.size(), name) != 0 ||
      file[random - 1] != '.')
    return false;
  for (size_t i = random; i < file.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(file[i]))) return false;
  return true;
}

bool platformWriteFile(const std::string& name, const std::vector<std::string_view>& pieces,
                       FileVersion* written, std::string& error) {
  platformEnsureDataDir();
  fs::path path = platformDataDir() / name;
  std::string temp = temporaryTemplate(name);
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t i = 0; ok && i < pieces.size(); ++i) ok = writeAll(fd, pieces[i]);
  ok = ok && ::fsync(fd) == 0;
  // The version that the rename puts in place: a rename keeps the inode, the
  // size and the modification time.
  struct stat info {};
  ok = ok && ::fstat(fd, &info) == 0;
  int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) {
    if (written) *written = versionOf(info);
    return true;
  }
  if (ok) saved = errno;
  ::unlink(temp.c_str());
  error = "cannot write " + path.string() + ": " + std::strerror(saved);
  return false;
}

bool platformWriteFile(const std::string& name, const Json& value, std::string& error) {
  std::string bytes;
  try {
    bytes = value.dump(2) + "\n";
  } catch (const std::exception& e) {
    error = std::string("cannot encode ") + name + ": " + e.what();
    return false;
  }
  return platformWriteFile(name, {bytes}, nullptr, error);
}

void platformRemoveStaleTemporaries() {
  DataDirLock lock;
  if (!lock.held()) return;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(platformDataDir(), ec)) {
    std::string file = entry.path().filename().string();
    for (const char* name : {kCalendarFile, kSettingsFile})
      if (isTemporaryOf(file, name) && entry.is_regular_file(ec)) ::unlink(entry.path().c_str());
  }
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
        if (name == kCalendarFile) calendarChanged();
        if (name == kContactsFile) contactsChanged();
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
