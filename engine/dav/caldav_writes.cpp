#include "dav/caldav_writes.h"

#include <algorithm>
#include <tuple>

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

// Everything the engine reads of an event, but where it is stored and the
// raw text, which a server may write in a form of its own.
bool same_reading(const CalEvent& a, const CalEvent& b) {
  return a.icsuid == b.icsuid && a.recurrence_id == b.recurrence_id && a.title == b.title &&
         a.description == b.description && a.location == b.location && a.status == b.status &&
         a.organizer_name == b.organizer_name && a.organizer_email == b.organizer_email &&
         a.attendees == b.attendees && a.start_epoch == b.start_epoch && a.end_epoch == b.end_epoch &&
         a.all_day == b.all_day && a.tzid == b.tzid && a.rrule == b.rrule && a.exdates == b.exdates &&
         a.rdates == b.rdates && a.has_alarm == b.has_alarm && a.alarm_offset_seconds == b.alarm_offset_seconds &&
         a.sequence_no == b.sequence_no;
}

bool same_events(const std::string& mine, const std::string& theirs) {
  auto by_key = [](const std::string& text) {
    std::vector<CalEvent> events = ics_parse_events(text, "", "");
    std::sort(events.begin(), events.end(), [](const CalEvent& a, const CalEvent& b) {
      return std::tie(a.icsuid, a.recurrence_id) < std::tie(b.icsuid, b.recurrence_id);
    });
    return events;
  };
  std::vector<CalEvent> a = by_key(mine);
  std::vector<CalEvent> b = by_key(theirs);
  return !a.empty() && std::equal(a.begin(), a.end(), b.begin(), b.end(), same_reading);
}

const DavResourceKind kCalendarResource{"calendar", "text/calendar; charset=utf-8", same_event, same_events};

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

CalWriteOutcome caldav_put_resource(const CalDav& dav, const std::string& href, const std::string& ics,
                                    const std::string& known_etag, bool create,
                                    const std::vector<std::string>& sent_before) {
  CalWriteOutcome out;
  take_server_copy(href, dav_put_guarded(dav, kCalendarResource, href, ics, known_etag, create, sent_before, out),
                   out);
  return out;
}

CalWriteOutcome caldav_delete_resource(const CalDav& dav, const std::string& href, const std::string& known_etag,
                                       const std::vector<std::string>& sent_before) {
  CalWriteOutcome out;
  take_server_copy(href, dav_delete_guarded(dav, kCalendarResource, href, known_etag, sent_before, out), out);
  return out;
}

}  // namespace orvane
