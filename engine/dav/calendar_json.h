#pragma once
// The JSON shapes of calendars, events and expanded occurrences that
// clients receive. Times as text are UTC ISO texts of the stored epochs.

#include "dav/recurrence.h"
#include "store/base/json_util.h"
#include "store/records/calendar.h"

namespace orvane {

// A calendar; its sync token is never shown, only whether it has one.
json calendar_json(const CalendarInfo& c);

// An event; the full form adds the recurrence fields, the alarm, the
// sequence number and the iCalendar text.
json cal_event_json(const CalEvent& e, bool full);

// An occurrence: the short form of its event with the occurrence's own
// start and end, plus "event_id", "instance_id" and the instance times.
json cal_instance_json(const CalInstance& i);

}  // namespace orvane
