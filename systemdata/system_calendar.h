#pragma once
// The calendar operations of the helper: status, access request, calendars,
// events of a window, event creation.

#include "systemdata/platform_calendar.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace orvane::systemdata {

using Json = nlohmann::json;

std::string reportedCalendarStatus();
void requestCalendarAccess(const Json& id);
void listCalendars(const Json& id);
void listEvents(const Json& id, const Json& request);
void createEvent(const Json& id, const Json& request);

Json calendarDict(const PlatformCalendar& calendar, const std::string& defaultId);
Json eventDict(const PlatformEvent& event);
std::optional<RecurrenceRule> recurrenceRule(const Json& recurrence);

}  // namespace orvane::systemdata
