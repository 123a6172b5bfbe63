/*
 * Flattens an event's people into one string; with no names or addresses it is one space.
 */
#include "store/records/calendar.h"

namespace orvane {

std::string participants_text(const CalEvent& e) {
  std::string out = e.organizer_name + " " + e.organizer_email;
  for (const CalAttendee& a : e.attendees) out += " " + a.name + " " + a.email;
  return out;
}

}  // namespace orvane
