/*
 * Gives the client view of a folder and answers questions about mailbox paths, including which
 * folder serves a given role.
 */
#include "store/records/folder.h"

namespace orvane {

json folder_json(const Folder& f) {
  return json{
      {"id", f.id},
      {"account_id", f.account_id},
      {"path", f.path},
      {"special_use", f.special_use},
      {"uidvalidity", f.uidvalidity},
      {"unread", f.unread},
      {"total", f.total},
      {"on_server", f.on_server},
  };
}

bool path_within(const std::string& path, const std::string& parent) {
  if (path.compare(0, parent.size(), parent) != 0) return false;
  if (path.size() == parent.size()) return true;
  // The character after the prefix decides: "Work/A" lies within "Work", "Workshop" does not.
  char sep = path[parent.size()];
  return sep == '.' || sep == '/';
}

std::string last_path_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_by_role_or_name(const std::vector<Folder>& folders, const std::string& role,
                                   std::initializer_list<std::string_view> names) {
  if (!role.empty()) {
    for (const Folder& f : folders) {
      // This is a substring test, so role "Sent" matches "\Sent".
      if (f.special_use.find(role) != std::string::npos) return f.path;
    }
  }
  // Names are tried only after no folder had the role; folder order, not the order of names, picks
  // the winner.
  for (const Folder& f : folders) {
    const std::string leaf = last_path_component(f.path);
    for (std::string_view name : names) {
      if (leaf == name) return f.path;
    }
  }
  return "";
}

}  // namespace orvane
