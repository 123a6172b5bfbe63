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

#include <array>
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

// One event, or one occurrence of a recurring event (then `occurrenceMs` is
// the occurrence's start and every occurrence shares `id`).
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
  double occurrenceMs = 0;
};

std::vector<PlatformCalendar> calendarList();
std::optional<PlatformCalendar> calendarDefault();

// Every occurrence that overlaps the window, recurring events expanded, in
// the store's order.
std::vector<PlatformEvent> calendarEventsInWindow(double startMs, double endMs);

// The time zone a new event starts with, and whether a zone of that name
// exists in the system's zone database.
std::string calendarDefaultTimeZone();
bool calendarTimeZoneExists(const std::string& name);

// Stores a new event; on success `event.id` holds its new identifier, on
// refusal `error` tells why.
bool calendarSaveEvent(PlatformEvent& event, std::string& error);

}  // namespace orvane::systemdata
