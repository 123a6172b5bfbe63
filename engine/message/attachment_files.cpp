/*
 * Stores attachment contents as files in three steps: add writes temporaries, flush brings them to
 * the disk, and place renames them to their final paths. StagedAttachments owns the temporaries in
 * files_ and unlinks those left over when it is destroyed. The order matters: flushing before
 * renaming means that no final name is given to bytes not yet flushed. The landing functions run
 * these steps for one message or a batch, and the reading functions check a stored file against
 * its row before using it.
 */
#include "message/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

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
  // O_NONBLOCK keeps the open from hanging should a FIFO have taken the path since the stat.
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
    // The length test comes first, so a file that grew after the stat cannot make memcmp read past
    // content.
    same = got <= content.size() - at && std::memcmp(chunk.data(), content.data() + at, got) == 0;
    at += got;
  }
  ::close(fd);
  return same;
}

// Writes content to a new temporary file in dir, named uniquely for this
// call so two landings of the same message never write into one file; on
// failure it is removed and "" returned.
std::string write_temporary(const std::string& dir, const std::string& content) {
  if (!make_private_dirs(dir)) return "";
  std::string tmp = dir + "/.landing-XXXXXX.tmp";
  // The 4 is the length of ".tmp", which mkostemps leaves alone while it replaces the X's before
  // it.
  int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);  // created 0600
  if (fd < 0) return "";
  bool written = write_all(fd, content);
  // close stands first in the condition so that the descriptor is closed even after a failed
  // write; its own error counts as a failure too.
  written = ::close(fd) == 0 && written;
  if (!written) {
    ::unlink(tmp.c_str());
    return "";
  }
  return tmp;
}

// Swapping with an empty string gives the buffer back at once, whereas clear() may keep the
// capacity.
void drop(std::string& bytes) { std::string().swap(bytes); }

// Brings every staged file to the disk, on a few threads at once: the file
// system then commits the flushes together instead of waiting for the disk
// once per file.
constexpr size_t kFlushThreads = 8;

}  // namespace

StagedAttachments::StagedAttachments() : root_(attachments_root()) {}

StagedAttachments::~StagedAttachments() { discard(); }

// The exchange leaves other without files, so its destructor cannot unlink temporaries that now
// belong here.
StagedAttachments::StagedAttachments(StagedAttachments&& other) noexcept
    : root_(std::move(other.root_)), files_(std::exchange(other.files_, {})) {}

StagedAttachments& StagedAttachments::operator=(StagedAttachments&& other) noexcept {
  if (this != &other) {
    discard();
    root_ = std::move(other.root_);
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

void StagedAttachments::discard() {
  for (const File& f : files_) ::unlink(f.tmp.c_str());
  files_.clear();
}

// Returns only the number of attachments found already in place; staged ones are counted by place.
// Content is released in every branch, even when no temporary could be written, so it cannot be
// staged a second time. The index i is stored with each file and also goes into the final path, so
// the vector must keep its order until place has run.
int StagedAttachments::add(size_t key, const std::string& account_id,
                           const std::string& message_id,
                           std::vector<AttachmentMeta>& attachments) {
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
    // Without an id there is no final path to compare with, so the content is staged in any case.
    if (!message_id.empty()) {
      std::string path = attachment_target_path(root_, account_id, message_id, i, a.filename);
      if (holds_same_bytes(path, a.content)) {
        a.local_path = std::move(path);
        a.oversize = false;
        ++count;
        drop(a.content);
        continue;
      }
    }
    // Beside the account's message directories, so the rename into place
    // stays within one file system whatever the message's id turns out to be.
    std::string tmp = write_temporary(root_ + "/" + sanitize_path_segment(account_id), a.content);
    if (!tmp.empty()) files_.push_back({key, i, std::move(tmp)});
    drop(a.content);
  }
  return count;
}

// One failure discards all staged files, those of other keys included; a later place then finds
// nothing and returns 0. The flag is atomic because several threads may clear it.
bool StagedAttachments::flush() {
  std::atomic<bool> durable{true};
  run_spread(files_.size(), kFlushThreads, [&](size_t i) {
    int fd = ::open(files_[i].tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) durable = false;
    if (fd >= 0) ::close(fd);
  });
  if (!durable) discard();
  return durable;
}

// Relies on files of one key being adjacent, as they are when each key is added in one go. With
// keys 0, 0, 2, key 2 takes the last file alone, and key 1 gives an empty range and 0. A file that
// cannot be renamed is unlinked and its attachment's local_path is not set.
int StagedAttachments::place(size_t key, const std::string& account_id,
                             const std::string& message_id,
                             std::vector<AttachmentMeta>& attachments) {
  auto first =
      std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.key == key; });
  auto last = std::find_if(first, files_.end(), [&](const File& f) { return f.key != key; });
  int count = 0;
  for (auto f = first; f != last; ++f) {
    AttachmentMeta& a = attachments.at(f->attachment);
    std::string path =
        attachment_target_path(root_, account_id, message_id, f->attachment, a.filename);
    if (make_private_dirs(parent_dir(path)) && ::rename(f->tmp.c_str(), path.c_str()) == 0) {
      a.local_path = std::move(path);
      a.oversize = false;
      ++count;
    } else {
      ::unlink(f->tmp.c_str());
    }
  }
  files_.erase(first, last);
  return count;
}

int land_attachments(const std::string& account_id, const std::string& message_id,
                     std::vector<AttachmentMeta>& attachments) {
  StagedAttachments staged;
  int count = staged.add(0, account_id, message_id, attachments);
  // Attachments that add found in place still count when the flush fails.
  if (!staged.flush()) return count;
  return count + staged.place(0, account_id, message_id, attachments);
}

// The path check runs before stat, so a path it rejects is never looked up on the disk.
bool landed_file_present(const AttachmentRow& row, const std::string& account_id) {
  struct stat st;
  return attachment_path_within(attachments_root(), account_id, row.local_path) &&
         ::stat(row.local_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == row.size_bytes;
}

bool read_landed_attachment(const AttachmentRow& row, const std::string& account_id,
                            std::string& bytes) {
  if (!landed_file_present(row, account_id)) return false;
  int fd = ::open(row.local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // The cast cannot meet a negative size: the row's size has just matched the one stat reported.
  bytes.assign(static_cast<size_t>(row.size_bytes), '\0');
  size_t at = 0;
  bool read_all = true;
  while (at < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // End of file here means the file shrank since the check; the partial bytes are cleared below
    // instead of being returned.
    if (n <= 0) {
      read_all = false;
      break;
    }
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!read_all) bytes.clear();
  return read_all;
}

// The message's index serves as key, so messages must not be reordered between the two loops. A
// single flush covers the whole batch.
int land_batch_attachments(std::vector<Message>& messages) {
  StagedAttachments staged;
  int count = 0;
  for (size_t i = 0; i < messages.size(); ++i)
    count += staged.add(i, messages[i].account_id, messages[i].id, messages[i].attachments);
  if (!staged.flush()) return count;
  for (size_t i = 0; i < messages.size(); ++i)
    count += staged.place(i, messages[i].account_id, messages[i].id, messages[i].attachments);
  return count;
}

}  // namespace orvane
