#include "dav/caldav_writes.h"

#include <algorithm>
#include <tuple>

#include "dav/event_merge.h"
#include "dav/ical_reader.h"
#include "store/base/json_util.h"
#include "transport/sha256.h"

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
json reading_of(const CalEvent& e) {
  json attendees = json::array();
  for (const CalAttendee& a : e.attendees) attendees.push_back({a.name, a.email, a.partstat});
  return json::array({e.icsuid, e.recurrence_id, e.title, e.description, e.location, e.status, e.organizer_name,
                      e.organizer_email, std::move(attendees), e.start_epoch, e.end_epoch, e.all_day, e.tzid,
                      e.rrule, e.exdates, e.rdates, e.has_alarm, e.alarm_offset_seconds, e.sequence_no});
}

// The readings of a resource's events in the order of their UID and
// RECURRENCE-ID.
json readings_of(std::vector<CalEvent> events) {
  std::sort(events.begin(), events.end(), [](const CalEvent& a, const CalEvent& b) {
    return std::tie(a.icsuid, a.recurrence_id) < std::tie(b.icsuid, b.recurrence_id);
  });
  json out = json::array();
  for (const CalEvent& e : events) out.push_back(reading_of(e));
  return out;
}

bool same_events(const std::string& mine, const std::string& theirs) {
  json a = readings_of(ics_parse_events(mine, "", ""));
  return !a.empty() && a == readings_of(ics_parse_events(theirs, "", ""));
}

// The logical lines of a text, empty ones left out.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines = ics_unfold(text);
  std::erase_if(lines, [](const std::string& l) { return l.empty(); });
  return lines;
}

std::pair<size_t, size_t> resources_apart(const std::string& a, const std::string& b) {
  return {cal_events_apart(ics_parse_events(a, "", ""), ics_parse_events(b, "", "")),
          dav_lines_apart(lines_of(a), lines_of(b))};
}

// A client that changes an event keeps its SEQUENCE or raises it, never
// lowers it, and each write of the engine's raises it: a copy one of whose
// events says less than text's says of it was not made on text, however
// like it the copy reads.
bool events_may_stand_on(const std::string& text, const std::string& copy) {
  const std::vector<CalEvent> copy_events = ics_parse_events(copy, "", "");
  for (const CalEvent& e : ics_parse_events(text, "", "")) {
    for (const CalEvent& c : copy_events) {
      if (c.icsuid == e.icsuid && c.recurrence_id == e.recurrence_id && c.sequence_no < e.sequence_no) return false;
    }
  }
  return true;
}

const DavResourceKind kCalendarResource{"calendar", "text/calendar; charset=utf-8", same_event, same_events,
                                         "VCALENDAR", resources_apart, events_may_stand_on};

CalWriteOutcome with_events(const std::string& href, DavWriteOutcome written) {
  CalWriteOutcome out;
  static_cast<DavWriteOutcome&>(out) = std::move(written);
  if (!out.text.empty()) out.server_events = ics_parse_events(out.text, href, out.etag);
  return out;
}

}  // namespace

std::string cal_reading_digest(std::vector<CalEvent> events) {
  return sha256_hex(json_dump_safe(readings_of(std::move(events))));
}

std::vector<std::string> caldav_versions_under(const std::optional<std::string>& known,
                                               const std::vector<std::string>& sent, const std::string& copy) {
  return dav_versions_under(kCalendarResource, known, sent, copy);
}

bool caldav_fetch_resource(const CalDav& dav, const std::string& href, std::vector<CalEvent>& events,
                           std::string& etag) {
  std::string text;
  std::string fetched_etag;
  if (!dav_fetch_resource(dav, href, text, fetched_etag)) return false;
  events = ics_parse_events(text, href, fetched_etag);
  etag = std::move(fetched_etag);
  return true;
}

CalWriteOutcome caldav_put_resource(const CalDav& dav, const DavWrite& write) {
  DavWriteOutcome out;
  dav_put_guarded(dav, kCalendarResource, write, out);
  return with_events(write.href, std::move(out));
}

CalWriteOutcome caldav_put_resource(const CalDav& dav, const std::string& href, const std::string& ics,
                                    const std::string& known_etag, bool create) {
  return caldav_put_resource(dav, dav_text_write(href, ics, known_etag, create));
}

CalWriteOutcome caldav_delete_resource(const CalDav& dav, const DavWrite& write) {
  DavWriteOutcome out;
  dav_delete_guarded(dav, kCalendarResource, write, out);
  return with_events(write.href, std::move(out));
}

CalWriteOutcome caldav_delete_resource(const CalDav& dav, const std::string& href, const std::string& known_etag) {
  return caldav_delete_resource(dav, dav_text_write(href, "", known_etag));
}

}  // namespace orvane
