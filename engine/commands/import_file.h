#pragma once
// Attachment bytes an import takes from a file on the local disk, named by
// the client. Only a regular file is read, never more than its size said,
// and never one of the engine's own files: a FIFO or a device must not
// block the request or fill memory, and an import must not copy the vault
// or the database into an attachment a client can read back.

#include <string>
#include <vector>

namespace orvane {

enum class ImportFileRead {
  read,        // bytes holds the whole file
  oversize,    // over the attachment limit; nothing was read
  unreadable,  // missing, not a regular file, private, or changed while read
};

// Reads the file at path into bytes. private_paths are files and
// directories no read may come from (a path inside a listed directory
// counts too), compared after symbolic links are resolved; such a file is
// never even opened.
ImportFileRead read_import_file(const std::string& path,
                                const std::vector<std::string>& private_paths, std::string& bytes);

}  // namespace orvane
