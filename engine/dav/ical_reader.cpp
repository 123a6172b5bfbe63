/*
 * Turns iCalendar text into CalEvent records and holds the small value readers that this needs.
 * Text is first unfolded into logical lines; those inside a VEVENT are cut into name, parameters
 * and value, collected, and applied to a record when END:VEVENT arrives. Properties of nested
 * components stay out of the record, except that the first TRIGGER supplies the alarm. Malformed
 * values do not stop the parse: numbers, dates and durations fall back to zero or saturate, while
 * an event without a UID is left out.
 */
#include "dav/ical_reader.h"

#include <ctime>
#include <limits>
#include <map>
#include <optional>

#include "dav/time_zones.h"
#include "store/base/clock.h"
#include "store/base/text.h"

namespace orvane {
namespace {

// One content line: name upper-cased, parameters by upper-cased name with
// their values exactly as written, value untrimmed.
struct Prop {
  std::string name;
  std::map<std::string, std::string> params;
  std::string value;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// The CR goes first, so that both CRLF and bare LF input unfold alike. Exactly one leading blank
// is dropped from a continuation: "SUMMARY:Team" followed by "  lunch" (two spaces) gives
// "SUMMARY:Team lunch". A continuation with no line before it is kept as a line of its own, and
// empty lines are kept too.
std::vector<std::string> ics_unfold(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string piece : split(text, '\n')) {
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    bool continuation = !piece.empty() && (piece[0] == ' ' || piece[0] == '\t');
    if (continuation && !lines.empty()) {
      lines.back().append(piece, 1, std::string::npos);
    } else {
      lines.push_back(std::move(piece));
    }
  }
  return lines;
}

namespace {

// Position of the first `sep` outside double quotes, so a quoted parameter
// value such as TZID="(UTC+01:00) Berlin" or CN="Lee; Ann" stays whole; npos
// when there is none.
size_t find_unquoted(const std::string& s, char sep, size_t from = 0) {
  bool quoted = false;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == sep && !quoted) return i;
  }
  return std::string::npos;
}

// The result holds at least one piece, even for an empty string; parse_prop relies on this when it
// reads head[0]. Restarting the quote state at each piece is right because the separator before it
// stood outside quotes.
std::vector<std::string> split_unquoted(const std::string& s, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t pos; (pos = find_unquoted(s, sep, start)) != std::string::npos; start = pos + 1) {
    pieces.push_back(s.substr(start, pos - start));
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace

// A line whose quotes never close is cut at its first ":" all the same, so
// its value is not lost.
IcsLineParts ics_line_parts(const std::string& line) {
  IcsLineParts parts;
  size_t colon = find_unquoted(line, ':');
  if (colon == std::string::npos) colon = line.find(':');
  if (colon != std::string::npos) parts.value = line.substr(colon + 1);
  parts.head = split_unquoted(line.substr(0, colon), ';');
  return parts;
}

namespace {

// "DTSTART;TZID=Europe/Berlin:20240310T093000" gives the name DTSTART, the parameter TZID with
// "Europe/Berlin", and the digits as value. A parameter without "=" is skipped, and of two with
// the same name the later one stays.
Prop parse_prop(const std::string& line) {
  IcsLineParts parts = ics_line_parts(line);
  Prop p;
  p.value = std::move(parts.value);
  p.name = ascii_upper(trim(parts.head[0]));
  for (size_t i = 1; i < parts.head.size(); ++i) {
    const std::string& piece = parts.head[i];
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    p.params[ascii_upper(piece.substr(0, eq))] = piece.substr(eq + 1);
  }
  return p;
}

// The name must be given in upper case, as parse_prop stores it. The pointer leads into p and
// lasts no longer than p does; null means the parameter is absent.
const std::string* param(const Prop& p, const char* name) {
  auto it = p.params.find(name);
  return it == p.params.end() ? nullptr : &it->second;
}

// The prefix is matched in any letter case, but the address after it keeps its own spelling.
std::string without_mailto(const std::string& value) {
  std::string v = trim(value);
  if (starts_with(ascii_upper(v.substr(0, 7)), "MAILTO:")) v.erase(0, 7);
  return v;
}

CalAttendee attendee_of(const Prop& p) {
  CalAttendee a;
  a.partstat = "NEEDS-ACTION";
  a.email = without_mailto(p.value);
  if (const std::string* cn = param(p, "CN")) a.name = *cn;
  if (const std::string* ps = param(p, "PARTSTAT")) a.partstat = ascii_upper(*ps);
  return a;
}

// One line may list several dates and an event may have several such lines, so this appends to out
// instead of replacing it.
void append_dates(const std::string& value, std::vector<std::string>& out) {
  for (const std::string& piece : split(value, ',')) {
    std::string d = trim(piece);
    if (!d.empty()) out.push_back(std::move(d));
  }
}

// Addition can overflow only when both operands have the same sign, so the sign of b alone tells
// which limit was passed.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// The properties of one event block applied in order: the last wins for
// single fields, lists accumulate. Returns nothing when the event has no UID.
std::optional<CalEvent> build_event(const std::vector<Prop>& props, const std::optional<Prop>& trigger,
                                    const std::string& block, const std::string& href,
                                    const std::string& etag) {
  CalEvent e;
  e.status = "CONFIRMED";
  e.href = href;
  e.etag = etag;
  e.ics = block;
  bool explicit_end = false;
  std::string duration;
  for (const Prop& p : props) {
    const std::string& n = p.name;
    if (n == "UID") {
      e.icsuid = trim(p.value);
    } else if (n == "SUMMARY") {
      e.title = ical_unescape(p.value);
    } else if (n == "DESCRIPTION") {
      e.description = ical_unescape(p.value);
    } else if (n == "LOCATION") {
      e.location = ical_unescape(p.value);
    } else if (n == "STATUS") {
      e.status = ascii_upper(trim(p.value));
    } else if (n == "SEQUENCE") {
      e.sequence_no = ical_int32(p.value);
    } else if (n == "DTSTART") {
      e.start_raw = trim(p.value);
      if (const std::string* tz = param(p, "TZID")) e.tzid = *tz;
      // Whether the event is all day is read from the value itself, by the missing "T", and not
      // from a VALUE parameter.
      e.all_day = e.start_raw.find('T') == std::string::npos;
      e.start_epoch = ical_dt_to_epoch(e.start_raw);
    } else if (n == "DTEND") {
      e.end_raw = trim(p.value);
      e.end_epoch = ical_dt_to_epoch(e.end_raw);
      explicit_end = true;
    } else if (n == "DURATION") {
      e.end_raw.clear();
      std::string d = trim(p.value);
      if (!d.empty()) duration = std::move(d);
    } else if (n == "RRULE") {
      e.rrule = trim(p.value);
    } else if (n == "RECURRENCE-ID") {
      e.recurrence_id = trim(p.value);
      const std::string* tz = param(p, "TZID");
      // The zone of DTSTART takes precedence in either order: this line fills an empty tzid,
      // whereas DTSTART's own TZID overwrites.
      if (tz && e.tzid.empty()) e.tzid = *tz;
    } else if (n == "EXDATE") {
      append_dates(p.value, e.exdates);
    } else if (n == "RDATE") {
      append_dates(p.value, e.rdates);
    } else if (n == "ORGANIZER") {
      e.organizer_email = without_mailto(p.value);
      if (const std::string* cn = param(p, "CN")) e.organizer_name = *cn;
    } else if (n == "ATTENDEE") {
      e.attendees.push_back(attendee_of(p));
    }
  }
  // Decided after the loop because DTEND, DURATION and DTSTART may come in any order. An explicit
  // DTEND beats a DURATION for end_epoch. With DURATION "PT1H30M" the end is start plus 5400; with
  // neither, an all-day event lasts one day and a timed one has no length.
  if (!explicit_end) {
    if (!duration.empty()) {
      e.end_epoch = sat_add(e.start_epoch, parse_duration_seconds(duration));
    } else {
      e.end_epoch = e.all_day ? e.start_epoch + 86400 : e.start_epoch;
    }
  }
  // Has to wait until the loop is done, since the TZID it is read in may stand on a later line.
  if (!e.recurrence_id.empty()) e.recurrence_epoch = ical_wall_epoch(e.recurrence_id, e.tzid);
  if (trigger) {
    e.has_alarm = true;
    e.alarm_offset_seconds = parse_duration_seconds(trim(trigger->value));
  }
  // A STATUS line with an empty value has overwritten the default set above, so it is put back
  // here.
  if (e.status.empty()) e.status = "CONFIRMED";
  if (e.icsuid.empty()) return std::nullopt;
  return e;
}

// Saturating a * b + c for non-negative operands.
int64_t sat_mul_add(int64_t a, int64_t b, int64_t c) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r) || __builtin_add_overflow(r, c, &r)) {
    return std::numeric_limits<int64_t>::max();
  }
  return r;
}

}  // namespace

