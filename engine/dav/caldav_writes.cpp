#include "dav/caldav_writes.h"

#include "dav/ical_reader.h"

namespace orvane {

namespace {

// The UID of the first event; empty when there is none.
std::string first_uid(const std::vector<CalEvent>& events) { return events.empty() ? "" : events.front().icsuid; }

bool same_event(const std::string& mine, const std::string& theirs, const std::string& href,
                const std::string& their_etag) {
  std::string uid = first_uid(ics_parse_events(mine, href, ""));
  return !uid.empty() && first_uid(ics_parse_events(theirs, href, their_etag)) == uid;
}

const DavResourceKind kCalendarResource{"calendar", "text/calendar; charset=utf-8", same_event};

// The events of the server's copy an outcome brought (none unless it was
// a conflict or a create found done).
void take_server_copy(const std::string& href, const std::string& server_text, CalWriteOutcome& out) {
  if (!server_text.empty()) out.server_events = ics_parse_events(server_text, href, out.etag);
}

}  // namespace

bool caldav_fetch_resource(const CalDav& dav, const std::string& href, std::vector<CalEvent>& events,
                           std::string& etag) {
  std::string text;
  std::string fetched_etag;
  if (!dav_fetch_resource(dav, href, text, fetched_etag)) return false;
  events = ics_parse_events(text, href, fetched_etag);
  etag = std::move(fetched_etag);
  return true;
}

CalWriteOutcome caldav_put_resource(const CalDav& dav, const std::string& href,
                                    const std::string& ics, const std::string& known_etag,
                                    bool create) {
  CalWriteOutcome out;
  take_server_copy(href, dav_put_guarded(dav, kCalendarResource, href, ics, known_etag, create, out), out);
  return out;
}

CalWriteOutcome caldav_delete_resource(const CalDav& dav, const std::string& href,
                                       const std::string& known_etag) {
  CalWriteOutcome out;
  take_server_copy(href, dav_delete_guarded(dav, kCalendarResource, href, known_etag, out), out);
  return out;
}

}  // namespace orvane
