#pragma once
// Recurring events expanded into the occurrences of a time window.
//
// Times are wall-clock values taken as UTC (a day is always 86400 seconds);
// rrule.h tells how a rule gives the starts and what bounds its work. A
// series whose start has a TZID reads its UTC values (UNTIL, EXDATE, RDATE
// and its overrides' RECURRENCE-IDs) as instants on that zone's clocks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/records/calendar.h"

namespace orvane {

// One occurrence: the master for a generated occurrence, the override
// record for a replaced one. The occurrences of one series share one copy
// of its record, since a long series would otherwise repeat the event text
// in every occurrence.
struct CalInstance {
  std::shared_ptr<const CalEvent> event;
  int64_t instance_start = 0;
  int64_t instance_end = 0;
  std::string instance_id;  // the occurrence's RECURRENCE-ID text
  bool is_override = false;
};

// The occurrences of one calendar's events (masters and overrides, records
// with distinct ids) that overlap [from, to), sorted by start. Overrides
// replace the occurrence their RECURRENCE-ID names; EXDATEs and cancelled
// overrides remove theirs; RDATEs add occurrences. The records move into
// the occurrences: a caller done with them hands them over (std::move)
// rather than have them copied.
std::vector<CalInstance> expand_events(std::vector<CalEvent> events, int64_t from, int64_t to);

// Whether the series of master (its start, rule and RDATEs; its EXDATEs
// not counted) has an occurrence at the wall-clock time t: whether an
// override whose RECURRENCE-ID names t replaces one of its occurrences.
bool series_occurs_at(const CalEvent& master, int64_t t);

// The occurrence of master's series that instance_id (a RECURRENCE-ID
// value) names, as the master alone makes it: a record of no id with the
// master's fields, the occurrence's times, and no rule or dates of its
// own. An override of the occurrence starts from it, and one that says
// what it says changes nothing.
CalEvent series_occurrence_record(const CalEvent& master, const std::string& instance_id);

}  // namespace orvane
