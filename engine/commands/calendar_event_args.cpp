/*
 * Turns the loosely typed JSON of a calendar write into values on a CalEvent. Callers run the type
 * check first and then apply the fields, because the applying code passes over values of a wrong
 * type without a word. Each time takes one path: an epoch number is range checked, a text is
 * parsed to its digits and offset and then brought to the event's wall clock. Occurrence ids go
 * through the same parser and zone step. Nothing is kept between calls; a refusal travels back as
 * text for the caller to wrap in its reply.
 */
#include "commands/calendar_event_args.h"

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "dav/rrule.h"
#include "dav/time_zones.h"
#include "store/base/clock.h"
#include "store/base/text.h"

namespace orvane {

namespace {

constexpr int64_t kFirstInstant = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kLastInstant = 253402300799;   // 9999-12-31T23:59:59Z
constexpr int64_t kDefaultDuration = 3600;
constexpr int64_t kDay = 86400;

// Both limits are themselves allowed.
bool in_years(int64_t t) { return t >= kFirstInstant && t <= kLastInstant; }

std::string outside_years(const char* key) { return std::string(key) + " is outside the years 1 to 9999"; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads text as an ISO 8601 date or date-time, a piece at a time.
struct IsoReader {
  // Only a reference, so the text must outlive the reader; parse_iso_time keeps its trimmed copy
  // in a local for that.
  const std::string& s;
  size_t at = 0;

  bool take(char c) {
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
  }
  bool take_any(const char* chars) {
    // The view ends before the terminating zero of chars, so a zero byte inside the text matches
    // nothing.
    if (at >= s.size() || std::string_view(chars).find(s[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  }
  bool digit_next() const { return at < s.size() && is_digit(s[at]); }
  // n digits as a number; false when fewer are there.
  bool number(size_t n, int& value) {
    value = 0;
    for (size_t i = 0; i < n; ++i, ++at) {
      // A failed read does not rewind: at stays behind the digits already taken and value holds a
      // part. Callers must give up on false and not try another form.
      if (!digit_next()) return false;
      value = value * 10 + (s[at] - '0');
    }
    return true;
  }
  // hh, then mm with or without a colon (which must be followed by mm);
  // colon tells which.
  bool hours_minutes(int& hours, int& minutes, bool minutes_needed, bool& colon) {
    minutes = 0;
    if (!number(2, hours)) return false;
    colon = take(':');
    // "0800" goes on to the minutes because a digit follows, "08" stops with 0 minutes if they are
    // optional, and "08:" fails because the colon promises them.
    if (colon || minutes_needed || digit_next()) return number(2, minutes);
    return true;
  }
};

// The wall-clock epoch of a calendar date and time that exists.
std::optional<int64_t> civil_epoch(int y, int mo, int d, int h, int mi, int sec) {
  // Second 60 is let through for leap seconds and simply adds up, so 23:59:60 becomes 00:00:00 of
  // the next day. The day has no upper limit here, as the round trip below finds those too large.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  // A day past the month's end rolls over: 31 April becomes 1 May, which reads back as day 1 and
  // not 31.
  int64_t day = timegm_utc(&tm);
  std::tm back{};
  gmtime_utc(day, back);
  if (back.tm_mday != d) return std::nullopt;  // 31 April, 29 February of a common year
  return day + h * 3600 + mi * 60 + sec;
}

// A time text's wall clock for an event in tzid; none when it has an
// offset and tzid is no known zone.
std::optional<int64_t> wall_time(const IsoTime& t, const std::string& tzid) {
  if (!t.offset) return t.wall;
  // For example 09:00+08:00 in July is the instant 01:00 UTC. Without a tzid that is the result;
  // for Europe/Paris it becomes 03:00.
  int64_t instant = t.wall - *t.offset;
  if (tzid.empty()) return instant;
  if (!tz_known(tzid)) return std::nullopt;
  return tz_wall_of(tzid, instant);
}

// The number under key, cut to an integer; false when it is not one of the
// years 1 to 9999 (a count of milliseconds is far beyond them).
bool epoch_number(const json& value, int64_t& out) {
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Tested before the cast, which is undefined for a double that int64_t cannot hold. The limits
    // are one wider because the cast cuts toward zero: 253402300799.5 still becomes the last
    // instant. Written as a negation so that NaN is refused too.
    if (!(d > kFirstInstant - 1.0 && d < kLastInstant + 1.0)) return false;
    out = static_cast<int64_t>(d);
  } else if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // Compared while still unsigned, since a value above the int64_t range could turn negative in
    // the cast and pass as an early date.
    if (u > static_cast<uint64_t>(kLastInstant)) return false;
    out = static_cast<int64_t>(u);
  } else {
    out = value.get<int64_t>();
  }
  return in_years(out);
}

// Must accept the same JSON types as event_time_arg. A null or a value of another type counts as
// not named, just as that function then falls back to its default.
bool names_time(const json& fields, const char* epoch_key, const char* iso_key) {
  auto epoch = fields.find(epoch_key);
  auto iso = fields.find(iso_key);
  return (epoch != fields.end() && epoch->is_number()) || (iso != fields.end() && iso->is_string());
}

// The key a named time was read from.
const char* named_key(const json& fields, const char* epoch_key, const char* iso_key) {
  // The number wins over the text, in the order event_time_arg reads them, so a refusal names the
  // key that was really used. Meaningful only once names_time has said yes.
  auto epoch = fields.find(epoch_key);
  return epoch != fields.end() && epoch->is_number() ? epoch_key : iso_key;
}

}  // namespace

const json& event_fields(const json& args) {
  if (args.is_object()) {
    auto it = args.find("event");
    // The result refers into args, so args must outlive it.
    if (it != args.end() && it->is_object()) return *it;
  }
  return args;
}

void check_event_args(const json& args, ArgReader& in) {
  // The values read in this function are dropped; the reads only record a wrong type in the
  // reader.
  in.text("scope");
  in.text("instance_id");
  in.number("instance_start_epoch", 0);
  if (in.has("event")) in.object("event");
  ArgReader fields(event_fields(args), "event");
  for (const char* key : {"title", "description", "location", "status", "tzid", "start", "end",
                          "rrule", "icsuid", "uid"})
    fields.text(key);
  fields.number("start_epoch", 0);
  fields.number("end_epoch", 0);
  fields.flag("all_day", false);
  fields.flag("has_alarm", false);
  fields.integer<int64_t>("alarm_offset_seconds", 0);
  ArgReader organizer(fields.object("organizer"), "organizer");
  organizer.text("name");
  organizer.text("email");
  // Each nested reader holds its own error, so errors are passed outward by hand: organizer to
  // fields here, fields to in at the end. Without these steps a bad nested value would go
  // unreported.
  if (!organizer.ok()) fields.refuse(organizer.error());
  fields.objects("attendees", {"name", "email", "partstat"});
  if (!fields.ok()) in.refuse(fields.error());
}

std::optional<IsoTime> parse_iso_time(const std::string& text) {
  const std::string s = trim(text);
  IsoReader in{s};
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!in.number(4, y)) return std::nullopt;
  // The first dash settles the form for the whole date. "2024-07-01" and "20240701" pass, while
  // the mixed "2024-0701" and "202407-01" are refused.
  bool extended = in.take('-');
  if (!in.number(2, mo) || (extended && !in.take('-')) || !in.number(2, d)) return std::nullopt;
  IsoTime t;
  if (in.take_any("Tt ")) {
    bool colon = false;
    if (!in.hours_minutes(h, mi, true, colon)) return std::nullopt;
    // Seconds follow the form of the minutes: after "09:00" only ":30" adds them, after "0900"
    // only "30" does. A mixed "0900:30" leaves ":30" unread and fails at the end check.
    if ((colon ? in.take(':') : in.digit_next()) && !in.number(2, sec)) return std::nullopt;
    if (in.take_any(".,")) {
      if (!in.digit_next()) return std::nullopt;
      while (in.digit_next()) ++in.at;  // parts of a second are dropped
    }
    if (in.at < s.size() && (s[in.at] == '+' || s[in.at] == '-')) {
      int64_t sign = s[in.at++] == '+' ? 1 : -1;
      int oh = 0, om = 0;
      bool colon = false;
      if (!in.hours_minutes(oh, om, false, colon) || oh > 23 || om > 59) return std::nullopt;
      // "-0330" gives -(3 * 3600 + 30 * 60) = -12600.
      t.offset = sign * (oh * 3600 + om * 60);
    } else {
      // Leaves offset unset, so the digits stay as they are. "+00:00" differs: it sets an offset
      // of 0, and an event with a tzid is then converted to its zone.
      in.take_any("Zz");
    }
  }
  if (in.at != s.size()) return std::nullopt;
  std::optional<int64_t> wall = civil_epoch(y, mo, d, h, mi, sec);
  if (!wall) return std::nullopt;
  t.wall = *wall;
  return t;
}

bool event_time_arg(const json& fields, const char* epoch_key, const char* iso_key, const std::string& tzid,
                    int64_t def, int64_t& value, std::string& error) {
  value = def;
  if (!fields.is_object()) return true;
  auto epoch = fields.find(epoch_key);
  if (epoch != fields.end() && epoch->is_number()) {
    // An epoch number out of range is refused even if a good text stands beside it. On a refusal
    // value may already be overwritten and must not be used.
    if (epoch_number(*epoch, value)) return true;
    error = outside_years(epoch_key);
    return false;
  }
  auto iso = fields.find(iso_key);
  if (iso == fields.end() || !iso->is_string()) return true;
  std::optional<IsoTime> t = parse_iso_time(iso->get<std::string>());
  if (!t) {
    error = std::string(iso_key) + " is not an ISO 8601 date or date-time";
    return false;
  }
  std::optional<int64_t> wall = wall_time(*t, tzid);
  if (!wall) {
    error = std::string(iso_key) + " has a UTC offset, and tzid " + tzid + " is no known time zone";
    return false;
  }
  value = *wall;
  // Checked again because the offset can push a valid date out: 0001-01-01T00:00+01:00 lies an
  // hour before the first instant.
  if (in_years(value)) return true;
  error = outside_years(iso_key);
  return false;
}

std::string apply_event_fields(const json& fields, CalEvent& e, bool new_event) {
  if (!fields.is_object()) return "";
  // Only a string replaces the field. An empty one counts and clears it.
  auto text = [&fields](const char* key, std::string& field) {
    auto it = fields.find(key);
    if (it != fields.end() && it->is_string()) field = it->get<std::string>();
  };
  text("title", e.title);
  text("description", e.description);
  text("location", e.location);
  if (fields.contains("status")) {
    text("status", e.status);
    e.status = ascii_upper(e.status);
  }
  bool all_day = js_value(fields, "all_day", e.all_day);
  if (all_day != e.all_day) {
    // A date is no date-time, nor the other way round.
    e.start_raw.clear();
    e.end_raw.clear();
    e.all_day = all_day;
  }
  std::string tzid = e.tzid;
  // Read into a copy, so that a refused zone does not reach the event. It has to be settled before
  // the times, which are converted with e.tzid.
  text("tzid", tzid);
  // A zone the event already has may be one another client defined in the
  // resource; a new one must be known, as its definition is written along.
  if (tzid != e.tzid && !tzid.empty() && !tz_known(tzid)) return "tzid is not a known time zone: " + tzid;
  e.tzid = tzid;

  std::string error;
  int64_t start = 0;
  if (!event_time_arg(fields, "start_epoch", "start", e.tzid, e.start_epoch, start, error)) return error;
  const bool start_named = names_time(fields, "start_epoch", "start");
  const bool end_named = names_time(fields, "end_epoch", "end");
  int64_t end_default = e.end_epoch;
  // Only a new event's end follows its start. In an update the stored end stays: moving just the
  // start of a 10:00 to 11:00 event to 12:00 is refused as after the end.
  if (new_event && !end_named) end_default = start + (e.all_day ? kDay : kDefaultDuration);
  int64_t end = 0;
  if (!event_time_arg(fields, "end_epoch", "end", e.tzid, end_default, end, error)) return error;
  // An end the start implies must be one a calendar can hold too.
  if (!in_years(end)) return outside_years("end");
  // Tested only when a time was named, so a stored event with odd times can still get a new title.
  // An end equal to the start is allowed.
  if ((start_named || end_named) && end < start) {
    return end_named ? std::string(named_key(fields, "end_epoch", "end")) + " is before the start"
                     : std::string(named_key(fields, "start_epoch", "start")) + " is after the end";
  }
  // The raw text goes only when the value really changes, so an event sent back with the same
  // times keeps the form it was written in.
  if (start != e.start_epoch) {
    e.start_epoch = start;
    e.start_raw.clear();
  }
  if (end != e.end_epoch) {
    e.end_epoch = end;
    e.end_raw.clear();
  }
  auto rrule = fields.find("rrule");
  if (rrule != fields.end() && rrule->is_string()) {
    const std::string rule = rrule->get<std::string>();
    // An empty rule passes unchecked and ends the recurrence.
    if (!rule.empty() && !rrule_readable(rule)) return "rrule is not a recurrence rule: " + rule;
    e.rrule = rule;
  }

  auto organizer = fields.find("organizer");
  if (organizer != fields.end() && organizer->is_object()) {
    e.organizer_name = js_value(*organizer, "name", e.organizer_name);
    e.organizer_email = js_value(*organizer, "email", e.organizer_email);
  }
  auto attendees = fields.find("attendees");
  if (attendees != fields.end() && attendees->is_array()) {
    // The given list replaces the old one as a whole, so an empty array removes everybody. Entries
    // with neither name nor email are left out.
    e.attendees.clear();
    for (const json& a : *attendees) {
      if (!a.is_object()) continue;
      CalAttendee attendee;
      attendee.name = js_value(a, "name", "");
      attendee.email = js_value(a, "email", "");
      attendee.partstat = js_value(a, "partstat", "NEEDS-ACTION");
      if (!attendee.email.empty() || !attendee.name.empty()) e.attendees.push_back(std::move(attendee));
    }
  }
  if (fields.contains("alarm_offset_seconds")) {
    e.has_alarm = true;
    e.alarm_offset_seconds = js_value<long long>(fields, "alarm_offset_seconds", e.alarm_offset_seconds);
  }
  // Read after the offset, which switches the alarm on by itself, so that an explicit has_alarm
  // false beside an offset has the last word.
  e.has_alarm = js_value(fields, "has_alarm", e.has_alarm);
  return "";
}

bool instance_id_arg(const json& args, const CalEvent& base, std::string& instance_id, std::string& error) {
  std::string given = js_value(args, "instance_id", "");
  if (given.empty()) {
    int64_t start = 0;
    auto epoch = args.is_object() ? args.find("instance_start_epoch") : args.end();
    // epoch_number also fills start as a side effect of this condition. A start still 0 afterwards
    // means none was given, so an explicit 0 selects the first occurrence as well.
    if (args.is_object() && epoch != args.end() && epoch->is_number() && !epoch_number(*epoch, start)) {
      error = outside_years("instance_start_epoch");
      return false;
    }
    instance_id = ical_raw_for(base, start != 0 ? start : base.start_epoch);
    return true;
  }
  std::optional<IsoTime> t = parse_iso_time(given);
  // A text that cannot be parsed and an offset the event's zone cannot resolve both end without a
  // wall clock, and share one refusal.
  std::optional<int64_t> wall = t ? wall_time(*t, base.tzid) : std::nullopt;
  if (!wall) {
    error = "instance_id is not an iCalendar date or date-time";
    return false;
  }
  // An occurrence id must be the exact text of the RECURRENCE-ID and
  // EXDATE values: one in their basic form is that text already, any
  // other is written in the event's own form.
  bool basic = !t->offset && given.find_first_of("-: .,") == std::string::npos;
  instance_id = basic ? given : ical_raw_for(base, *wall);
  return true;
}

}  // namespace orvane
