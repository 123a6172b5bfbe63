#pragma once
// How a CalEvent maps onto a cal_events row: the column list every event
// query selects, the reader of such a row, and the JSON text of the
// attendee list. Runs under the caller's store lock; keeps no state.

#include <string>
#include <vector>

#include "store/records/calendar.h"
#include "store/sql.h"

namespace orvane {

// The 28 event columns in the order row_cal_event reads them, for
// "SELECT " + kCalEventColumns + " FROM cal_events ...".
extern const char* const kCalEventColumns;

// The event in the current row of st, whose first 28 result columns are
// kCalEventColumns. JSON columns that do not hold an array read as empty
// lists; an attendee element that is not an object reads as an attendee
// with empty name and address.
CalEvent row_cal_event(const Statement& st);

// Compact JSON array with one {"email","name","partstat"} object per
// attendee, in order.
std::string attendees_json_of(const std::vector<CalAttendee>& attendees);

}  // namespace orvane
