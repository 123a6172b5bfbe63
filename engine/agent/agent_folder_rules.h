#pragma once
// Where the organize tool "archive_message" moves to. Which destinations
// count as a trash folder is runtime/trash_destination.h.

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

}  // namespace orvane
