#pragma once
// The members of a DAV collection as the CalDAV and CardDAV syncs read
// them: first listed with their entity tags and sizes only (sync-collection,
// calendar-query, addressbook-query), then the data of those that changed
// fetched by multiget REPORTs small enough for any answer. An answer is
// taken only whole: one cut short, or a multiget that leaves a member it
// asked for unanswered, fails the step that asked, so that nothing is
// deleted and no sync token moves on over members never seen.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dav/dav_client.h"

namespace orvane {

struct DavMember {
  std::string href;   // as the store keeps it (CalDav::stored_href)
  std::string etag;
  int64_t size = -1;  // its declared length (getcontentlength); -1 when not given
};

struct DavListing {
  std::vector<DavMember> present;
  std::vector<std::string> deleted;  // members reported gone (status 404)
  std::string sync_token;            // empty when the answer carried none
};

// Why one collection's sync failed: the first failure's text and its
// category ("network" for the server's side, "auth" or "server" for its
// refusals, "local" for the store's).
struct DavStepFailure {
  std::string error;
  std::string category = "network";
  // A REPORT to the collection itself answered 404: it may have been
  // removed on the server since the listing named it.
  bool collection_not_found = false;

  // Records the failure; false, for returning it at once.
  bool fail(const std::string& text, const std::string& cat = "network") {
    error = text;
    category = cat;
    return false;
  }

  // Records an answer whose status is no success, as dav_status_failure
  // tells it; false.
  bool fail_status(const CalDav& dav, const std::string& what, const DavResponse& r) {
    if (r.status == 404) collection_not_found = true;
    std::string cat;
    std::string text = dav_status_failure(dav, what, r, cat);
    return fail(text, cat);
  }
};

// Adds one collection's failure to those of a run: the texts joined by
// "; ", the category the first one's.
void dav_add_failure(std::string& error, std::string& category, const DavStepFailure& failure);

// How a sync-collection round ended. A refused token, and a REPORT the
// server would not answer, leave the caller a full read of the collection
// instead; an answer that came but could not be taken whole fails it.
enum class DavRound { done, token_refused, not_answered, failed };

// Sends a sync-collection body (made from token) to the collection at url
// and reads the answer's members into listing: done when it arrived whole.
// A 400, 403 or 409 naming the valid-sync-token condition refuses the
// token, and so does a 500 to a token given (some servers answer a token
// they no longer know so); with any_refusal set, any 400, 403 or 409 to a
// token given does as well.
DavRound dav_sync_collection(const CalDav& dav, const std::string& url, const std::string& body,
                             const std::string& token, bool any_refusal, DavListing& listing,
                             DavStepFailure& failure);

// The members a REPORT answer lists; the collection itself and any
// collection inside it, which some servers list too, are no members. False
// when the answer is not a whole multistatus.
bool dav_read_listing(const CalDav& dav, const std::string& body, DavListing& out);

// The members whose tag differs from the one of the version the store
// shows for their href: stored (href -> tag), or, for a resource that
// changes still owe the server, owed (href_normal_form -> tag) where it
// names it (Store::queue_owed_shown_etags). The store shows the others as
// the server has them.
std::vector<DavMember> dav_changed_members(const std::vector<DavMember>& members,
                                           const std::map<std::string, std::string>& stored,
                                           const std::map<std::string, std::string>& owed = {});

// Limits of one multiget REPORT: servers refuse longer bodies, and some
// need tens of milliseconds per member, so that a request of a thousand
// members runs into the client's time-out. Declared sizes of one request
// stay within half the answer cap, leaving room for the markup around them
// and for escaping.
constexpr size_t kMaxMultigetBody = 65535;
constexpr size_t kMaxMultigetHrefs = 100;
constexpr int64_t kMultigetDeclaredBytes = kMaxDavResponseBytes / 2;

// The members in runs, in their order, that one multiget each asks for
// within the limits above (frame: the bytes of the body around its href
// elements). A member declared larger than the budget comes alone; one
// whose href alone makes the body too long is left out, into unaskable.
std::vector<std::vector<DavMember>> multiget_batches(size_t frame, const std::vector<DavMember>& members,
                                                     std::vector<std::string>& unaskable);

// How one kind of collection asks for its members' data.
struct DavMultigetForm {
  std::string head;          // the body up to its first href element
  std::string tail;          // the body's closing tag
  std::string data_element;  // local name of the data property in the answer
  std::string report;        // "calendar-multiget": the request in error texts
  std::string resource;      // "calendar resource": a member in error texts
};

// The multiget body asking for the batch's members.
std::string multiget_body(const DavMultigetForm& form, const std::vector<DavMember>& batch);

// Where fetched members go: data(href, etag, text) stores one, gone(href)
// handles one deleted since it was listed; each is false when the store
// refused the change.
struct DavMemberSink {
  std::function<bool(const std::string& href, const std::string& etag, const std::string& data)> data;
  std::function<bool(const std::string& href)> gone;
};

// Fetches the members' data by multiget REPORTs to the collection at url,
// batch by batch. An answer over the cap is asked again in halves, and a
// member too large for an answer of its own fails alone, named, as does
// one left unanswered or refused by the store: the others are still
// fetched. A request that fails (transport, an HTTP status, an answer cut
// short) ends the fetch. True when every member arrived and was stored;
// else false with the first failure recorded in failure ("network" for
// the server's side, "local" for the store's). Members stored before a
// failure stay.
bool dav_fetch_members(const CalDav& dav, const std::string& url, const DavMultigetForm& form,
                       const std::vector<DavMember>& members, const DavMemberSink& sink, DavStepFailure& failure);

}  // namespace orvane
