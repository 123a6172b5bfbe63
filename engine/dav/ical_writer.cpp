#include "dav/ical_writer.h"

#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "dav/content_lines.h"
#include "dav/ical_reader.h"
#include "dav/time_zones.h"
#include "store/base/clock.h"
#include "store/base/text.h"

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

std::string partstat_of(const CalAttendee& a) {
  return a.partstat.empty() ? "NEEDS-ACTION" : ascii_upper(a.partstat);
}

// The parameters an attendee's line says of the record.
std::string attendee_params(const CalAttendee& a) {
  std::string out;
  if (!a.name.empty()) out += ";CN=" + param_value(a.name);
  return out + ";PARTSTAT=" + param_value(partstat_of(a));
}

std::string attendee_line(const CalAttendee& a) {
  return "ATTENDEE" + attendee_params(a) + ":" + (a.email.empty() ? "" : "mailto:" + one_line(a.email));
}

// A stored attendee line whose attendee got another name or answer: CN and
// PARTSTAT from the record, every other parameter (ROLE, RSVP, CUTYPE,
// X-...) and the address as written.
std::string reanswered_attendee_line(const std::string& line, const CalAttendee& a) {
  IcsLineParts parts = ics_line_parts(line);
  std::string out = parts.head[0];
  for (size_t i = 1; i < parts.head.size(); ++i) {
    std::string key = ascii_upper(parts.head[i].substr(0, parts.head[i].find('=')));
    if (key != "CN" && key != "PARTSTAT") out += ";" + parts.head[i];
  }
  return out + attendee_params(a) + ":" + parts.value;
}

// One logical line of a VEVENT and the property it belongs to; the lines
// of the alarm are all "VALARM".
struct PropLine {
  std::string name;
  std::string text;
};