CalAttendee ics_attendee(const std::string& line) { return attendee_of(parse_prop(line)); }

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// An escaped pair is consumed together, so a doubled backslash followed by "n" yields a backslash
// and the letter, not a line break. A backslash before any other character, or at the end of the
// text, is kept as written.
std::string ical_unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char next = text[i + 1];
    if (next == 'n' || next == 'N') {
      out += '\n';
      ++i;
    } else if (next == ',' || next == ';' || next == '\\') {
      out += next;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads leading digits and stops at the first other character, so text without a number gives 0.
int32_t ical_int32(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && is_ascii_ws(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  // One above the int32 maximum, so that -2147483648 can still be reached. Holding v at this cap
  // inside the loop also keeps long digit runs from overflowing: "9999999999" ends as 2147483647,
  // and with a minus sign as -2147483648.
  const int64_t cap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > cap) v = cap;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) v = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// Digits gather in acc until a unit letter multiplies them into total: "-PT15M" gives 15 * 60,
// negated to -900, and "P1DT2H" gives 86400 + 7200 = 93600. Text without the leading P gives 0,
// and digits with no unit after them add nothing.
int64_t parse_duration_seconds(const std::string& text) {
  size_t i = 0;
  int64_t sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
  if (i >= text.size() || (text[i] != 'P' && text[i] != 'p')) return 0;
  ++i;
  int64_t total = 0;
  int64_t acc = 0;
  bool time_part = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (is_digit(c)) {
      acc = sat_mul_add(acc, 10, c - '0');
      continue;
    }
    char d = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (d == 'T') {
      time_part = true;
      acc = 0;
      continue;
    }
    int64_t factor = 0;
    switch (d) {
      case 'W': factor = 604800; break;
      case 'D': factor = 86400; break;
      case 'H': factor = 3600; break;
      // M means minutes after the T and months before it, a month being counted as 30 days.
      case 'M': factor = time_part ? 60 : 2592000; break;
      case 'S': factor = 1; break;
      // An unknown letter leaves the factor at 0, so its number is dropped and total stays as it
      // was.
      default: break;
    }
    total = sat_mul_add(acc, factor, total);
    acc = 0;
  }
  // total is never negative and at most the int64 maximum, so negating it cannot overflow.
  return sign * total;
}

