#pragma once
// What the calendar and contact writes share: the write or delete of one
// resource guarded by the version it was made on, its outcome, and how one
// the server refused is settled. An update is made on the server's copy
// as it reads now, so that what another client added there and the engine
// does not map stays. A refused If-Match says only that the known version
// is not there; reading the resource again tells a copy changed meanwhile
// (a conflict) from one deleted meanwhile (written anew), and a read that
// fails settles nothing, so the caller tries again later. A tag stands for
// a text: an outcome that names the resource's new version names its text
// too, and a version the engine cannot tell it holds is named by neither.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dav/dav_client.h"

namespace orvane {

struct DavWriteOutcome {
  bool ok = false;            // took effect, or was found already in effect
  bool conflict = false;      // the server holds another version than the one the change was made on
  bool already_gone = false;  // a delete found nothing to delete; ok is set with it
  bool gone = false;          // an update found no resource there (not written anew, or refused with 412)
  bool recreated = false;     // an update written anew, the server having no copy
  bool other_object = false;  // a create found another object (another UID) under its name
  bool merged = false;        // written onto another version, merged with its changes (merge_onto)
  // The server refused the request itself (403): sent again with the same
  // credential it would be refused again, so it is not retried.
  bool refused = false;
  std::string error;
  std::string category = "network";  // "network", "server" or "auth"; meaningless on ok
  // The resource's version after a write (empty when the engine cannot
  // tell which one holds its text), or the server copy's after a conflict;
  // text is what that version says.
  std::string etag;
  std::string text;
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
  // The object a whole copy ends with ("VCALENDAR", "VCARD"): a copy whose
  // last line is not its END was cut short on its way, and a change made
  // on it would drop what was cut. nullptr where any text is whole.
  const char* component = nullptr;
  // How far apart two texts are: the fields the engine reads that they
  // say otherwise (a text holding no object against one that does: every
  // field that one sets), then their content lines as they stand that are
  // not in both.
  std::pair<size_t, size_t> (*apart)(const std::string& a, const std::string& b) = nullptr;
  // Whether copy may have been made on text, as far as the marks of their
  // versions tell (an event's SEQUENCE, a card's REV, which a client that
  // changes the object keeps or raises): false only where they prove it
  // was not. nullptr where nothing tells.
  bool (*may_stand_on)(const std::string& text, const std::string& copy) = nullptr;
};

// One change of the resource at href.
struct DavWrite {
  std::string href;
  bool create = false;     // a new resource: written only where none is
  // An update of a resource the server no longer has (deleted since the
  // version the change was made on) is written anew, only where nothing
  // is; unset, nothing is written and the outcome is gone.
  bool write_anew = true;
  std::string known_etag;  // the version the change was made on; empty when none is known
  // Whether the server's copy (its text) is the version the change was
  // made on, where no strong tag can tell (a server that gives none); when
  // not set, any copy counts as that version.
  std::function<bool(const std::string& text)> unchanged;
  // The text the change writes onto the server's copy (its text; empty
  // where the server has none).
  std::function<std::string(const std::string& copy)> text_on;
  // The texts written to href earlier whose outcome was never learnt: the
  // server may hold one of them. One the server refused is none of them.
  std::vector<std::string> sent_before;
  // Told of every text before it is sent.
  std::function<void(const std::string& text)> sending;
  // Told of a text sent that the server did not take: answered with
  // anything but success, or never sent (no connection was made).
  std::function<void(const std::string& text)> not_taken;
  // The change merged into a copy of another version than the one it was
  // made on (its text): the text to write there (a delete: empty, the copy
  // to be removed), or none where both changed the same thing, which is a
  // conflict. Unset: any other version is a conflict.
  std::function<std::optional<std::string>(const std::string& copy)> merge_onto;
  // Told of the change merged into a copy of another version (the copy as
  // read, and the text merged) before that text is written there: from
  // then on the change is made on that copy, and what it writes holds the
  // merge, so that a retry after a lost answer never writes the change
  // without it. False when that could not be kept: nothing is written, and
  // the write is tried again later.
  std::function<bool(const DavResourceRead& copy, const std::string& merged)> merged_into;
  // How many more times a merged change goes onto a copy that changed again
  // before it got there; then it is tried again later.
  int merges_left = 3;
};

// Of the versions the server's copy may have been made on, the one it is
// least apart from (kind.apart): known, the version the server was last
// known to hold (none: not known, or a new resource), or one of sent, the
// texts written since whose outcome is unknown (a write that landed and
// that another client changed after; none that the copy cannot stand on,
// kind.may_stand_on). A tie goes to known: a text that may never have
// landed must not hide a change of the other side. None where there is
// neither.
std::optional<std::string> dav_version_under(const DavResourceKind& kind, const std::optional<std::string>& known,
                                             const std::vector<std::string>& sent, const std::string& copy);

// Every version the server's copy may have been made on, of known and
// sent, each once, the nearest (dav_version_under's) first. A copy nearest
// a text sent was made on what landed: that text alone. A copy nearest
// known may still have been made after a text sent landed, by another
// client that undid it (the resource deleted and made anew, a field set
// back, the resource deleted and made anew with a SEQUENCE or REV of its
// own): known, then each text sent, and a merge of a change stands only
// where it makes the same of the change on each; what they make otherwise
// is contested.
std::vector<std::string> dav_versions_under(const DavResourceKind& kind, const std::optional<std::string>& known,
                                            const std::vector<std::string>& sent, const std::string& copy);

// How many of the lines of a and of b (as they stand, in any order) are
// not in the other.
size_t dav_lines_apart(std::vector<std::string> a, std::vector<std::string> b);

// A change that writes text as it is, whatever the server's copy says, made
// on the version known_etag names (a delete sends no text: pass it empty).
DavWrite dav_text_write(const std::string& href, const std::string& text, const std::string& known_etag,
                        bool create = false);

// Whether an entity tag is a strong validator, the only kind If-Match
// compares; a weak one ("W/...") never matches there.
bool strong_etag(const std::string& etag);

// GET of the resource's text and tag; false, outputs untouched, unless 2xx.
bool dav_fetch_resource(const CalDav& dav, const std::string& href, std::string& text, std::string& etag);

// Writes the change. A create goes only where no resource is; one that
// finds the same object there settles as below, another object is a
// conflict with other_object set. An update reads the server's copy first
// and is written onto it, conditional on the known version (its strong
// tag; else the copy's weak tag or `unchanged` tell whether the copy is
// that version, and the write is conditional on the copy's strong tag when
// it has one; a copy under another strong tag than the known one is
// settled as the server's refusal would be, with no text sent that could
// only be refused); where the server has no copy it is written anew
// (recreated) when the change says so (write_anew), else it is gone. Where
// a text in sent_before may have made the resource (its answer lost), a
// resource the server no longer has is gone, a create's as well: another
// client may have deleted what that text made, and a write made anew
// would undo that deletion.
// A copy that is another version is no conflict when it says what the
// change says (taken as it is), or what one of sent_before says (the change
// is written onto it, once), or when the change merges into it (written
// there, conditional on the copy's tag); else it is a conflict, with its tag
// and text.
// A success whose answer carries no tag reads the resource: its tag is
// taken only when its text says what was written. A Multi-Status answer
// naming a failing status is a failure with its reason.
void dav_put_guarded(const CalDav& dav, const DavResourceKind& kind, const DavWrite& write, DavWriteOutcome& out);

// Removes the resource, conditional on the known version as an update is
// (write.text_on and write.sending are not used). A resource already
// absent counts as removed, also when the server answered the precondition
// with 412 for want of it. A copy there that says what one of sent_before
// says is removed on its tag, as is one the change merges into (its
// merge_onto giving an empty text).
void dav_delete_guarded(const CalDav& dav, const DavResourceKind& kind, const DavWrite& write,
                        DavWriteOutcome& out);

// GET of the resource, telling an absent one from a failed read: false
// with error and category when it could not be read, or when the copy was
// cut short ("calendar read cut short", category "network": tried again
// later). kind.what names the kind of resource in the error ("calendar
// read failed with HTTP 503").
bool dav_read_resource(const CalDav& dav, const std::string& href, const DavResourceKind& kind,
                       DavResourceRead& read, std::string& error, std::string& category);

// Settles a write refused with 412 by reading the resource again: a copy
// there makes out a conflict with its tag and text; none makes out gone; a
// failed read leaves a plain failure with the read's category. The
// refusal's text leads out.error in every case.
void dav_settle_write_refusal(const CalDav& dav, const std::string& href, const DavResourceKind& kind,
                              DavWriteOutcome& out);

// The same for a delete, for which a resource gone is the delete done.
void dav_settle_delete_refusal(const CalDav& dav, const std::string& href, const DavResourceKind& kind,
                               DavWriteOutcome& out);

}  // namespace orvane
