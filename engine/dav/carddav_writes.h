#pragma once
// Writing single vCard resources of a CardDAV address book, guarded by
// entity tags: a create never replaces an existing card, an update or a
// delete applies only to the version last seen. A refused precondition
// (412) brings back the server's current copy so the caller can decide.

#include <string>

#include "dav/dav_client.h"

namespace orvane {

struct CardWriteOutcome {
  bool ok = false;            // took effect, or was found already in effect
  bool conflict = false;      // the server refused the precondition (412)
  bool already_gone = false;  // delete answered 404; ok is set with it
  std::string error;
  std::string category = "network";  // "network", "auth" or "server"; meaningless on ok
  std::string etag;          // new tag after a write; the server copy's after a conflict
  std::string server_vcard;  // the server copy after a conflict or a create found done
};

// PUT of one card: with create, only when no resource exists at href;
// else only over the version tagged etag (unconditionally when etag is
// empty). A create refused because a card of the same UID is already there
// counts as done.
CardWriteOutcome carddav_put_resource(const CalDav& dav, const std::string& href,
                                      const std::string& vcard, const std::string& etag,
                                      bool create);

// GET of one card; the outputs are written only on true (a 2xx answer).
bool carddav_fetch_resource(const CalDav& dav, const std::string& href, std::string& vcard,
                            std::string& etag);

// DELETE of one card, over the version tagged etag when it is not empty.
// A card already absent (404) counts as deleted.
CardWriteOutcome carddav_delete_resource(const CalDav& dav, const std::string& href,
                                         const std::string& etag);

}  // namespace orvane
