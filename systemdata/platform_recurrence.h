#pragma once
// Linux stand-in for the platform's expansion of recurring events into the
// occurrences of a time window.
//
// A series steps in the wall-clock time of its own zone, so a weekly 09:00
// Berlin meeting stays at 09:00 Berlin time across the changes to and from
// summer time; a floating series steps in civil time. A step that falls on a
// day its month lacks (the 31st, 29 February) has no occurrence.
//
// An all-day event is a span of dates of this computer's zone
// (timeZoneLocal): it begins at the local midnight of the date on which its
// start falls and ends at the local midnight as many days later as its
// stored times are days apart, so an event stored at another zone's
// midnights spans whole local days. Its series steps on those dates.

#include "systemdata/platform_calendar.h"

#include <vector>

namespace orvane::systemdata {

// A rule with no end over a very long window lists this many occurrences of
// its series and no more, rather than filling memory.
inline constexpr long long kMaxOccurrences = 50000;

// The occurrences of `event` that overlap the window, in order of time. An
// event without a rule is its own single occurrence. Only the event's times,
// zone, all-day flag and rule are read.
std::vector<Occurrence> recurrenceOccurrences(const PlatformEvent& event, double windowStartMs,
                                              double windowEndMs);

}  // namespace orvane::systemdata
