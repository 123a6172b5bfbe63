#include "dav/time_zones.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "zoneinfo/civil_dates.h"
#include "zoneinfo/zone_database.h"

namespace orvane {

namespace zones = zoneinfo;

namespace {

constexpr int64_t kDay = 86400;

const zones::TimeZone* zone_of(const std::string& tzid) {
  return tzid.empty() ? nullptr : zones::timeZoneNamed(tzid);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// "+0100", "-0330"; seconds only when there are some ("+005328").
std::string offset_text(int64_t seconds) {
  int64_t s = std::llabs(seconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02lld%02lld", seconds < 0 ? '-' : '+', static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60));
  std::string out = buf;
  if (s % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(s % 60));
    out += buf;
  }
  return out;
}

std::string joined(const std::vector<int>& values) {
  std::string out;
  for (int v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// The day of a year counted from its end (-1 is 31 December) of the day at
// position `day` of `month`, which may lie before or after that month; the
// same in every year for days from 1 March on, 0 for earlier ones.
int from_year_end(int month, int day) {
  // 1971 has no 29 February; nothing from March on depends on that.
  int64_t d = zones::civilDays(1971, month, 1) + day - 1;
  int64_t next_year = zones::civilDays(1972, 1, 1);
  if (d < zones::civilDays(1971, 3, 1) || d >= next_year) return 0;
  return static_cast<int>(d - next_year);
}

// The yearly rule of the onsets a zone rule's date names; empty when no
// rule of whole months or days of the year can name them. A time of day
// past midnight (or before it) moves the onset to a later (earlier) day:
// the last Thursday at 24:00 is the Friday after it.
std::string onset_rule(const zones::ZoneRuleDate& date) {
  static const char* const kWeekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  int64_t shift = floor_div(date.time, kDay);
  int month = 0;
  int first = 0;  // day of the month the days allowed start at, from its end when negative
  int length = 1;
  std::string byday;
  if (date.kind == 'M') {
    if (shift == 0) {
      return "FREQ=YEARLY;BYMONTH=" + std::to_string(date.month) + ";BYDAY=" +
             (date.week == 5 ? std::string("-1") : std::to_string(date.week)) + kWeekdays[date.weekday];
    }
    month = date.month;
    first = static_cast<int>((date.week == 5 ? -7 : (date.week - 1) * 7 + 1) + shift);
    length = 7;
    byday = std::string(";BYDAY=") + kWeekdays[((date.weekday + shift) % 7 + 7) % 7];
  } else if (date.kind == 'J') {
    zones::CivilDate day = zones::civilDate(zones::civilDays(1971, 1, 1) + date.day - 1);
    month = day.month;
    first = static_cast<int>(day.day + shift);
  } else {
    return "";
  }
  int shortest = month == 2 ? 28 : zones::civilMonthLength(1971, month);
  int last = first + length - 1;
  std::vector<int> days;
  if ((first >= 1 && last <= shortest) || (last <= -1 && first >= -shortest)) {
    for (int d = first; d <= last; ++d) days.push_back(d);
    return "FREQ=YEARLY;BYMONTH=" + std::to_string(month) + byday + ";BYMONTHDAY=" + joined(days);
  }
  // Days that run into the next or the previous month.
  if (first < 0 && month == 2) return "";
  int from_start = first < 0 ? shortest + 1 + first : first;
  for (int d = from_start; d < from_start + length; ++d) {
    int y = from_year_end(month, d);
    if (y == 0) return "";
    days.push_back(y);
  }
  return "FREQ=YEARLY" + byday + ";BYYEARDAY=" + joined(days);
}

void observance(std::string& out, const char* kind, int64_t from, int64_t to, const std::string& start,
                const std::string& rule) {
  out += std::string("BEGIN:") + kind + "\r\nTZOFFSETFROM:" + offset_text(from) + "\r\nTZOFFSETTO:" +
         offset_text(to) + "\r\nDTSTART:" + start + "\r\n";
  if (!rule.empty()) out += "RRULE:" + rule + "\r\n";
  out += std::string("END:") + kind + "\r\n";
}

// The first onset of a rule's date, in 1970, as the wall clock before it.
std::string first_onset(const zones::ZoneRuleDate& date) {
  return epoch_to_ical_local(zones::timeZoneRuleDay(date, 1970) * kDay + date.time);
}

}  // namespace

bool tz_known(const std::string& tzid) { return zone_of(tzid) != nullptr; }

int64_t tz_wall_of(const std::string& tzid, int64_t utc) {
  const zones::TimeZone* zone = zone_of(tzid);
  return zone ? utc + zones::timeZoneOffset(*zone, utc) : utc;
}

int64_t tz_instant_of(const std::string& tzid, int64_t wall) {
  const zones::TimeZone* zone = zone_of(tzid);
  return zone ? zones::timeZoneUtcOf(*zone, wall) : wall;
}

int64_t ical_wall_epoch(const std::string& value, const std::string& tzid) {
  int64_t t = ical_dt_to_epoch(value);
  bool utc = value.size() >= 16 && value[8] == 'T' && (value.back() == 'Z' || value.back() == 'z');
  return utc ? tz_wall_of(tzid, t) : t;
}

std::string ics_vtimezone(const std::string& tzid) {
  const zones::TimeZone* zone = zone_of(tzid);
  if (!zone) return "";
  std::string out = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
  const std::optional<zones::ZoneRule>& rule = zone->rule;
  if (rule && rule->daylightOffset) {
    std::string to_daylight = onset_rule(rule->daylightStart);
    std::string to_standard = onset_rule(rule->daylightEnd);
    if (to_daylight.empty() || to_standard.empty()) return "";
    observance(out, "DAYLIGHT", rule->standardOffset, *rule->daylightOffset, first_onset(rule->daylightStart),
               to_daylight);
    observance(out, "STANDARD", *rule->daylightOffset, rule->standardOffset, first_onset(rule->daylightEnd),
               to_standard);
  } else {
    int64_t offset = rule                          ? rule->standardOffset
                     : zone->offsetAfter.empty() ? zone->offsetBeforeFirst
                                                 : zone->offsetAfter.back();
    observance(out, "STANDARD", offset, offset, "19700101T000000", "");
  }
  return out + "END:VTIMEZONE\r\n";
}

}  // namespace orvane
