/*
 * Finds the archive folder by role first, with two plain names as fallback.
 */
#include "agent/agent_folder_rules.h"

#include "store/base/text.h"

namespace orvane {

std::string archive_folder(const std::vector<Folder>& folders) {
  return folder_by_role_or_name(folders, "Archive", {"Archive", "Archives"});
}

}  // namespace orvane
