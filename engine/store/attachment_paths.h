#pragma once
// Where attachment files live: one file per attachment at
// root/account/message/index-name, every segment made path-safe so no
// client- or server-supplied name can leave its directory.

#include <cstddef>
#include <string>

namespace orvane {

// ORVANE_ATTACHMENTS_DIR when set and not empty, else $HOME (or ".") +
// "/.orvane/attachments".
std::string attachments_root();

// segment with every byte other than ASCII letters, digits, "-" and "."
// replaced by "_"; "attachment" when that leaves "", "." or "..".
std::string sanitize_path_segment(const std::string& segment);

// root/account/message, each part sanitised: the directory of one
// message's attachment files.
std::string attachment_message_dir(const std::string& root, const std::string& account_id,
                                   const std::string& message_id);

// root/account/message/index-filename, each part sanitised. A file name
// longer than 200 bytes is cut to 200, keeping its extension, so that every
// attachment can be written whatever its name's length.
std::string attachment_target_path(const std::string& root, const std::string& account_id,
                                   const std::string& message_id, size_t index,
                                   const std::string& filename);

// Whether path names a file inside the account's directory under root,
// once "." and ".." steps and symbolic links are resolved: a stored path
// that leads anywhere else is not the account's attachment.
bool attachment_path_within(const std::string& root, const std::string& account_id,
                            const std::string& path);

}  // namespace orvane
