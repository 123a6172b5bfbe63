#pragma once
// What the calendar and contact writes share: the write or delete of one
// resource guarded by an entity tag, its outcome, and how one the server
// refused with 412 is settled. A refused If-Match says only that the known version is not
// there; reading the resource again tells a copy changed meanwhile (a
// conflict) from one deleted meanwhile (gone), and a read that fails
// settles nothing, so the caller tries again later.

#include <string>
#include <vector>

#include "dav/dav_client.h"

namespace orvane {

struct DavWriteOutcome {
  bool ok = false;            // took effect, or was found already in effect
  bool conflict = false;      // 412, and the server holds another version
  bool already_gone = false;  // a delete found nothing to delete; ok is set with it
  bool gone = false;          // a write refused with 412 where the server has no resource
  std::string error;
  std::string category = "network";  // "network", "server" or "auth"; meaningless on ok
  std::string etag;  // the new tag after a write; the server copy's after a conflict
};

// The resource as the server holds it now.
struct DavResourceRead {
  bool found = false;  // false: the server has no such resource (404)
  std::string text;
  std::string etag;
};

// One kind of resource as the guarded writes send it: the word that names
// it in error texts ("calendar", "contact"), its content type, whether
// the server's text holds the same object as mine (by its UID), which
// tells a create sent before (a retry after a lost answer) from another
// object under the same name, and whether it says all that mine says, as
// the engine reads the two (a server may store a text in a form of its
// own), which tells a write of mine the server carried out.
struct DavResourceKind {
  const char* what;
  const char* content_type;
  bool (*same_object)(const std::string& mine, const std::string& theirs, const std::string& href,
                      const std::string& their_etag);
  bool (*same_content)(const std::string& mine, const std::string& theirs);
};

// GET of the resource's text and tag; false, outputs untouched, unless 2xx.
bool dav_fetch_resource(const CalDav& dav, const std::string& href, std::string& text, std::string& etag);

// Creates (If-None-Match: *) or replaces the resource with text; a
// replacement is conditional on known_etag when that is not empty. A
// create refused because the resource exists counts as done when the
// server's copy is the same object. After any other 412 the resource is
// read again: a copy there makes a conflict, none makes the outcome gone,
// and a failed read a plain failure. A copy that says what text says is
// this write done already; one that says what one of sent_before says (the
// texts written to href earlier whose outcome was never learnt) is that
// write, done though its answer was lost, and text goes onto it once, on
// its tag. Returns the server's text when the outcome brought one (a
// conflict, or a create found done), else empty.
std::string dav_put_guarded(const CalDav& dav, const DavResourceKind& kind, const std::string& href,
                            const std::string& text, const std::string& known_etag, bool create,
                            const std::vector<std::string>& sent_before, DavWriteOutcome& out);

// Removes the resource, conditional on known_etag when that is not empty.
// A resource already absent counts as removed, also when the server
// answered the precondition with 412 for want of it. A copy found there
// that says what one of sent_before says is removed on its tag. Returns the
// server's text after a conflict, else empty.
std::string dav_delete_guarded(const CalDav& dav, const DavResourceKind& kind, const std::string& href,
                               const std::string& known_etag, const std::vector<std::string>& sent_before,
                               DavWriteOutcome& out);

// GET of the resource, telling an absent one from a failed read: false
// with error and category when it could not be read. `what` names the
// kind of resource in the error ("calendar read failed with HTTP 503").
bool dav_read_resource(const CalDav& dav, const std::string& href, const std::string& what,
                       DavResourceRead& read, std::string& error, std::string& category);

// Settles a write refused with 412 by reading the resource again: a copy
// there makes out a conflict with its tag and returns its text; none makes
// out gone; a failed read leaves a plain failure with the read's category.
// The refusal's text leads out.error in every case.
std::string dav_settle_write_refusal(const CalDav& dav, const std::string& href,
                                     const std::string& what, DavWriteOutcome& out);

// The same for a delete, for which a resource gone is the delete done.
std::string dav_settle_delete_refusal(const CalDav& dav, const std::string& href,
                                      const std::string& what, DavWriteOutcome& out);

}  // namespace orvane
