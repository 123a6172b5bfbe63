#include "runtime/store_health_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace orvane {

namespace {

constexpr const char* kMagic = "orvane-health-1";

std::string record_path(const std::string& db_path) { return db_path + ".health"; }

// What identifies the database file's contents without reading them: a
// change through any means moves the change time, whatever it does to the
// modification time. Empty when the file cannot be examined, or when a WAL
// beside it holds writes not yet in the file.
std::string file_identity(const std::string& db_path) {
  struct stat wal;
  if (stat((db_path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) return "";
  struct stat st;
  if (stat(db_path.c_str(), &st) != 0) return "";
  std::ostringstream out;
  out << st.st_dev << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << ' '
      << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << ' ' << st.st_ctim.tv_nsec;
  return out.str();
}

}  // namespace

void health_record_save(const std::string& db_path, bool healthy) {
  const std::string path = record_path(db_path);
  unlink(path.c_str());
  const std::string identity = file_identity(db_path);
  if (identity.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line =
      std::string(kMagic) + ' ' + (healthy ? "ok" : "damaged") + ' ' + identity + '\n';
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  if (!written) unlink(path.c_str());
}

std::optional<bool> health_record_take(const std::string& db_path) {
  const std::string path = record_path(db_path);
  std::string line;
  {
    std::ifstream in(path);
    std::getline(in, line);
  }
  unlink(path.c_str());
  std::istringstream fields(line);
  std::string magic, verdict, identity;
  fields >> magic >> verdict;
  std::getline(fields >> std::ws, identity);
  if (magic != kMagic || (verdict != "ok" && verdict != "damaged")) return std::nullopt;
  const std::string now = file_identity(db_path);
  if (now.empty() || now != identity) return std::nullopt;
  return verdict == "ok";
}

}  // namespace orvane