// The lines of e's VEVENT between its BEGIN and END lines. The time
// values of an all-day event are dates, which must say so (a bare
// 20240301 is no valid DATE-TIME) and have no zone.
std::vector<PropLine> vevent_lines(const CalEvent& e) {
  const std::string tz = e.all_day        ? ";VALUE=DATE"
                         : e.tzid.empty() ? ""
                                          : ";TZID=" + param_value(e.tzid);
  std::vector<PropLine> out;
  auto line = [&out](const char* name, std::string text) { out.push_back({name, std::move(text)}); };

  line("UID", "UID:" + one_line(e.icsuid));
  line("DTSTAMP", "DTSTAMP:" + epoch_to_ical_utc(now_epoch()));
  if (e.sequence_no >= 1) line("SEQUENCE", "SEQUENCE:" + std::to_string(e.sequence_no));
  line("DTSTART", "DTSTART" + tz + ":" +
                      (e.start_raw.empty() ? ical_raw_for(e, e.start_epoch) : one_line(e.start_raw)));
  if (!e.recurrence_id.empty()) line("RECURRENCE-ID", "RECURRENCE-ID" + tz + ":" + one_line(e.recurrence_id));
  if (e.all_day) {
    line("DTEND", "DTEND" + tz + ":" + epoch_to_ical_date(e.end_epoch));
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
  for (const CalAttendee& a : e.attendees) line("ATTENDEE", attendee_line(a));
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
  // The HTML form of the description says what the old text said: a
  // client that shows it would show the old description.
  if (name == "X-ALT-DESC") return "DESCRIPTION";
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

// One line of a stored event between its BEGIN and END lines. level counts
// the components open at the line, the one it begins or ends included, so
// the event's own properties have 0; alarm numbers the event's VALARMs from
// 1 for their lines and is 0 elsewhere.
struct EventLine {
  std::string text;
  std::string key;  // trimmed and upper-cased
  int level;
  int alarm;
};

// The text's first VEVENT: its BEGIN line (found false when there is
// none), the lines up to its END line (or to the text's end when that is missing), the
// groups it has lines for, and the places of its first component and its
// last attendee line in body (npos when there is none).
struct StoredEvent {
  bool found = false;
  std::string begin;
  std::vector<EventLine> body;
  std::set<std::string> groups;
  size_t first_component = std::string::npos;
  size_t last_attendee = std::string::npos;
};

StoredEvent stored_event(const std::string& text) {
  StoredEvent ev;
  int depth = 0;
  int alarms = 0;
  int alarm = 0;
  for (const std::string& line : ics_unfold(text)) {
    std::string key = ascii_upper(trim(line));
    if (!ev.found) {
      ev.found = key == "BEGIN:VEVENT";
      if (ev.found) ev.begin = line;
      continue;
    }
    if (depth == 0 && key == "END:VEVENT") break;
    if (key.rfind("BEGIN:", 0) == 0) {
      if (depth == 0) alarm = key == "BEGIN:VALARM" ? ++alarms : 0;
      ++depth;
    }
    size_t at = ev.body.size();
    ev.body.push_back({line, key, depth, depth > 0 ? alarm : 0});
    if (depth > 0) {
      if (ev.first_component == std::string::npos) ev.first_component = at;
      if (alarm > 0) ev.groups.insert("VALARM");
    } else {
      std::string name = prop_name(line);
      if (name == "ATTENDEE") ev.last_attendee = at;
      std::string group = group_of(name);
      if (!group.empty()) ev.groups.insert(group);
    }
    if (key.rfind("END:", 0) == 0 && depth > 0) --depth;
  }
  return ev;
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
  const StoredEvent stored = stored_event(e.ics);
  if (read.empty() || !stored.found) return ics_build_vevent(e);
  const CalEvent& was = read.front();
  const std::vector<EventLine>& body = stored.body;
  std::vector<PropLine> fresh = vevent_lines(e);
  std::string fresh_trigger;
  for (const PropLine& l : fresh) {
    if (prop_name(l.text) == "TRIGGER") fresh_trigger = l.text;
  }

  // Changed fields the text has no line for go before the first component,
  // as an event's properties come before its components.
  std::string added;
  for (const PropLine& l : fresh) {
    if (!stored.groups.count(l.name) && group_changed(l.name, was, e)) write_line(added, l.text);
  }

  std::string out;
  write_line(out, stored.begin);
  std::set<std::string> written;  // changed groups already written out
  auto write_group = [&](const std::string& group) {
    if (!written.insert(group).second) return;
    for (const PropLine& l : fresh) {
      if (l.name == group) write_line(out, l.text);
    }
  };
  // Each attendee line of the text stands for the first record attendee not
  // yet taken with the same address (compared without regard to case);
  // record attendees no line stands for are new.
  std::vector<bool> taken(e.attendees.size(), false);
  auto attendee_for = [&](const CalAttendee& a) -> const CalAttendee* {
    for (size_t j = 0; j < e.attendees.size(); ++j) {
      if (!taken[j] && ascii_lower(e.attendees[j].email) == ascii_lower(a.email)) {
        taken[j] = true;
        return &e.attendees[j];
      }
    }
    return nullptr;
  };
  // A changed alarm: none at all, or the text's first VALARM with its
  // trigger rewritten (its other lines, and any further alarm, kept).
  const bool alarm_changed = group_changed("VALARM", was, e);
  bool trigger_written = false;
  for (size_t i = 0; i < body.size(); ++i) {
    if (i == stored.first_component) out += added;
    const EventLine& l = body[i];
    const std::string& line = l.text;
    if (alarm_changed && l.alarm == 1) {
      if (!e.has_alarm) {
        // dropped
      } else if (l.level == 1 && prop_name(line) == "TRIGGER") {
        if (!trigger_written) write_line(out, fresh_trigger);
        trigger_written = true;
      } else {
        if (l.level == 1 && l.key == "END:VALARM" && !trigger_written) write_line(out, fresh_trigger);
        write_line(out, line);
      }
    } else if (alarm_changed && l.alarm > 0 && !e.has_alarm) {
      // dropped
    } else if (l.level > 0) {
      write_line(out, line);
    } else if (prop_name(line) == "ATTENDEE") {
      // Kept as written when the attendee is unchanged, so parameters the
      // record does not map (ROLE, RSVP, X-...) survive; gone when the
      // record no longer has the attendee.
      CalAttendee as_written = ics_attendee(line);
      if (const CalAttendee* a = attendee_for(as_written)) {
        if (a->name == as_written.name && partstat_of(*a) == partstat_of(as_written)) {
          write_line(out, line);
        } else {
          write_line(out, reanswered_attendee_line(line, *a));
        }
      }
      if (i == stored.last_attendee) {
        for (size_t j = 0; j < e.attendees.size(); ++j) {
          if (!taken[j]) write_line(out, attendee_line(e.attendees[j]));
        }
      }
    } else {
      std::string group = group_of(prop_name(line));
      if (group.empty() || !group_changed(group, was, e)) {
        write_line(out, line);
      } else {
        write_group(group);
      }
    }
  }
  if (stored.first_component == std::string::npos) out += added;
  write_line(out, "END:VEVENT");
  return out;
}

std::string ics_build_resource(const std::vector<CalEvent>& events, const std::string& original) {
  std::string out;
  bool wrapped = false;  // the original's calendar lines went out
  bool in_event = false;
  int depth = 0;
  std::string component;       // the calendar-level component a line is in
  std::set<std::string> defined;  // the zones the original defines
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
    if (depth == 0 && key.rfind("BEGIN:", 0) == 0) component = key.substr(6);
    if (key.rfind("BEGIN:", 0) == 0) ++depth;
    if (depth == 1 && component == "VTIMEZONE" && prop_name(line) == "TZID")
      defined.insert(trim(ics_line_parts(line).value));
    if (!in_event) write_line(out, line);
    if (key.rfind("END:", 0) == 0 && depth > 0) --depth;
    if (depth == 0) in_event = false;
  }
  if (!wrapped) {
    out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvane//Calendar Engine//EN\r\nCALSCALE:GREGORIAN\r\n";
  }
  // Every zone a time names is defined in the resource.
  for (const CalEvent& e : events) {
    if (!e.all_day && !e.tzid.empty() && defined.insert(e.tzid).second) out += ics_vtimezone(e.tzid);
  }
  std::map<std::pair<std::string, std::string>, std::string> on_server;
  for (CalEvent& e : ics_parse_events(original, "", "")) {
    on_server.emplace(std::make_pair(e.icsuid, e.recurrence_id), std::move(e.ics));
  }
  auto merged = [&](const CalEvent& e) {
    auto there = on_server.find({e.icsuid, e.recurrence_id});
    if (there == on_server.end()) return ics_merge_vevent(e);
    CalEvent on_copy = e;
    on_copy.ics = there->second;
    return ics_merge_vevent(on_copy);
  };
  for (const CalEvent& e : events) {
    if (e.recurrence_id.empty()) out += merged(e);
  }
  for (const CalEvent& e : events) {
    if (!e.recurrence_id.empty()) out += merged(e);
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

}  // namespace orvane
