#include "message/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/attachment_paths.h"
#include "store/file_io.h"

namespace orvane {

namespace {

// Whether a regular file at path holds exactly content.
bool holds_same_bytes(const std::string& path, const std::string& content) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != content.size()) {
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string chunk(64 * 1024, '\0');
  size_t at = 0;
  bool same = true;
  while (same) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == content.size();
      break;
    }
    size_t got = static_cast<size_t>(n);
    same = got <= content.size() - at && std::memcmp(chunk.data(), content.data() + at, got) == 0;
    at += got;
  }
  ::close(fd);
  return same;
}

// Writes content to a temporary file beside path and renames it into place.
// The temporary name is unique to this call, so two landings of the same
// message never write into one file; on any failure it is removed. The
// bytes reach the disk before the rename, so a crash leaves the old file or
// the whole new one, never a short one.
bool write_in_place(const std::string& path, const std::string& content) {
  if (!make_private_dirs(path.substr(0, path.find_last_of('/')))) return false;
  std::string tmp = path + ".XXXXXX.tmp";
  int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);  // created 0600
  if (fd < 0) return false;
  bool written = write_all(fd, content) && ::fdatasync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (written && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

void drop(std::string& bytes) { std::string().swap(bytes); }

}  // namespace

int land_attachments(const std::string& account_id, const std::string& message_id,
                     std::vector<AttachmentMeta>& attachments) {
  const std::string root = attachments_root();
  int count = 0;
  for (size_t i = 0; i < attachments.size(); ++i) {
    AttachmentMeta& a = attachments[i];
    if (!a.has_content) continue;
    if (a.content.size() > kAttachmentOversizeBytes) {
      a.oversize = true;
      a.local_path.clear();
      drop(a.content);
      continue;
    }
    std::string path = attachment_target_path(root, account_id, message_id, i, a.filename);
    if (holds_same_bytes(path, a.content) || write_in_place(path, a.content)) {
      a.local_path = path;
      a.oversize = false;
      ++count;
    }
    drop(a.content);
  }
  return count;
}

}  // namespace orvane
