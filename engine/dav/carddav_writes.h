#pragma once
// Writing single vCard resources of a CardDAV address book, guarded by the
// version an edit was made on: a create never replaces an existing card,
// an update or a delete applies only to the version last seen. A refused
// precondition brings back the server's current copy so the caller can
// decide, or has the card written anew when it is gone.

#include <optional>
#include <string>
#include <vector>

#include "dav/dav_guarded_write.h"
#include "store/records/contact.h"

namespace orvane {

struct CardWriteOutcome : DavWriteOutcome {
  std::string server_vcard;  // text: the server's copy after a conflict, what it holds after a write
};

// The change written by dav_put_guarded: a create only where no resource
// is, an update onto the server's card, under the known version.
CardWriteOutcome carddav_put_resource(const CalDav& dav, const DavWrite& write);

// The same for the one text vcard, written as it is: a create
// (If-None-Match: *), or a replacement conditional on etag when that is
// not empty.
CardWriteOutcome carddav_put_resource(const CalDav& dav, const std::string& href, const std::string& vcard,
                                      const std::string& etag, bool create);

// DELETE of one card under the known version (dav_delete_guarded). A card
// already absent counts as deleted, also when the server answered the
// precondition with 412 for want of it.
CardWriteOutcome carddav_delete_resource(const CalDav& dav, const DavWrite& write);
CardWriteOutcome carddav_delete_resource(const CalDav& dav, const std::string& href, const std::string& etag);

// Every version the server's card may have been made on (known, and the
// texts sent since whose outcome is unknown), the nearest first: the one
// to merge an edit against (dav_versions_under). A sent text whose REV is
// a later time than the card's is never the nearest.
std::vector<std::string> carddav_versions_under(const std::optional<std::string>& known,
                                                const std::vector<std::string>& sent, const std::string& copy);

// A digest of everything the engine reads of a card, however the server
// spells it: equal for two copies of one version. An edit made where the
// server gives no entity tags keeps the digest of the version it was made
// on.
std::string card_reading_digest(const Contact& c);

}  // namespace orvane
