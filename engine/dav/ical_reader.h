#pragma once
// Reading iCalendar resources into CalEvent records.
//
// Lenient by design: the reader never fails and skips what it doesn't map.
// Every DATE-TIME is taken as a UTC wall-clock value, so 20240301T090000,
// 20240301T090000Z and the first with any TZID give the same epoch seconds;
// the TZID text travels along to be written back. The one instant compared
// with a wall clock, the RECURRENCE-ID of an override given in UTC for a
// start with a TZID, gets its epoch on that zone's clocks (time_zones.h).

#include <cstdint>
#include <string>
#include <vector>

#include "store/records/calendar.h"

namespace orvane {

// The VEVENTs of one resource text, in text order, masters and overrides
// side by side, each carrying href and etag. Events without a UID are dropped.
std::vector<CalEvent> ics_parse_events(const std::string& text, const std::string& href,
                                       const std::string& etag);

// The logical lines of a text: physical lines cut at LF (one trailing CR
// dropped), a line starting with a blank or tab joined to the previous one
// without that character.
std::vector<std::string> ics_unfold(const std::string& text);

// A content line cut at its first ":" outside double quotes: the name and
// each parameter as written (quotes kept, cut at ";" outside quotes), then
// the value.
struct IcsLineParts {
  std::vector<std::string> head;
  std::string value;
};
IcsLineParts ics_line_parts(const std::string& line);

// The attendee an ATTENDEE line names, as reading the event gives it.
CalAttendee ics_attendee(const std::string& line);

// Epoch seconds of YYYYMMDD or YYYYMMDDTHHMMSS (anything after the fifteenth
// character is ignored); 0 when the first eight characters aren't digits.
// Out-of-range months and days roll over.
int64_t ical_dt_to_epoch(const std::string& text);

// Pieces between separators, empty ones included: n separators give n + 1
// pieces.
std::vector<std::string> split(const std::string& text, char sep);

// TEXT escapes undone: \n and \N give a line feed; \, \; and \\ give the
// second character; any other backslash stays as written.
std::string ical_unescape(const std::string& text);

// Seconds of a DURATION value such as -PT15M or P1DT2H (a month counts as
// 30 days, years as nothing); 0 for anything that isn't one. Saturates
// instead of overflowing.
int64_t parse_duration_seconds(const std::string& text);

// A decimal int32 the lenient way: leading white space skipped, an optional
// sign, digits up to the first non-digit, 0 without digits; values beyond
// the int32 range are clamped to it.
int32_t ical_int32(const std::string& text);

}  // namespace orvane
