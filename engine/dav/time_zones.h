#pragma once
// Where the calendar's wall-clock times meet instants. Events keep the wall
// clock of their own zone (epoch seconds taken as UTC, see ical_reader.h);
// the system's zone database (zoneinfo/zone_database.h) turns an
// instant into that wall clock and back when a value is given as an
// instant: a UTC UNTIL, EXDATE or RECURRENCE-ID in a series with a TZID, a
// client's time with an offset. It also gives the VTIMEZONE a resource
// written with a TZID carries.
//
// A TZID the database does not know (a name another client made up, with
// its own VTIMEZONE in the resource) converts nothing.

#include <cstdint>
#include <string>

namespace orvane {

// Whether tzid names a zone of the system's database.
bool tz_known(const std::string& tzid);

// The wall clock of tzid at instant utc; utc itself for an unknown zone.
int64_t tz_wall_of(const std::string& tzid, int64_t utc);

// The instant at which tzid's clocks read wall (a reading skipped in spring
// counts with the offset from before the change); wall itself for an
// unknown zone.
int64_t tz_instant_of(const std::string& tzid, int64_t wall);

// An iCalendar DATE or DATE-TIME value as a time of a series whose start
// has tzid: a UTC value (ending in "Z") is an instant, read on tzid's
// clocks; any other value is already a wall clock. ical_dt_to_epoch when
// tzid is empty or unknown.
int64_t ical_wall_epoch(const std::string& value, const std::string& tzid);

// The VTIMEZONE component of tzid, CR LF lines, built from the zone's
// current rules: one STANDARD observance, and a DAYLIGHT one with yearly
// rules where the zone changes its clocks. Empty for an unknown zone, and
// for one whose change dates no yearly rule can name.
std::string ics_vtimezone(const std::string& tzid);

}  // namespace orvane
