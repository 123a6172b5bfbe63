#include "agent/agent_folder_rules.h"

#include "store/base/text.h"

namespace orvane {

std::string archive_folder(const std::vector<Folder>& folders) {
  return folder_by_role_or_name(folders, "Archive", {"Archive", "Archives"});
}

bool is_trash_destination(const std::string& dest, const Account* account,
                          const std::vector<Folder>& folders) {
  if (account != nullptr && dest == account->trash_folder) return true;
  // Servers name the trash in many ways and cases; a name that merely looks
  // like one is refused too, which costs an agent nothing it may do.
  std::string name = ascii_lower(last_path_component(dest));
  for (const char* trash : {"trash", "deleted items", "deleted", "deleted messages", "inbox.trash"}) {
    if (name == trash) return true;
  }
  for (const Folder& f : folders) {
    if (f.path == dest && f.special_use.find("Trash") != std::string::npos) return true;
  }
  return false;
}

}  // namespace orvane
