#pragma once
// Writing CalEvent records as iCalendar text, and the time forms used across
// the calendar code. An event read from a server is written back into the
// text it came from, so that what the record does not map (X- properties,
// CATEGORIES, CLASS, alarm details, time-zone definitions...) survives an
// edit.

#include <cstdint>
#include <string>
#include <vector>

#include "store/records/calendar.h"

namespace orvane {

// One VEVENT, CR LF lines folded at 73 bytes; DTSTAMP is the current time.
std::string ics_build_vevent(const CalEvent& e);

// The VEVENT of e in its stored text (e.ics): the properties whose fields
// differ from what that text says are rewritten from the record (DTSTAMP
// always; the HTML description X-ALT-DESC goes with a changed
// DESCRIPTION), every other line stays as written. Attendees are matched by
// address: a changed one's line gets the record's CN and PARTSTAT and keeps
// its other parameters. Properties the text lacks go before the event's
// first component (its alarms). Without a VEVENT in e.ics, ics_build_vevent.
std::string ics_merge_vevent(const CalEvent& e);

// The VCALENDAR sent for one resource: masters first, then overrides, each
// group in the given order, each by ics_merge_vevent. original is the
// resource's text as the server has it: an event is merged into its
// VEVENT there (the same UID and RECURRENCE-ID) when it has one, else into
// its own stored text, so that what another client added to the server's
// copy stays; the calendar's own lines and components other than VEVENTs
// (VTIMEZONE, X-WR-...) are those of original; a fixed header when
// original holds no VCALENDAR. A zone an event's times name that no
// VTIMEZONE of original defines gets one from the zone database
// (ics_vtimezone).
std::string ics_build_resource(const std::vector<CalEvent>& events, const std::string& original = "");

// Time forms of the UTC breakdown of t.
std::string epoch_to_ical_utc(int64_t t);    // 20240301T090000Z
std::string epoch_to_ical_local(int64_t t);  // 20240301T090000 (floating)
std::string epoch_to_ical_date(int64_t t);   // 20240301
std::string epoch_to_iso(int64_t t);         // 2024-03-01T09:00:00Z

// The value of instant t in e's own form: a date for all-day events, a
// floating time for events with a TZID or a floating start, else UTC.
// Recurrence ids and EXDATEs of occurrences are written this way.
std::string ical_raw_for(const CalEvent& e, int64_t t);

}  // namespace orvane
