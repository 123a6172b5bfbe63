#include "dav/ical_writer.h"

#include <ctime>
#include <set>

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

namespace {

// One logical line of a VEVENT and the property it belongs to; the lines
// of the alarm are all "VALARM".
struct PropLine {
  std::string name;
  std::string text;
};

// The lines of e's VEVENT between its BEGIN and END lines.
std::vector<PropLine> vevent_lines(const CalEvent& e) {
  const std::string tz = e.tzid.empty() ? "" : ";TZID=" + param_value(e.tzid);
  std::vector<PropLine> out;
  auto line = [&out](const char* name, std::string text) { out.push_back({name, std::move(text)}); };

  line("UID", "UID:" + one_line(e.icsuid));
  line("DTSTAMP", "DTSTAMP:" + epoch_to_ical_utc(now_epoch()));
  if (e.sequence_no >= 1) line("SEQUENCE", "SEQUENCE:" + std::to_string(e.sequence_no));
  line("DTSTART", "DTSTART" + tz + ":" +
                      (e.start_raw.empty() ? ical_raw_for(e, e.start_epoch) : one_line(e.start_raw)));
  if (!e.recurrence_id.empty()) line("RECURRENCE-ID", "RECURRENCE-ID" + tz + ":" + one_line(e.recurrence_id));
  if (e.all_day) {
    line("DTEND", "DTEND:" + epoch_to_ical_date(e.end_epoch));
  } else if (e.end_epoch != e.start_epoch || !e.end_raw.empty()) {
    line("DTEND", "DTEND" + tz + ":" +
                      (e.end_raw.empty() ? ical_raw_for(e, e.end_epoch) : one_line(e.end_raw)));
  }
  if (!e.title.empty()) line("SUMMARY", "SUMMARY:" + escape_text(e.title));
  if (!e.description.empty()) line("DESCRIPTION", "DESCRIPTION:" + escape_text(e.description));
  if (!e.location.empty()) line("LOCATION", "LOCATION:" + escape_text(e.location));
  line("STATUS", "STATUS:" + (e.status.empty() ? std::string("CONFIRMED") : one_line(ascii_upper(e.status))));
  if (!e.organizer_email.empty() || !e.organizer_name.empty()) {
    std::string l = "ORGANIZER";
    if (!e.organizer_name.empty()) l += ";CN=" + param_value(e.organizer_name);
    l += ":";
    if (!e.organizer_email.empty()) l += "mailto:" + one_line(e.organizer_email);
    line("ORGANIZER", l);
  }
  for (const CalAttendee& a : e.attendees) {
    std::string l = "ATTENDEE";
    if (!a.name.empty()) l += ";CN=" + param_value(a.name);
    l += ";PARTSTAT=" + (a.partstat.empty() ? std::string("NEEDS-ACTION") : param_value(ascii_upper(a.partstat)));
    l += ":";
    if (!a.email.empty()) l += "mailto:" + one_line(a.email);
    line("ATTENDEE", l);
  }
  if (!e.rrule.empty()) line("RRULE", "RRULE:" + one_line(e.rrule));
  if (!e.exdates.empty()) line("EXDATE", "EXDATE" + tz + ":" + join(e.exdates, ','));
  if (!e.rdates.empty()) line("RDATE", "RDATE" + tz + ":" + join(e.rdates, ','));
  if (e.has_alarm) {
    line("VALARM", "BEGIN:VALARM");
    line("VALARM", "ACTION:DISPLAY");
    line("VALARM", "TRIGGER:" + alarm_duration(e.alarm_offset_seconds));
    line("VALARM", "END:VALARM");
  }
  return out;
}

void write_line(std::string& out, const std::string& line) {
  write_folded(out, line, kFirstLineBytes, kContinuationBytes);
}

// The name of a content line, upper-cased: the text before its first ";"
// or ":".
std::string prop_name(const std::string& line) {
  return ascii_upper(trim(line.substr(0, line.find_first_of(";:"))));
}

bool same_attendees(const std::vector<CalAttendee>& a, const std::vector<CalAttendee>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].email != b[i].email ||
        ascii_upper(a[i].partstat) != ascii_upper(b[i].partstat))
      return false;
  }
  return true;
}

// The group of properties the writer rewrites together when a field of
// theirs changed; empty for properties the record does not map, which stay
// as written.
std::string group_of(const std::string& name) {
  if (name == "DURATION") return "DTEND";
  static const char* const kMapped[] = {"UID",     "DTSTAMP",     "SEQUENCE", "DTSTART", "RECURRENCE-ID",
                                        "DTEND",   "SUMMARY",     "DESCRIPTION", "LOCATION", "STATUS",
                                        "ORGANIZER", "ATTENDEE",  "RRULE",    "EXDATE",  "RDATE", "VALARM"};
  for (const char* m : kMapped) {
    if (name == m) return name;
  }
  return "";
}

