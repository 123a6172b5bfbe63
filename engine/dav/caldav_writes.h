#pragma once
// Writing one calendar object resource with entity-tag preconditions, so
// that an edit never silently replaces a copy changed on the server since
// it was read.

#include <string>
#include <vector>

#include "dav/dav_guarded_write.h"
#include "store/records/calendar.h"

namespace orvane {

struct CalWriteOutcome : DavWriteOutcome {
  std::vector<CalEvent> server_events;  // the server's copy, when it was read
};

// Creates (If-None-Match: *) or replaces the resource; a replacement is
// conditional on known_etag when that is not empty. A create that finds the
// resource already there with events takes the server's copy as the result.
// After a 412 the resource is read again: a copy there makes a conflict,
// none makes the outcome gone, and a failed read a plain failure. A copy
// whose events read as those of ics, or of one of sent_before (earlier
// writes whose answers were lost), is no conflict (dav_put_guarded).
CalWriteOutcome caldav_put_resource(const CalDav& dav, const std::string& href, const std::string& ics,
                                    const std::string& known_etag, bool create,
                                    const std::vector<std::string>& sent_before = {});

// Reads the resource as events; false, outputs untouched, unless 2xx.
bool caldav_fetch_resource(const CalDav& dav, const std::string& href, std::vector<CalEvent>& events,
                           std::string& etag);

// Removes the resource, conditional on known_etag when that is not empty.
// A resource already absent counts as removed, also when the server
// answered the precondition with 412 for want of it.
CalWriteOutcome caldav_delete_resource(const CalDav& dav, const std::string& href, const std::string& known_etag,
                                       const std::vector<std::string>& sent_before = {});

}  // namespace orvane
