#pragma once
// The account's stored folder that a folder name means: the client and the
// account name folders by role ("Sent", "Trash", a localised name) while the
// server's folder may be called otherwise.

#include <string>
#include <vector>

#include "store/records/account.h"
#include "store/store.h"

namespace orvane {

// name itself when a stored folder of the account has exactly that path;
// else, when the name gives a role, the first stored folder with that role,
// or the provider's default name for it when that is stored; else name.
// "" stays "".
std::string resolve_server_folder(Store& store, const Account& account, const std::string& name);

// Why a move into a folder is refused at once: the store holds no such
// folder of the account, or the server holds none for a message the
// server holds.
inline constexpr char kDestinationNotFound[] = "destination folder not found";

// Why a move into a folder the server lists \Noselect is refused at once:
// it holds other folders only, and the server would refuse the message
// at every try.
inline constexpr char kDestinationHoldsNoMessages[] =
    "destination folder cannot hold messages (the server lists it \\Noselect)";

// Whether message can be moved into path, among the folders of its
// account: one the store holds, and for a message the server holds, one
// the server holds too (Folder::on_server). An import moves in the store
// alone, into any folder of the store.
bool move_destination_known(const std::vector<Folder>& folders, const Message& message,
                            const std::string& path);

// Why message cannot be moved into path, among the folders of its
// account: kDestinationNotFound (see move_destination_known),
// kDestinationHoldsNoMessages; "" when it can.
std::string move_destination_refusal(const std::vector<Folder>& folders, const Message& message,
                                     const std::string& path);

}  // namespace orvane
