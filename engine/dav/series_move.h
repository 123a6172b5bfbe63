#pragma once
// A recurring series moved by a change of its master's start. What the
// series says of single occurrences moves with it by the same time, as
// calendar programs move a series: an excluded occurrence stays excluded,
// an overridden one is replaced once (and the override's own times move
// too), and a series that ended at an UNTIL keeps its last occurrence.

#include <vector>

#include "store/records/calendar.h"

namespace orvane {

// The master as moved (its start_epoch no longer that of was): its
// EXDATEs, and the UNTIL of a rule the move left as it was, shifted by the
// start's change, written in the moved master's form (UNTIL in its own).
void series_move_master(const CalEvent& was, CalEvent& moved);

// An override of that series moved along: its RECURRENCE-ID (in the moved
// master's form), its start and its end.
void series_move_override(const CalEvent& was, const CalEvent& moved, CalEvent& override_event);

// The records of one version of a series whose master is was (records,
// other events among them) read in that series moved to frame's start, to
// be compared with a version of it moved there: the overrides moved along
// (series_move_override) and the master's EXDATEs too, in frame's form;
// the master's own fields stay was's.
void series_move_along(const CalEvent& was, const CalEvent& frame, std::vector<CalEvent>& records);

// The records of a series' resource (records, as stored) after its master
// changed from was to now: the master replaced by now; the overrides moved
// along with a moved start, each as a new version of itself; and those of
// occurrences the series had and no longer has (a COUNT or UNTIL that ends
// it sooner, a rule removed) gone, as the occurrences they replaced are.
// An override that replaced no occurrence of the series stays. False when
// no override moved or went.
bool series_change_records(const CalEvent& was, const CalEvent& now, std::vector<CalEvent>& records);

}  // namespace orvane
