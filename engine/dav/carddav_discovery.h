#pragma once
// Finding an account's address books on its CardDAV server: the home
// collection (directly, through the well-known location, or by way of the
// current user's principal), then every address-book collection it lists.

#include <string>
#include <vector>

#include "dav/dav_client.h"
#include "store/records/account.h"
#include "store/records/contact.h"

namespace orvane {

// True when discovery completed: with books, or with no_carddav set when
// the server offers none (then books is empty). False on failure, with err
// set and category whose fault it is ("auth" when the server refused the
// credentials, "server" when it refused the account access or sent
// discovery elsewhere, "network" for the rest); books are then empty and
// no_carddav false. err and category are untouched on true.
bool carddav_discover(const CalDav& dav, std::vector<AddressBook>& books, bool& no_carddav, std::string& err,
                      std::string& category);

// One listed collection (a multistatus response element, or a whole
// answer) as a book without id or account; fallback_path stands in for a
// missing href.
AddressBook parse_book_block(const std::string& block, const std::string& fallback_path);

// Providers whose mail accounts offer no usable CardDAV unless a DAV base
// URL is configured: true with the user-facing reason in message.
bool carddav_provider_blocked(const Account& account, std::string& message);

}  // namespace orvane
