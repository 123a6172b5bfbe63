#pragma once
// A calendar change made here merged with the server's copy of its
// resource, both compared with the version the change was made on:
// component by component (the event and its overridden occurrences, by UID
// and RECURRENCE-ID) and field by field (three_way.h). What only one side
// changed takes that side's value, lists (attendees, excluded and added
// dates) take what each side added or removed, and the lines the engine
// does not map stay the server's. A component one side removed goes,
// unless the other side changed it: changed on the server and removed
// here it is contested; removed on the server and changed here it stays,
// as a resource deleted under an edit is written anew. A series is merged
// as a whole: where one side moved its start, the other side's overrides
// and exclusions move along; an override one side made or changed whose
// occurrence the other side removed (an EXDATE, a COUNT or UNTIL that ends
// the series sooner) is contested, never written beside its removal.

#include <string>
#include <vector>

#include "store/records/calendar.h"

namespace orvane {

struct EventMerge {
  // theirs' records (with their text) taking mine's changes, then the
  // components only mine has.
  std::vector<CalEvent> events;
  // What both sides changed otherwise: "<field> of <uid> <recurrence id>".
  std::vector<std::string> contested;
};

// base, mine and theirs are the resource's events in the three versions;
// a component without a base on both sides differs where they differ.
// With mine_wins a contested field takes mine's value (still named in
// contested), and a component changed on one side and removed on the
// other follows mine.
EventMerge cal_merge_events(const std::vector<CalEvent>& base, const std::vector<CalEvent>& mine,
                            const std::vector<CalEvent>& theirs, bool mine_wins);

// How many fields of the components of a and b say otherwise (a
// component only one holds: each field it sets).
size_t cal_events_apart(const std::vector<CalEvent>& a, const std::vector<CalEvent>& b);

// What the components of a and b say otherwise, named as a contested
// field is ("<field> of <uid> <recurrence id>", "exdates" and "rdates"
// among the fields), and "removal of" a component only one holds.
std::vector<std::string> cal_events_otherwise(const std::vector<CalEvent>& a, const std::vector<CalEvent>& b);

// Records as the engine reads them back from the text written of them, to
// be compared with versions read from a server: how a value is spelt is
// no change.
std::vector<CalEvent> cal_events_as_read(const std::vector<CalEvent>& events);

}  // namespace orvane
