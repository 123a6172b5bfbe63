#pragma once
// The zones of the system's zone database (compiled zone files under
// $TZDIR, else /usr/share/zoneinfo), each read once and kept for the life of
// the process. Both programs read zones here: the engine for the VTIMEZONE
// of the resources it writes, the system-data helper for its events' zones.
//
// Times here are whole seconds: "UTC seconds" count from 1970-01-01T00:00Z,
// "wall seconds" are a zone's wall-clock reading counted the same way as if
// it were UTC.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::zoneinfo {

// A daylight-saving rule that holds past the last listed transition, as
// zone files give it ("CET-1CEST,M3.5.0,M10.5.0/3").
struct ZoneRuleDate {
  char kind = 'M';  // 'J': day 1..365 without 29 February; 'D': day 0..365; 'M': month.week.weekday
  int day = 0;      // for 'J' and 'D'
  int month = 0, week = 0, weekday = 0;  // for 'M'
  int64_t time = 7200;  // local seconds after midnight, may be negative or past 24 h
};

struct ZoneRule {
  int64_t standardOffset = 0;  // seconds east of UTC
  std::optional<int64_t> daylightOffset;
  ZoneRuleDate daylightStart, daylightEnd;
};

struct TimeZone {
  std::vector<int64_t> transitions;  // UTC seconds, ascending
  std::vector<int64_t> offsetAfter;  // the offset from each transition on
  int64_t offsetBeforeFirst = 0;
  std::optional<ZoneRule> rule;  // for times after the last transition
};

// The zone called `name`, or none when the name is not a zone of the
// database: a path that leaves it, a file that is not a compiled zone (the
// database's tables and notes), or a zone counting leap seconds.
const TimeZone* timeZoneNamed(const std::string& name);

// The zone of this computer's clocks, found once, and its name in the
// database (empty for a zone the database does not name).
struct LocalTimeZone {
  const TimeZone* zone = nullptr;
  std::string name;
};

// Read as the C library reads it: $TZ, without a leading ':', as a zone of
// the database ("Europe/Berlin"), else as the path of a zone file
// ("/usr/share/zoneinfo/Europe/Berlin"), else as a rule of the form zone
// files end with ("CET-1CEST,M3.5.0,M10.5.0/3"). When $TZ is unset, empty or
// none of those: /etc/timezone, else the zone file /etc/localtime, else UTC.
// A zone file outside the database is named by the database's zone it is a
// link to, if any.
const LocalTimeZone& timeZoneLocal();

// Seconds east of UTC in `zone` at that instant.
int64_t timeZoneOffset(const TimeZone& zone, int64_t utcSeconds);

// The instant at which `zone`'s clocks read `wallSeconds`. A reading the
// clocks skip (the hour lost in spring) is taken with the offset from
// before the change, so 02:30 becomes 03:30 summer time; a reading they pass
// twice is its first passage.
int64_t timeZoneUtcOf(const TimeZone& zone, int64_t wallSeconds);

// Parses the rule of a zone file's footer; none when it is not one.
std::optional<ZoneRule> timeZoneParseRule(const std::string& text);

// The day (counted from 1970-01-01) on which a rule's date falls in `year`;
// its time of day is apart.
int64_t timeZoneRuleDay(const ZoneRuleDate& date, long long year);

}  // namespace orvane::zoneinfo
