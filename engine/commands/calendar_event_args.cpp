#include "commands/calendar_event_args.h"

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "store/text.h"

namespace orvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string without_separators(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '-' && c != ':') out += c;
  }
  return out;
}

// Seconds east of UTC of a "hh", "hhmm" or "hh:mm" offset; false for
// anything else.
bool offset_seconds(const std::string& text, int64_t& seconds) {
  std::string digits = without_separators(text);
  if (digits.size() != 2 && digits.size() != 4) return false;
  for (char c : digits) {
    if (!is_digit(c)) return false;
  }
  int64_t hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  int64_t minutes = digits.size() == 4 ? (digits[2] - '0') * 10 + (digits[3] - '0') : 0;
  if (hours > 23 || minutes > 59) return false;
  seconds = hours * 3600 + minutes * 60;
  return true;
}

bool starts_with_date(const std::string& text) {
  std::string basic = without_separators(text);
  if (basic.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!is_digit(basic[i])) return false;
  }
  return true;
}

}  // namespace

const json& event_fields(const json& args) {
  if (args.is_object()) {
    auto it = args.find("event");
    if (it != args.end() && it->is_object()) return *it;
  }
  return args;
}

int64_t iso_text_to_epoch(const std::string& text) {
  // The zone comes after the time of day; a date's own hyphens are no sign.
  size_t t = text.find_first_of("Tt");
  std::string wall = text;
  int64_t offset = 0;
  if (t != std::string::npos) {
    size_t zone = text.find_first_of("Zz+-", t + 1);
    if (zone != std::string::npos) {
      int64_t seconds = 0;
      if (text[zone] == 'Z' || text[zone] == 'z') {
        wall = text.substr(0, zone);
      } else if (offset_seconds(text.substr(zone + 1), seconds)) {
        wall = text.substr(0, zone);
        offset = text[zone] == '+' ? seconds : -seconds;
      }
    }
  }
  std::string basic = without_separators(wall);
  if (basic.size() > 8 && basic[8] == 't') basic[8] = 'T';
  if (!starts_with_date(basic)) return 0;
  return ical_dt_to_epoch(basic) - offset;
}

int64_t event_time_arg(const json& fields, const char* epoch_key, const char* iso_key, int64_t def) {
  if (!fields.is_object()) return def;
  auto epoch = fields.find(epoch_key);
  if (epoch != fields.end() && epoch->is_number()) return js_value<long long>(fields, epoch_key, def);
  auto iso = fields.find(iso_key);
  if (iso != fields.end() && iso->is_string()) return iso_text_to_epoch(iso->get<std::string>());
  return def;
}

void apply_event_fields(const json& fields, CalEvent& e) {
  if (!fields.is_object()) return;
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
  e.all_day = js_value(fields, "all_day", e.all_day);
  text("tzid", e.tzid);

  int64_t start = event_time_arg(fields, "start_epoch", "start", e.start_epoch);
  if (start != e.start_epoch) {
    e.start_epoch = start;
    e.start_raw.clear();
  }
  int64_t end = event_time_arg(fields, "end_epoch", "end", e.end_epoch);
  if (end != e.end_epoch) {
    e.end_epoch = end;
    e.end_raw.clear();
  }
  text("rrule", e.rrule);

  auto organizer = fields.find("organizer");
  if (organizer != fields.end() && organizer->is_object()) {
    e.organizer_name = js_value(*organizer, "name", e.organizer_name);
    e.organizer_email = js_value(*organizer, "email", e.organizer_email);
  }
  auto attendees = fields.find("attendees");
  if (attendees != fields.end() && attendees->is_array()) {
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
  e.has_alarm = js_value(fields, "has_alarm", e.has_alarm);
}

bool instance_id_arg(const json& args, const CalEvent& base, std::string& instance_id) {
  std::string given = js_value(args, "instance_id", "");
  if (given.empty()) {
    int64_t start = js_value<long long>(args, "instance_start_epoch", 0);
    instance_id = ical_raw_for(base, start != 0 ? start : base.start_epoch);
    return true;
  }
  if (!starts_with_date(given)) return false;
  // An occurrence id must be the exact text of the RECURRENCE-ID and
  // EXDATE values, which are written in the event's own form.
  bool extended = given.find_first_of("-:") != std::string::npos;
  instance_id = extended ? ical_raw_for(base, iso_text_to_epoch(given)) : given;
  return true;
}

}  // namespace orvane
