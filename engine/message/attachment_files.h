#pragma once
// Attachment bytes on disk: one file per attachment under the attachment
// root, at the path attachment_target_path gives. The database keeps only
// each attachment's row with that path.

#include <cstdint>
#include <string>
#include <vector>

#include "store/records/attachment.h"
#include "store/records/message.h"

namespace orvane {

// An attachment with more bytes than this is never landed (25 MiB).
constexpr uint64_t kAttachmentOversizeBytes = 26214400;

// Writes the bytes of every attachment that has content to its file and sets
// its local_path, or sets oversize for one over the limit; each landed
// content is emptied. An identical file already in place is kept as it is;
// any other goes through a temporary file and a rename, so a file is never
// seen half-written. Attachments without content are left alone but keep
// their index. Returns how many attachments have their file after the call.
// A file that can't be written leaves that attachment with no path; the
// others still land.
int land_attachments(const std::string& account_id, const std::string& message_id,
                     std::vector<AttachmentMeta>& attachments);

// Attachment files written and flushed under temporary names before their
// message is stored, so that a batch's disk writes happen away from the
// store's writer; each is renamed into place once its message has its id.
// Whatever was not placed is removed with the object.
class StagedAttachments {
 public:
  StagedAttachments();
  ~StagedAttachments();
  StagedAttachments(StagedAttachments&& other) noexcept;
  StagedAttachments& operator=(StagedAttachments&& other) noexcept;
  StagedAttachments(const StagedAttachments&) = delete;
  StagedAttachments& operator=(const StagedAttachments&) = delete;

  // Writes the content of each attachment to a temporary file, to be placed
  // later under the same key; oversize ones are marked instead. With the
  // message's id known, an identical file already in place is kept and
  // counted (the return value). Every content is emptied.
  int add(size_t key, const std::string& account_id, const std::string& message_id,
          std::vector<AttachmentMeta>& attachments);

  // Brings every staged file to the disk, together, before any is placed,
  // so a crash leaves an attachment's old file or the whole new one, never
  // a short one. When any flush fails none is kept, and those attachments
  // keep no path.
  bool flush();

  // Renames the files staged under key to their places under message_id and
  // sets their paths; returns how many landed.
  int place(size_t key, const std::string& account_id, const std::string& message_id,
            std::vector<AttachmentMeta>& attachments);

 private:
  struct File {
    size_t key;
    size_t attachment;  // index in its message's list
    std::string tmp;
  };

  void discard();

  std::string root_;
  std::vector<File> files_;  // in the order added
};

// Whether the stored attachment's file is there to be read: a regular file
// inside the account's attachment directory with exactly the stored size.
bool landed_file_present(const AttachmentRow& row, const std::string& account_id);

// The bytes of the stored attachment's file, when landed_file_present holds
// for it and the whole file could be read; else false.
bool read_landed_attachment(const AttachmentRow& row, const std::string& account_id,
                            std::string& bytes);

// land_attachments for every message of a batch, each by its account_id and
// id. The files of all of them are written under temporary names first and
// flushed to the disk together, then renamed into place: the writes of the
// batch share their waits for the disk instead of each file waiting alone,
// and still never a short file after a crash.
int land_batch_attachments(std::vector<Message>& messages);

}  // namespace orvane
