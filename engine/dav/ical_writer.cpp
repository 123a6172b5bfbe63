#include "dav/ical_writer.h"

#include <ctime>

#include "dav/content_lines.h"
#include "dav/ical_reader.h"
#include "store/clock.h"
#include "store/text.h"

namespace orvane {
namespace {

constexpr size_t kFirstLineBytes = 73;
constexpr size_t kContinuationBytes = 72;  // plus the leading blank

// YYYYMMDD, then THHMMSS when with_time, with "-" and ":" between the
// fields when iso, then Z when zulu. Written digit by digit rather than
// through printf: a calendar view formats an id for every occurrence.
std::string format_epoch(int64_t t, bool with_time, bool iso, bool zulu) {
  std::tm tm{};
  gmtime_utc(t, tm);
  int64_t year = int64_t{tm.tm_year} + 1900;
  std::string out;
  if (year >= 0 && year <= 9999) {
    out.resize(4);
    for (int i = 3; i >= 0; --i, year /= 10) out[i] = static_cast<char>('0' + year % 10);
  } else {
    out = std::to_string(year);
  }
  auto two = [&out](int v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  if (iso) out += '-';
  two(tm.tm_mon + 1);
  if (iso) out += '-';
  two(tm.tm_mday);
  if (with_time) {
    out += 'T';
    two(tm.tm_hour);
    if (iso) out += ':';
    two(tm.tm_min);
    if (iso) out += ':';
    two(tm.tm_sec);
  }
  if (zulu) out += 'Z';
  return out;
}

// A parameter value on one line and without stray double quotes, which no
// parameter value may hold; put in quotes when it holds a byte that would
// end it (":" ";" ","). A value already quoted as a whole stays as it is.
std::string param_value(const std::string& s) {
  std::string v = one_line(s);
  if (v.size() >= 2 && v.front() == '"' && v.find('"', 1) == v.size() - 1) return v;
  std::string bare;
  for (char c : v) {
    if (c != '"') bare += c;
  }
  return bare.find_first_of(":;,") == std::string::npos ? bare : "\"" + bare + "\"";
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += one_line(parts[i]);
  }
  return out;
}

// TRIGGER value: whole days, else whole hours, else minutes (seconds dropped).
std::string alarm_duration(int64_t offset) {
  // Unsigned so that the most negative offset has a magnitude too.
  uint64_t s = offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
  std::string out = offset < 0 ? "-" : "";
  if (s != 0 && s % 86400 == 0) return out + "P" + std::to_string(s / 86400) + "D";
  if (s != 0 && s % 3600 == 0) return out + "PT" + std::to_string(s / 3600) + "H";
  return out + "PT" + std::to_string(s / 60) + "M";
}

}  // namespace

std::string epoch_to_ical_utc(int64_t t) { return format_epoch(t, true, false, true); }

std::string epoch_to_ical_local(int64_t t) { return format_epoch(t, true, false, false); }

std::string epoch_to_ical_date(int64_t t) { return format_epoch(t, false, false, false); }

std::string epoch_to_iso(int64_t t) { return format_epoch(t, true, true, true); }

std::string ical_raw_for(const CalEvent& e, int64_t t) {
  if (e.all_day) return epoch_to_ical_date(t);
  if (!e.tzid.empty()) return epoch_to_ical_local(t);
  const std::string& raw = e.start_raw;
  bool floating = !raw.empty() && raw.back() != 'Z' && raw.size() >= 15 && raw[8] == 'T';
  return floating ? epoch_to_ical_local(t) : epoch_to_ical_utc(t);
}

std::string ics_build_vevent(const CalEvent& e) {
  const std::string tz = e.tzid.empty() ? "" : ";TZID=" + param_value(e.tzid);
  std::string out;
  auto line = [&out](const std::string& l) {
    write_folded(out, l, kFirstLineBytes, kContinuationBytes);
  };

  line("BEGIN:VEVENT");
  line("UID:" + one_line(e.icsuid));
  line("DTSTAMP:" + epoch_to_ical_utc(now_epoch()));
  if (e.sequence_no >= 1) line("SEQUENCE:" + std::to_string(e.sequence_no));
  line("DTSTART" + tz + ":" + (e.start_raw.empty() ? ical_raw_for(e, e.start_epoch) : one_line(e.start_raw)));
  if (!e.recurrence_id.empty()) line("RECURRENCE-ID" + tz + ":" + one_line(e.recurrence_id));
  if (e.all_day) {
    line("DTEND:" + epoch_to_ical_date(e.end_epoch));
  } else if (e.end_epoch != e.start_epoch || !e.end_raw.empty()) {
    line("DTEND" + tz + ":" + (e.end_raw.empty() ? ical_raw_for(e, e.end_epoch) : one_line(e.end_raw)));
  }
  if (!e.title.empty()) line("SUMMARY:" + escape_text(e.title));
  if (!e.description.empty()) line("DESCRIPTION:" + escape_text(e.description));
  if (!e.location.empty()) line("LOCATION:" + escape_text(e.location));
  line("STATUS:" + (e.status.empty() ? std::string("CONFIRMED") : one_line(ascii_upper(e.status))));
  if (!e.organizer_email.empty() || !e.organizer_name.empty()) {
    std::string l = "ORGANIZER";
    if (!e.organizer_name.empty()) l += ";CN=" + param_value(e.organizer_name);
    l += ":";
    if (!e.organizer_email.empty()) l += "mailto:" + one_line(e.organizer_email);
    line(l);
  }
  for (const CalAttendee& a : e.attendees) {
    std::string l = "ATTENDEE";
    if (!a.name.empty()) l += ";CN=" + param_value(a.name);
    l += ";PARTSTAT=" + (a.partstat.empty() ? std::string("NEEDS-ACTION") : param_value(ascii_upper(a.partstat)));
    l += ":";
    if (!a.email.empty()) l += "mailto:" + one_line(a.email);
    line(l);
  }
  if (!e.rrule.empty()) line("RRULE:" + one_line(e.rrule));
  if (!e.exdates.empty()) line("EXDATE" + tz + ":" + join(e.exdates, ','));
  if (!e.rdates.empty()) line("RDATE" + tz + ":" + join(e.rdates, ','));
  if (e.has_alarm) {
    line("BEGIN:VALARM");
    line("ACTION:DISPLAY");
    line("TRIGGER:" + alarm_duration(e.alarm_offset_seconds));
    line("END:VALARM");
  }
  line("END:VEVENT");
  return out;
}

std::string ics_build_resource(const std::vector<CalEvent>& events) {
  std::string out =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvane//Calendar Engine//EN\r\nCALSCALE:GREGORIAN\r\n";
  for (const CalEvent& e : events) {
    if (e.recurrence_id.empty()) out += ics_build_vevent(e);
  }
  for (const CalEvent& e : events) {
    if (!e.recurrence_id.empty()) out += ics_build_vevent(e);
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

}  // namespace orvane
