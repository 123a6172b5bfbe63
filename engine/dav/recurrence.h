#pragma once
// Recurring events expanded into the occurrences of a time window.
//
// Times are wall-clock values taken as UTC (a day is always 86400 seconds).
// The work per series is bounded whatever its rule says: a daily series is
// followed for at most 20,000 steps, a weekly one for 5,200 weeks, a monthly
// one for 12,000 months and a yearly one for 2,000 years (none past 9999).

#include <cstdint>
#include <string>
#include <vector>

#include "store/calendar.h"

namespace orvane {

// One occurrence: a copy of the master for a generated occurrence, of the
// override record for a replaced one.
struct CalInstance {
  CalEvent event;
  int64_t instance_start = 0;
  int64_t instance_end = 0;
  std::string instance_id;  // the occurrence's RECURRENCE-ID text
  bool is_override = false;
};

// The occurrences of one calendar's events (masters and overrides, records
// with distinct ids) that overlap [from, to), sorted by start. Overrides
// replace the occurrence their RECURRENCE-ID names; EXDATEs and cancelled
// overrides remove theirs; RDATEs add occurrences.
std::vector<CalInstance> expand_events(const std::vector<CalEvent>& events, int64_t from, int64_t to);

}  // namespace orvane