// Takes the digits as they stand: neither a zone nor a trailing "Z" is looked at, so values from
// different zones are wall-clock readings. Text that does not begin with eight digits gives 0. A
// time counts only when "T" and six digits follow; "20240310T0930" is therefore read as midnight.
int64_t ical_dt_to_epoch(const std::string& text) {
  if (text.size() < 8) return 0;
  for (size_t i = 0; i < 8; ++i) {
    if (!is_digit(text[i])) return 0;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  bool has_time = text.size() >= 15 && text[8] == 'T';
  for (size_t i = 9; has_time && i < 15; ++i) has_time = is_digit(text[i]);
  if (has_time) {
    tm.tm_hour = num(9, 2);
    tm.tm_min = num(11, 2);
    tm.tm_sec = num(13, 2);
  }
  return timegm_utc(&tm);
}

std::vector<CalEvent> ics_parse_events(const std::string& text, const std::string& href,
                                       const std::string& etag) {
  std::vector<CalEvent> events;
  bool open = false;
  int depth = 0;
  std::string block;
  std::vector<Prop> props;
  std::optional<Prop> trigger;  // the block's first TRIGGER, at any depth
  for (const std::string& line : ics_unfold(text)) {
    std::string key = ascii_upper(trim(line));
    // A new BEGIN:VEVENT starts afresh even when the block before it was never closed; that
    // unfinished block yields no event. The same goes for one still open at the end of the text.
    if (key == "BEGIN:VEVENT") {
      props.clear();
      trigger.reset();
      // The block is rebuilt from unfolded lines with CRLF endings, so the record's ics text may
      // differ from the input in its line breaks.
      block = line + "\r\n";
      depth = 0;
      open = true;
      continue;
    }
    if (!open) continue;
    block += line;
    block += "\r\n";
    if (key == "END:VEVENT") {
      if (!props.empty()) {
        if (auto e = build_event(props, trigger, block, href, etag)) events.push_back(std::move(*e));
      }
      props.clear();
      trigger.reset();
      block.clear();
      open = false;
    } else if (starts_with(key, "BEGIN:")) {
      ++depth;
    } else if (starts_with(key, "END:")) {
      // The guard keeps a stray END from taking depth below zero, which would shut out the event's
      // later properties.
      if (depth > 0) --depth;
    } else {
      Prop p = parse_prop(line);
      // Must come before the next line, which moves p away.
      if (p.name == "TRIGGER" && !trigger) trigger = p;
      if (depth == 0) props.push_back(std::move(p));
    }
  }
  return events;
}

}  // namespace orvane
