#include "systemdata/platform_files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

std::mutex& platformFileLock() {
  static std::mutex lock;
  return lock;
}

std::optional<Json> platformReadFile(const std::string& name, std::string& error) {
  fs::path path = platformDataDir() / name;
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path.string();
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  Json value = Json::parse(text.str(), nullptr, false);
  if (!value.is_object()) {
    error = path.string() + " is not a JSON object";
    return std::nullopt;
  }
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

std::string jsonText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool jsonFlag(const Json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<double> jsonNumber(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<long long> jsonInteger(const Json& object, const char* key, long long lo,
                                     long long hi) {
  std::optional<double> n = jsonNumber(object, key);
  if (!n) return std::nullopt;
  double whole = std::trunc(*n);
  if (!(whole >= static_cast<double>(lo) && whole <= static_cast<double>(hi))) return std::nullopt;
  return static_cast<long long>(whole);
}

void platformWatchStores(std::function<void()> calendarChanged,
                         std::function<void()> contactsChanged) {
  platformEnsureDataDir();
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return;
  if (::inotify_add_watch(fd, platformDataDir().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    ::close(fd);
    return;
  }
  std::thread([fd, calendarChanged, contactsChanged] {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        std::string name = event->len ? event->name : "";
        if (name == "calendar.json") calendarChanged();
        if (name == "contacts.json") contactsChanged();
        p += sizeof(inotify_event) + event->len;
      }
    }
  }).detach();
}

}  // namespace orvane::systemdata
