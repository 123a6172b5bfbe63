#pragma once
// Reads calendar.json (format in platform_calendar.h) straight into the
// store's records in one pass over the text, without a JSON value of the
// whole file in between: building that value and freeing it again took
// most of the time a store of tens of thousands of events took to read.
//
// The records are those a JSON value of the file would give read leniently:
// members of the wrong type read as absent, of members named twice the last
// counts, elements that are no object are passed over, and an event whose
// times are missing or outside the calendar is left out.

#include "systemdata/platform_calendar.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::systemdata {

// The store that `text`, the calendar file's content, holds; none, with the
// reason in `error`, when it is not JSON, not an object, nested deeper than
// kMaxJsonDepth or has "calendars" or "events" that are no list.
std::optional<CalendarStore> calendarStoreOf(std::string_view text, std::string& error);

// The event that `text`, one event's JSON object as the store holds it,
// describes; none when it is no such object or its times are missing or
// outside the calendar.
std::optional<PlatformEvent> calendarEventOf(std::string_view text);

}  // namespace orvane::systemdata
