#include "systemdata/platform_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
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

// The signal that interrupts a bounded wait for the lock: sent to the
// waiting thread alone, by a timer, with a handler that does nothing and
// does not restart the wait.
static const int kLockWaitSignal = SIGRTMIN + 1;
static void lockWaitInterrupted(int) {}

// A timer that sends kLockWaitSignal to the calling thread every `period`
// until it is destroyed, so that a blocked flock returns with EINTR however
// late it was entered.
class ThreadAlarm {
 public:
  explicit ThreadAlarm(std::chrono::milliseconds period) {
    static std::once_flag installed;
    std::call_once(installed, [] {
      struct sigaction action {};
      action.sa_handler = lockWaitInterrupted;
      ::sigemptyset(&action.sa_mask);
      ::sigaction(kLockWaitSignal, &action, nullptr);
    });
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kLockWaitSignal;
    event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which glibc does not name
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    armed_ = true;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
    itimerspec every{};
    every.it_value = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    every.it_interval = every.it_value;
    ::timer_settime(timer_, 0, &every, nullptr);
  }
  ~ThreadAlarm() {
    if (armed_) ::timer_delete(timer_);
  }
  bool armed() const { return armed_; }

 private:
  timer_t timer_{};
  bool armed_ = false;
};

DataDirLock::DataDirLock(std::chrono::milliseconds patience) {
  platformEnsureDataDir();
  std::string path = (platformDataDir() / kLockFile).string();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  int failure = errno;
  bool bounded = patience != std::chrono::milliseconds::max();
  auto deadline = std::chrono::steady_clock::now() + (bounded ? patience : std::chrono::milliseconds(0));
  // A bounded wait is woken every 50 ms to look at the clock.
  std::optional<ThreadAlarm> alarm;
  if (bounded) alarm.emplace(std::chrono::milliseconds(50));
  while (failure == EWOULDBLOCK || failure == EINTR) {
    if (bounded && (!alarm->armed() || std::chrono::steady_clock::now() >= deadline)) {
      timedOut_ = true;
      break;
    }
    if (::flock(fd_, LOCK_EX) == 0) return;
    failure = errno;
  }
  error_ = timedOut_ ? kStoreLockedError : "cannot lock " + path + ": " + std::strerror(failure);
  ::close(fd_);
  fd_ = -1;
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
  version.changedNs = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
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

std::string platformFileError(const std::string& name, const std::string& what) {
  return (platformDataDir() / name).string() + " is " + what;
}

std::optional<Json> platformReadFile(const std::string& name, std::string& error) {
  std::string text;
  FileVersion version;
  if (platformReadText(name, std::nullopt, text, version, error) == FileRead::failed)
    return std::nullopt;
  if (!version.exists) return Json::object();
  std::string why;
  std::optional<Json> value = jsonParseObject(text, why);
  if (!value) error = platformFileError(name, why);
  return value;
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
  // The file is closed for writing before it takes the store's name: a
  // close after the rename would announce the store changed a second time.
  // A descriptor that only reads keeps the file for its version.
  int reader = ok ? ::open(temp.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  ok = reader >= 0;
  int saved = errno;
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) {
    // The version now in place, taken from the file renamed, which no other
    // program can swap underneath: the rename sets its change time.
    struct stat info {};
    bool known = ::fstat(reader, &info) == 0;
    ::close(reader);
    if (written) *written = known ? versionOf(info) : FileVersion();
    return true;
  }
  if (ok) saved = errno;
  if (reader >= 0) ::close(reader);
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
  std::thread([] {
    DataDirLock lock(std::chrono::milliseconds::max());
    if (!lock.held()) return;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(platformDataDir(), ec)) {
      std::string file = entry.path().filename().string();
      for (const char* name : {kCalendarFile, kSettingsFile})
        if (isTemporaryOf(file, name) && entry.is_regular_file(ec)) ::unlink(entry.path().c_str());
    }
  }).detach();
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
