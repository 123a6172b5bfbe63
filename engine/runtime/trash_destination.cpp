/*
 * Decides whether a move's destination is a trash folder. Names are first reduced to one
 * comparable form, which is then tested against the account's own trash folder, a short list of
 * usual names and the special use of the known folders.
 */
#include "runtime/trash_destination.h"

#include "store/base/text.h"
#include "transport/imap_mutf7.h"

namespace orvane {

std::string folder_identity(const std::string& name) {
  const std::string decoded = ascii_lower(imap_mutf7_decode(name));
  std::string out;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t end = decoded.find_first_of("/.", start);
    if (end == std::string::npos) end = decoded.size();
    // Empty pieces are dropped, so "/INBOX..Trash/" and "inbox/trash" both give "inbox/trash".
    if (end > start) {
      if (!out.empty()) out += '/';
      out.append(decoded, start, end - start);
    }
    start = end + 1;
  }
  return out;
}

bool is_trash_destination(const std::string& dest, const Account* account,
                          const std::vector<Folder>& folders) {
  const std::string folder = folder_identity(dest);
  if (account != nullptr && !account->trash_folder.empty() &&
      folder == folder_identity(account->trash_folder))
    return true;
  // Servers name the trash in many ways and cases; a name that merely looks
  // like one is refused too.
  const std::string name = last_path_component(folder);
  // Lower case is enough here, because folder_identity has already lowered the name compared.
  for (const char* trash : {"trash", "deleted items", "deleted", "deleted messages"}) {
    if (name == trash) return true;
  }
  for (const Folder& f : folders) {
    if (f.special_use.find("Trash") != std::string::npos && folder == folder_identity(f.path))
      return true;
  }
  return false;
}

}  // namespace orvane