// Whether the fields behind a group differ between the text's reading and
// the record.
bool group_changed(const std::string& group, const CalEvent& was, const CalEvent& e) {
  bool same_zone = was.tzid == e.tzid && was.all_day == e.all_day;
  if (group == "DTSTAMP") return true;
  if (group == "UID") return was.icsuid != e.icsuid;
  if (group == "SEQUENCE") return was.sequence_no != e.sequence_no;
  if (group == "DTSTART") return !same_zone || was.start_epoch != e.start_epoch || was.start_raw != e.start_raw;
  if (group == "RECURRENCE-ID") return was.recurrence_id != e.recurrence_id || was.tzid != e.tzid;
  // A DURATION counts from the start, so a moved start moves it too.
  if (group == "DTEND")
    return !same_zone || was.start_epoch != e.start_epoch || was.end_epoch != e.end_epoch ||
           was.end_raw != e.end_raw;
  if (group == "SUMMARY") return was.title != e.title;
  if (group == "DESCRIPTION") return was.description != e.description;
  if (group == "LOCATION") return was.location != e.location;
  if (group == "STATUS") return ascii_upper(was.status) != ascii_upper(e.status);
  if (group == "ORGANIZER") return was.organizer_name != e.organizer_name || was.organizer_email != e.organizer_email;
  if (group == "ATTENDEE") return !same_attendees(was.attendees, e.attendees);
  if (group == "RRULE") return was.rrule != e.rrule;
  if (group == "EXDATE") return was.exdates != e.exdates || was.tzid != e.tzid;
  if (group == "RDATE") return was.rdates != e.rdates || was.tzid != e.tzid;
  if (group == "VALARM") return was.has_alarm != e.has_alarm || was.alarm_offset_seconds != e.alarm_offset_seconds;
  return false;
}

}  // namespace

std::string ics_build_vevent(const CalEvent& e) {
  std::string out;
  write_line(out, "BEGIN:VEVENT");
  for (const PropLine& l : vevent_lines(e)) write_line(out, l.text);
  write_line(out, "END:VEVENT");
  return out;
}

std::string ics_merge_vevent(const CalEvent& e) {
  std::vector<CalEvent> read = ics_parse_events(e.ics, "", "");
  if (read.empty()) return ics_build_vevent(e);
  const CalEvent& was = read.front();
  std::vector<PropLine> fresh = vevent_lines(e);
  std::string fresh_trigger;
  for (const PropLine& l : fresh) {
    if (prop_name(l.text) == "TRIGGER") fresh_trigger = l.text;
  }

  std::string out;
  std::set<std::string> written;  // changed groups already written out
  auto write_group = [&](const std::string& group) {
    if (!written.insert(group).second) return;
    for (const PropLine& l : fresh) {
      if (l.name == group) write_line(out, l.text);
    }
  };
  // A changed alarm: none at all, or the text's first VALARM with its
  // trigger rewritten (its other lines, and any further alarm, kept).
  const bool alarm_changed = group_changed("VALARM", was, e);
  bool open = false;
  int depth = 0;
  int alarms = 0;  // VALARMs of the event met so far
  bool in_alarm = false;
  bool trigger_written = false;
  for (const std::string& line : ics_unfold(e.ics)) {
    std::string key = ascii_upper(trim(line));
    if (!open) {
      if (key == "BEGIN:VEVENT") {
        open = true;
        write_line(out, line);
      }
      continue;
    }
    if (depth == 0 && key == "END:VEVENT") break;
    if (depth == 0 && key == "BEGIN:VALARM") {
      in_alarm = true;
      ++alarms;
    }
    bool begins = key.rfind("BEGIN:", 0) == 0;
    bool ends = key.rfind("END:", 0) == 0;
    if (begins) ++depth;
    if (in_alarm && alarm_changed && alarms == 1) {
      if (!e.has_alarm) {
        // dropped
      } else if (depth == 1 && prop_name(line) == "TRIGGER") {
        if (!trigger_written) write_line(out, fresh_trigger);
        trigger_written = true;
      } else {
        if (depth == 1 && key == "END:VALARM" && !trigger_written) write_line(out, fresh_trigger);
        write_line(out, line);
      }
    } else if (in_alarm && alarm_changed && !e.has_alarm) {
      // dropped
    } else if (depth == 0) {
      std::string group = group_of(prop_name(line));
      if (group.empty() || !group_changed(group, was, e)) {
        write_line(out, line);
      } else {
        write_group(group);
      }
    } else {
      write_line(out, line);
    }
    if (ends && depth > 0) --depth;
    if (in_alarm && depth == 0) in_alarm = false;
  }
  if (alarms > 0) written.insert("VALARM");
  // Changed fields the text had no property for.
  for (const PropLine& l : fresh) {
    if (group_changed(l.name, was, e)) write_group(l.name);
  }
  write_line(out, "END:VEVENT");
  return out;
}

std::string ics_build_resource(const std::vector<CalEvent>& events, const std::string& original) {
  std::string out;
  bool wrapped = false;  // the original's calendar lines went out
  bool in_event = false;
  int depth = 0;
  for (const std::string& line : ics_unfold(original)) {
    std::string key = ascii_upper(trim(line));
    if (!wrapped) {
      if (key == "BEGIN:VCALENDAR") {
        wrapped = true;
        write_line(out, line);
      }
      continue;
    }
    if (key == "END:VCALENDAR" && depth == 0) break;
    if (depth == 0 && key == "BEGIN:VEVENT") in_event = true;
    if (key.rfind("BEGIN:", 0) == 0) ++depth;
    if (!in_event) write_line(out, line);
    if (key.rfind("END:", 0) == 0 && depth > 0) --depth;
    if (depth == 0) in_event = false;
  }
  if (!wrapped) {
    out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvane//Calendar Engine//EN\r\nCALSCALE:GREGORIAN\r\n";
  }
  for (const CalEvent& e : events) {
    if (e.recurrence_id.empty()) out += ics_merge_vevent(e);
  }
  for (const CalEvent& e : events) {
    if (!e.recurrence_id.empty()) out += ics_merge_vevent(e);
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

}  // namespace orvane
