#include "message/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/attachment_paths.h"
#include "store/base/file_io.h"
#include "store/base/run_spread.h"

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

// One file written under its temporary name, waiting to be renamed.
struct Staged {
  AttachmentMeta* attachment;
  std::string tmp;
  std::string path;
};

// Writes content to a temporary file beside path. The temporary name is
// unique to this call, so two landings of the same message never write
// into one file; on failure it is removed and false returned.
bool write_temporary(const std::string& path, const std::string& content, Staged& out) {
  if (!make_private_dirs(path.substr(0, path.find_last_of('/')))) return false;
  std::string tmp = path + ".XXXXXX.tmp";
  int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);  // created 0600
  if (fd < 0) return false;
  bool written = write_all(fd, content);
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(tmp.c_str());
    return false;
  }
  out.tmp = std::move(tmp);
  out.path = path;
  return true;
}

// Brings every staged file to the disk, on a few threads at once: the file
// system then commits the flushes together instead of waiting for the disk
// once per file. False when any of them failed.
constexpr size_t kFlushThreads = 8;

bool flush_all(const std::vector<Staged>& staged) {
  std::atomic<bool> durable{true};
  run_spread(staged.size(), kFlushThreads, [&](size_t i) {
    int fd = ::open(staged[i].tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) durable = false;
    if (fd >= 0) ::close(fd);
  });
  return durable;
}

// Renames each staged file into place once all have reached the disk, so a
// crash leaves the old file or the whole new one, never a short one.
int publish(std::vector<Staged>& staged) {
  const bool durable = flush_all(staged);
  int count = 0;
  for (Staged& s : staged) {
    if (durable && ::rename(s.tmp.c_str(), s.path.c_str()) == 0) {
      s.attachment->local_path = s.path;
      s.attachment->oversize = false;
      ++count;
    } else {
      ::unlink(s.tmp.c_str());
    }
  }
  return count;
}

void drop(std::string& bytes) { std::string().swap(bytes); }

// Lands what needs no write at once (oversize parts, identical files in
// place) and stages the rest; returns how many have their file already.
int stage(const std::string& root, const std::string& account_id, const std::string& message_id,
          std::vector<AttachmentMeta>& attachments, std::vector<Staged>& staged) {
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
    Staged s{&a, "", ""};
    if (holds_same_bytes(path, a.content)) {
      a.local_path = path;
      a.oversize = false;
      ++count;
    } else if (write_temporary(path, a.content, s)) {
      staged.push_back(std::move(s));
    }
    drop(a.content);
  }
  return count;
}

}  // namespace

int land_attachments(const std::string& account_id, const std::string& message_id,
                     std::vector<AttachmentMeta>& attachments) {
  std::vector<Staged> staged;
  int count = stage(attachments_root(), account_id, message_id, attachments, staged);
  return count + publish(staged);
}

int land_batch_attachments(std::vector<Message>& messages) {
  const std::string root = attachments_root();
  std::vector<Staged> staged;
  int count = 0;
  for (Message& m : messages) count += stage(root, m.account_id, m.id, m.attachments, staged);
  return count + publish(staged);
}

}  // namespace orvane
