#pragma once
// The account's stored folder that a folder name means: the client and the
// account name folders by role ("Sent", "Trash", a localised name) while the
// server's folder may be called otherwise.

#include <string>

#include "store/records/account.h"
#include "store/store.h"

namespace orvane {

// name itself when a stored folder of the account has exactly that path;
// else, when the name gives a role, the first stored folder with that role,
// or the provider's default name for it when that is stored; else name.
// "" stays "".
std::string resolve_server_folder(Store& store, const Account& account, const std::string& name);

}  // namespace orvane
