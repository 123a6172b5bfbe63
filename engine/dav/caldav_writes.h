#pragma once
// Writing one calendar object resource guarded by the version a change was
// made on, so that an edit never silently replaces a copy changed on the
// server since it was read.

#include <optional>
#include <string>
#include <vector>

#include "dav/dav_guarded_write.h"
#include "store/records/calendar.h"

namespace orvane {

struct CalWriteOutcome : DavWriteOutcome {
  // The events of text, the version the outcome names (the server's copy
  // after a conflict, what the server holds after a write), each carrying
  // href and etag; none when no version is named.
  std::vector<CalEvent> server_events;
};

// The change written by dav_put_guarded: a create only where no resource
// is, an update onto the server's copy, under the known version.
CalWriteOutcome caldav_put_resource(const CalDav& dav, const DavWrite& write);

// The same for the one text ics, written as it is: a create
// (If-None-Match: *), or a replacement conditional on known_etag when that
// is not empty.
CalWriteOutcome caldav_put_resource(const CalDav& dav, const std::string& href, const std::string& ics,
                                    const std::string& known_etag, bool create);

// Reads the resource as events; false, outputs untouched, unless 2xx.
bool caldav_fetch_resource(const CalDav& dav, const std::string& href, std::vector<CalEvent>& events,
                           std::string& etag);

// Removes the resource under the known version (dav_delete_guarded). A
// resource already absent counts as removed, also when the server answered
// the precondition with 412 for want of it.
CalWriteOutcome caldav_delete_resource(const CalDav& dav, const DavWrite& write);
CalWriteOutcome caldav_delete_resource(const CalDav& dav, const std::string& href, const std::string& known_etag);

// Every version the server's copy of a resource may have been made on
// (known, and the texts sent since whose outcome is unknown), the nearest
// first: the one to merge a change against (dav_versions_under). A sent
// text one of whose events has a higher SEQUENCE than the copy's is never
// the nearest.
std::vector<std::string> caldav_versions_under(const std::optional<std::string>& known,
                                               const std::vector<std::string>& sent, const std::string& copy);

// A digest of everything the engine reads of a resource's events, whatever
// their order and however the server spells the text: equal for two
// copies of one version. A change made where the server gives no entity
// tags keeps the digest of the version it was made on.
std::string cal_reading_digest(std::vector<CalEvent> events);

}  // namespace orvane
