#pragma once
// The two folder rules of the organize tools: where "archive_message" moves
// to, and which destinations count as a trash folder. Moving into the trash
// is a deletion by another name, and agents may never delete.

#include <string>
#include <vector>

#include "store/records/account.h"
#include "store/records/folder.h"

namespace orvane {

// The account's archive folder among its folders (in path order): the first
// whose special use contains "Archive", else the first whose last component
// is exactly "Archive" or "Archives"; empty when there is none. Only "/"
// separates components here.
std::string archive_folder(const std::vector<Folder>& folders);

// True when dest is the account's trash folder, ends in a trash-like name
// (any ASCII case), or is a folder whose special use contains "Trash".
// account is null when the account no longer exists.
bool is_trash_destination(const std::string& dest, const Account* account,
                          const std::vector<Folder>& folders);

}  // namespace orvane
