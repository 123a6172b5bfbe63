#pragma once
// Linux stand-in for the system calendar store: calendar.json in the data
// directory.
//
//   {"defaultCalendarId": "...",
//    "calendars": [{"id", "title", "color": [r, g, b] (sRGB, 0..1),
//                   "sourceTitle", "sourceType", "allowsContentModifications"}],
//    "events": [{"id", "calendarId", "title", "startMs", "endMs", "allDay",
//                "timezone", "location", "notes", "status" (platform code),
//                "attendees": [url], "alarms": [offset seconds],
//                "recurrence": {"frequency", "interval", "endMs" |
//                               "occurrenceCount"}}]}

#include "systemdata/json_reading.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::systemdata {

struct PlatformCalendar {
  std::string id;
  std::string title;
  std::optional<std::array<double, 3>> srgb;  // none: no colour, or not sRGB-convertible
  std::string sourceTitle;
  int sourceType = 0;
  bool allowsContentModifications = true;
};

// Frequencies 0 daily, 1 weekly, 2 monthly, 3 yearly.
struct RecurrenceRule {
  int frequency = 0;
  long long interval = 1;
  std::optional<double> endMs;
  std::optional<long long> occurrenceCount;
};

// One event of the store.
struct PlatformEvent {
  std::string id;
  std::string calendarId;
  std::string title;
  double startMs = 0;
  double endMs = 0;
  bool allDay = false;
  std::string timezone;  // empty: floating
  std::string location;
  std::string notes;
  int status = 0;  // 0 none, 1 confirmed, 2 tentative, 3 cancelled
  std::vector<std::string> attendeeUrls;
  std::optional<RecurrenceRule> rule;
  std::vector<double> alarmOffsets;  // seconds relative to the start
};

// The times the store keeps: from the start of year 1 to the end of year
// 9999, in milliseconds since 1970-01-01T00:00:00Z.
inline constexpr double kCalendarEarliestMs = -62135596800000.0;
inline constexpr double kCalendarLatestMs = 253402300800000.0;  // 10000-01-01T00:00:00Z
// An event starts within those years and ends within them or at their end,
// the first instant of the year 10000.
bool calendarTimesInRange(double startMs, double endMs);

// The calendar store as its file holds it.
struct CalendarStore {
  std::vector<PlatformCalendar> calendars;
  std::string defaultCalendarId;  // as the file names it, maybe of no calendar
  std::vector<PlatformEvent> events;  // in the file's order; those with times
                                      // outside the calendar are left out
};

// The store, read again only when its file has changed since it was last
// read or written; none, with the reason in `error`, when it cannot be read.
// A missing store reads as empty. What it gives stays valid until the next
// call of calendarRead or calendarSaveEvent: only the reader thread calls
// them.
const CalendarStore* calendarRead(std::string& error);

std::optional<PlatformCalendar> calendarDefaultIn(const CalendarStore& store);

// One occurrence of an event: an event without a rule has one, at its own
// times.
struct Occurrence {
  double startMs = 0;
  double endMs = 0;
};

// Calls `each`, in the store's order, with every event that has occurrences
// overlapping the window and those occurrences in order of time.
using EventOccurrences =
    std::function<void(const PlatformEvent& event, const std::vector<Occurrence>& occurrences)>;
void calendarEventsInWindow(const CalendarStore& store, double startMs, double endMs,
                            const EventOccurrences& each);

// The time zone a new event starts with (this computer's, or none when the
// database has no name for it), and whether a zone of that name exists in
// the system's zone database.
std::string calendarDefaultTimeZone();
bool calendarTimeZoneExists(const std::string& name);

// Adds a new event to the store that calendarRead gave last and writes the
// store; on success `event.id` holds its new identifier, on refusal `error`
// tells why. The caller holds the DataDirLock from that read on.
bool calendarSaveEvent(PlatformEvent& event, std::string& error);

}  // namespace orvane::systemdata
