#pragma once
// Writing single vCard resources of a CardDAV address book, guarded by
// entity tags: a create never replaces an existing card, an update or a
// delete applies only to the version last seen. A refused precondition
// (412) brings back the server's current copy so the caller can decide,
// or tells that the card is gone.

#include <string>
#include <vector>

#include "dav/dav_guarded_write.h"

namespace orvane {

struct CardWriteOutcome : DavWriteOutcome {
  std::string server_vcard;  // the server copy after a conflict or a create found done
};

// PUT of one card: with create, only when no resource exists at href;
// else only over the version tagged etag (unconditionally when etag is
// empty). A create refused because a card of the same UID is already there
// counts as done. After a 412 the card is read again: a copy there makes a
// conflict, none makes the outcome gone, and a failed read a plain failure.
// A copy that reads as vcard, or as one of sent_before (earlier writes
// whose answers were lost), is no conflict (dav_put_guarded).
CardWriteOutcome carddav_put_resource(const CalDav& dav, const std::string& href, const std::string& vcard,
                                      const std::string& etag, bool create,
                                      const std::vector<std::string>& sent_before = {});

// DELETE of one card, over the version tagged etag when it is not empty.
// A card already absent counts as deleted, also when the server answered
// the precondition with 412 for want of it.
CardWriteOutcome carddav_delete_resource(const CalDav& dav, const std::string& href, const std::string& etag,
                                         const std::vector<std::string>& sent_before = {});

}  // namespace orvane
