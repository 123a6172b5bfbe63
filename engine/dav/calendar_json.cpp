/*
 * Turns calendar records into JSON without touching the store or the network. The occurrence form
 * is layered on the short event form, which the full form also extends, so a key added to the
 * common part of an event shows in all three.
 */
#include "dav/calendar_json.h"

#include "dav/ical_writer.h"
#include "store/base/text.h"

namespace orvane {

json calendar_json(const CalendarInfo& c) {
  return json{
      {"id", c.id},
      {"account_id", c.account_id},
      {"path", c.path},
      {"name", c.name},
      {"description", c.description},
      {"color", c.color},
      {"sort_order", int64_t{c.sort_order}},
      {"read_only", c.read_only},
      {"visible", c.visible},
      {"ctag", c.ctag},
      {"has_sync_token", !c.sync_token.empty()},
  };
}

// The status is lowercased on the way out, so a stored "CONFIRMED" reaches clients as "confirmed";
// the other texts go out as they are stored.
json cal_event_json(const CalEvent& e, bool full) {
  json attendees = json::array();
  for (const CalAttendee& a : e.attendees) {
    attendees.push_back({{"name", a.name}, {"email", a.email}, {"partstat", a.partstat}});
  }
  json j{
      {"id", e.id},
      {"calendar_id", e.calendar_id},
      {"account_id", e.account_id},
      {"icsuid", e.icsuid},
      {"href", e.href},
      {"etag", e.etag},
      {"title", e.title},
      {"description", e.description},
      {"location", e.location},
      {"status", ascii_lower(e.status)},
      {"all_day", e.all_day},
      {"tzid", e.tzid},
      {"start", epoch_to_iso(e.start_epoch)},
      {"end", epoch_to_iso(e.end_epoch)},
      {"start_epoch", e.start_epoch},
      {"end_epoch", e.end_epoch},
      {"organizer", {{"name", e.organizer_name}, {"email", e.organizer_email}}},
      {"attendees", std::move(attendees)},
  };
  // Occurrences are built with full off, so the raw iCalendar text is not repeated for each
  // repetition of an event.
  if (full) {
    j["rrule"] = e.rrule;
    j["recurrence_id"] = e.recurrence_id;
    j["exdates"] = e.exdates;
    j["rdates"] = e.rdates;
    j["has_alarm"] = e.has_alarm;
    j["alarm_offset_seconds"] = e.alarm_offset_seconds;
    j["sequence"] = int64_t{e.sequence_no};
    j["ics"] = e.ics;
  }
  return j;
}

// Needs i.event to point at a live event, as it is dereferenced unchecked.
json cal_instance_json(const CalInstance& i) {
  json j = cal_event_json(*i.event, false);
  j["event_id"] = i.event->id;
  j["instance_id"] = i.instance_id;
  j["instance_start"] = epoch_to_iso(i.instance_start);
  j["instance_end"] = epoch_to_iso(i.instance_end);
  j["instance_start_epoch"] = i.instance_start;
  j["instance_end_epoch"] = i.instance_end;
  j["is_override"] = i.is_override;
  // Overwrites the event's own times copied in above; "id" stays the event's, equal to "event_id".
  j["start"] = epoch_to_iso(i.instance_start);
  j["end"] = epoch_to_iso(i.instance_end);
  j["start_epoch"] = i.instance_start;
  j["end_epoch"] = i.instance_end;
  return j;
}

}  // namespace orvane
