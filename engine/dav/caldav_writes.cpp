#include "dav/caldav_writes.h"

#include "dav/ical_reader.h"

namespace orvane {

namespace {

// The events of the server's copy a refusal brought (none unless it was
// a conflict).
void take_server_copy(const std::string& href, const std::string& server_text, CalWriteOutcome& out) {
  if (out.conflict) out.server_events = ics_parse_events(server_text, href, out.etag);
}

// The UID of the first event of an iCalendar text; empty when it has none.
std::string first_uid(const std::vector<CalEvent>& events) { return events.empty() ? "" : events.front().icsuid; }

}  // namespace

bool caldav_fetch_resource(const CalDav& dav, const std::string& href, std::vector<CalEvent>& events,
                           std::string& etag) {
  DavResponse r = dav.request("GET", dav.resolve(href), "", "", {});
  if (!r.ok || !is_2xx(r.status)) return false;
  etag = r.etag;
  events = ics_parse_events(r.body, href, r.etag);
  return true;
}

CalWriteOutcome caldav_put_resource(const CalDav& dav, const std::string& href,
                                    const std::string& ics, const std::string& known_etag,
                                    bool create) {
  CalWriteOutcome out;
  DavResponse r = dav.request("PUT", dav.resolve(href), ics, "text/calendar; charset=utf-8",
                              precondition_headers(create, known_etag));
  if (!r.ok) {
    out.error = "calendar write transport failed: " + r.error;
    return out;
  }
  if (r.status == 412) {
    if (create) {
      // The resource exists already. When it is this event (an earlier
      // attempt that got through), the server's copy is the result; another
      // event under the same name must not be taken for it.
      std::vector<CalEvent> events;
      std::string etag;
      std::string uid = first_uid(ics_parse_events(ics, href, ""));
      if (caldav_fetch_resource(dav, href, events, etag) && !uid.empty() && first_uid(events) == uid) {
        out.ok = true;
        out.etag = etag;
        out.server_events = std::move(events);
        return out;
      }
    }
    take_server_copy(href, dav_settle_write_refusal(dav, href, "calendar", out), out);
    return out;
  }
  if (is_2xx(r.status)) {
    out.ok = true;
    out.etag = r.etag;
    if (out.etag.empty()) {
      std::vector<CalEvent> ignored;
      caldav_fetch_resource(dav, href, ignored, out.etag);
    }
    return out;
  }
  out.error = "calendar write failed with HTTP " + std::to_string(r.status);
  out.category = write_refusal_category(r.status);
  return out;
}

CalWriteOutcome caldav_delete_resource(const CalDav& dav, const std::string& href,
                                       const std::string& known_etag) {
  CalWriteOutcome out;
  DavResponse r = dav.request("DELETE", dav.resolve(href), "", "",
                              precondition_headers(false, known_etag));
  if (!r.ok) {
    out.error = "calendar delete transport failed: " + r.error;
    return out;
  }
  if (r.status == 412) {
    take_server_copy(href, dav_settle_delete_refusal(dav, href, "calendar", out), out);
    return out;
  }
  if (r.status == 404) {
    out.ok = true;
    out.already_gone = true;
    return out;
  }
  if (is_2xx(r.status)) {
    out.ok = true;
    return out;
  }
  out.error = "calendar delete failed with HTTP " + std::to_string(r.status);
  out.category = write_refusal_category(r.status);
  return out;
}

}  // namespace orvane
