#pragma once
// The starts a recurrence rule gives one series.
//
// Each period of the rule's frequency (year, month, week, day, hour, minute
// or second), every INTERVAL-th from the series start, is filled with the
// days and times its BYxxx parts name: a part finer than the frequency
// expands the period, one as coarse or coarser limits it, and BYSETPOS then
// picks from the period's sorted set. Times are wall-clock values taken as
// UTC (a day is always 86400 seconds). The series start is always the first
// start and counts towards COUNT, whether or not the rule would give it.
//
// The work per series is bounded whatever the rule says: a daily rule is
// followed for 20,000 days, a weekly one for 5,200 weeks, a monthly one for
// 12,000 months, a yearly one for 2,000 years, an hourly, minutely or
// secondly one for 480,000 periods; no series gives more than 100,000
// starts, and none past the year 9999. A rule without COUNT is followed
// from the first period that can reach the starts asked for, worked out
// from its interval, so that a series begun long ago still shows today; a
// rule with COUNT counts its starts from the series start.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace orvane {

// Starts of the series beginning at start under rule, ascending, from
// start up to limit and the rule's UNTIL (the whole UNTIL day for an
// all-day series; a UTC one read on the clocks of tzid, the zone of the
// series' start, see time_zones.h) and COUNT. Starts before reach may be
// left out (start itself is always there). A rule without a known FREQ,
// or a start outside the years 0 to 9999, gives start alone.
std::vector<int64_t> rrule_starts(const std::string& rule, int64_t start, bool all_day, int64_t limit,
                                  const std::string& tzid = "",
                                  int64_t reach = std::numeric_limits<int64_t>::min());

// Whether rule is one this reader follows and a server takes: a known FREQ,
// and every part a NAME=value pair of a name it reads, its value as the
// standard writes it (digits within the part's range, weekday names, a
// date or date-time for UNTIL; no empty part or list piece), or an
// experimental X- one. Any other text gives the series its start alone
// here, and a server refuses it.
bool rrule_readable(const std::string& rule);

}  // namespace orvane
