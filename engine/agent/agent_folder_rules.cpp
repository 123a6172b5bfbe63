#include "agent/agent_folder_rules.h"

#include "store/text.h"

namespace orvane {

std::string last_path_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string archive_folder(const std::vector<Folder>& folders) {
  for (const Folder& f : folders) {
    if (f.special_use.find("Archive") != std::string::npos) return f.path;
  }
  for (const Folder& f : folders) {
    std::string name = last_path_component(f.path);
    if (name == "Archive" || name == "Archives") return f.path;
  }
  return "";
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
