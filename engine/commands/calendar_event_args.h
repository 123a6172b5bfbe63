#pragma once
// Reading the event fields of the calendar write commands: times given as
// epoch numbers or ISO 8601 texts, the fields a client may set on an
// event, and the occurrence an instance command names.

#include <cstdint>
#include <string>

#include "store/calendar.h"
#include "store/json_util.h"

namespace orvane {

// The object the event's fields are read from: args "event" when that is
// an object, else args itself.
const json& event_fields(const json& args);

// Epoch seconds of an ISO 8601 date or date-time, basic or extended form.
// A trailing "Z" or a +hh:mm / -hhmm offset is honoured; a text without one
// is UTC wall-clock time. 0 when it does not start with a date.
int64_t iso_text_to_epoch(const std::string& text);

// The time under epoch_key when that is a JSON number (cut to an integer),
// else the ISO text under iso_key, else def.
int64_t event_time_arg(const json& fields, const char* epoch_key, const char* iso_key, int64_t def);

// Sets on e every field the object names (title, description, location,
// status, all_day, tzid, start and end, rrule, organizer, attendees,
// alarm); a value of the wrong JSON type keeps the field as it is. A start
// or end that changes drops its raw text.
void apply_event_fields(const json& fields, CalEvent& e);

// The occurrence id an instance command names, in the event's own
// iCalendar form: "instance_id" of args (an extended ISO text is turned
// into that form), else the occurrence at "instance_start_epoch", else the
// first one. False when "instance_id" does not start with a date.
bool instance_id_arg(const json& args, const CalEvent& base, std::string& instance_id);

}  // namespace orvane
