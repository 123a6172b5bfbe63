#pragma once
// Writing one calendar object resource with entity-tag preconditions, so
// that an edit never silently replaces a copy changed on the server since
// it was read.

#include <string>
#include <vector>

#include "dav/dav_client.h"
#include "store/calendar.h"

namespace orvane {

struct CalWriteOutcome {
  bool ok = false;  // a delete of a resource already gone counts as done
  bool conflict = false;  // 412: the precondition failed
  bool already_gone = false;
  std::string error;
  std::string category = "network";  // "network", "server" or "auth"
  std::string etag;  // after a put: the new tag; after a conflict: the server's
  std::vector<CalEvent> server_events;  // the server's copy, when it was read
};

// Creates (If-None-Match: *) or replaces the resource; a replacement is
// conditional on known_etag when that is not empty. A create that finds the
// resource already there with events takes the server's copy as the result.
CalWriteOutcome caldav_put_resource(const CalDav& dav, const std::string& href,
                                    const std::string& ics, const std::string& known_etag,
                                    bool create);

// Reads the resource as events; false, outputs untouched, unless 2xx.
bool caldav_fetch_resource(const CalDav& dav, const std::string& href, std::vector<CalEvent>& events,
                           std::string& etag);

// The resource's text as the server holds it now, for an edit to be written
// back into: empty when the server has no such resource (404). False with
// error and category ("network", "server" or "auth") when it could not be
// read.
bool caldav_get_resource_text(const CalDav& dav, const std::string& href, std::string& text,
                              std::string& error, std::string& category);

// Removes the resource, conditional on known_etag when that is not empty.
CalWriteOutcome caldav_delete_resource(const CalDav& dav, const std::string& href,
                                       const std::string& known_etag);

}  // namespace orvane
