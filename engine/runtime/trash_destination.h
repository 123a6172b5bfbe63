#pragma once
// Which destinations of a move count as a trash folder. Moving into the
// trash is a deletion by another name, and agents may never delete: their
// moves are tested when asked for, against the folders the store knows,
// and again when the queue carries them out, against the server's list.

#include <string>
#include <vector>

#include "store/records/account.h"
#include "store/records/folder.h"

namespace orvane {

// The refusal of an agent's move into the trash, when it is asked for and
// when the queue finds the destination is one.
inline constexpr char kTrashMoveRefusal[] =
    "moving a message into the trash is a delete operation and is never permitted for agents";

// The folder a server takes name for, written so that every name of one
// folder gives the same text: modified UTF-7 decoded, "/" and "." both read
// as the delimiter (a run of them, or one at either end, counts as none
// more), ASCII letters in lower case. Servers take the INBOX prefix in any
// case and some take every name so; a name that merely looks like another
// folder's compares equal, which costs an agent nothing it may do.
std::string folder_identity(const std::string& name);

// True when dest is, as the server takes it (folder_identity), the
// account's trash folder or a folder whose special use contains "Trash",
// or ends in a trash-like name. account is null when the account no
// longer exists.
bool is_trash_destination(const std::string& dest, const Account* account,
                          const std::vector<Folder>& folders);

}  // namespace orvane
