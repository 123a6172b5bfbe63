#pragma once
// Reading the event fields of the calendar write commands: times given as
// epoch numbers or ISO 8601 texts, the fields a client may set on an
// event, and the occurrence an instance command names.
//
// Event times are wall clocks taken as UTC, as the engine shows them (see
// dav/ical_reader.h): a text without an offset, or with "Z", is the wall
// clock itself, so that an event read and sent back unchanged stays where
// it is. A text with a numeric offset ("+08:00") is an instant; an event
// with a TZID gets that instant's wall clock in its zone, any other the
// UTC one.

#include <cstdint>
#include <optional>
#include <string>

#include "commands/arg_reader.h"
#include "store/base/json_util.h"
#include "store/records/calendar.h"

namespace orvane {

// The object the event's fields are read from: args "event" when that is
// an object, else args itself.
const json& event_fields(const json& args);

// Checks through in the types of every argument the calendar write
// commands read besides the event's id or calendar: the scope and
// occurrence of an instance command, "event" when given, and the event's
// fields.
void check_event_args(const json& args, ArgReader& in);

// An ISO 8601 date or date-time in basic or extended form: YYYY-MM-DD,
// then optionally "T" (or a blank) and hh:mm, hh:mm:ss or hh:mm:ss.fff,
// then optionally "Z" or a +hh:mm / -hhmm / +hh offset. The date and time
// must exist (years 1 to 9999); surrounding blanks are ignored.
struct IsoTime {
  int64_t wall = 0;               // the digits as written, taken as UTC
  std::optional<int64_t> offset;  // seconds east of UTC, when numeric
};
std::optional<IsoTime> parse_iso_time(const std::string& text);

// The time under epoch_key when that is a JSON number (cut to an integer),
// else the ISO text under iso_key, for an event in tzid; def when neither
// is there. False, with the refusal's text in error, for a text that is no
// date or date-time, an epoch outside the years 1 to 9999, and an offset
// for an event whose tzid is no known zone.
bool event_time_arg(const json& fields, const char* epoch_key, const char* iso_key, const std::string& tzid,
                    int64_t def, int64_t& value, std::string& error);

// Sets on e every field the object names (title, description, location,
// status, all_day, tzid, start and end, rrule, organizer, attendees,
// alarm); a value of the wrong JSON type keeps the field as it is. A start
// or end that changes drops its raw text. For a new event, an end that is
// not named is an hour after the start (a day for an all-day event).
// Returns the refusal's text (a time as event_time_arg refuses it, a new
// tzid that names no zone, an end before the start or after the year 9999,
// the end a new event's start implies included, an rrule the engine's
// recurrence reader cannot follow), e then half changed; empty when every
// field was applied.
std::string apply_event_fields(const json& fields, CalEvent& e, bool new_event = false);

// The occurrence id an instance command names, in the event's own
// iCalendar form: "instance_id" of args (an extended ISO text, or one with
// an offset, is turned into that form), else the occurrence at
// "instance_start_epoch", else the first one. False, with the refusal's
// text in error, when "instance_id" is no date or date-time or the epoch
// lies outside the years 1 to 9999.
bool instance_id_arg(const json& args, const CalEvent& base, std::string& instance_id, std::string& error);

}  // namespace orvane
