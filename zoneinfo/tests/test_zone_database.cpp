// The zones of the system's zone database: which names are zones, offsets
// from the listed transitions and from the rule that follows them, and
// wall-clock readings the clocks skip or pass twice.

#include "zoneinfo/civil_dates.h"
#include "zoneinfo/zone_database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace orvane::zoneinfo;

namespace {

int64_t utc(long long year, int month, int day, int hour, int minute = 0) {
  return civilDays(year, month, day) * 86400 + hour * 3600 + minute * 60;
}

// The C library's offset for the zone at that instant, as a yardstick.
long systemOffset(const std::string& zone, int64_t at) {
  std::string tz = ":" + zone;
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
  time_t t = static_cast<time_t>(at);
  struct tm local {};
  ::localtime_r(&t, &local);
  return local.tm_gmtoff;
}

TEST(ZoneDatabase, OnlyZonesOfTheDatabaseAreZones) {
  for (const char* name : {"UTC", "Europe/Berlin", "America/New_York", "Etc/GMT+5", "Asia/Kolkata"})
    EXPECT_NE(timeZoneNamed(name), nullptr) << name;
  for (const char* name : {"", "Mars/Olympus", "Europe", "zone.tab", "iso3166.tab", "tzdata.zi",
                           "leapseconds", "right/Europe/Berlin", "../../etc/passwd",
                           "/usr/share/zoneinfo/UTC", "Europe/../UTC", "./UTC", "Europe//Berlin",
                           "Europe/Berlin/", "Europe/Berlin\n"})
    EXPECT_EQ(timeZoneNamed(name), nullptr) << name;
}

// Every few days over two centuries, across the last listed transition
// (2037) into the years only the rule covers; Dublin's rule has its summer
// as standard time, Sydney's summer spans the new year.
TEST(ZoneDatabase, OffsetsAgreeWithTheSystemsOwn) {
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "Europe/Dublin",
                           "America/Sao_Paulo", "Asia/Kolkata", "Pacific/Chatham", "UTC"}) {
    const TimeZone* zone = timeZoneNamed(name);
    ASSERT_NE(zone, nullptr) << name;
    int mismatches = 0;
    for (int64_t at = utc(1900, 1, 1, 0); at < utc(2100, 1, 1, 0) && mismatches < 5; at += 3 * 86400 + 3607) {
      long expected = systemOffset(name, at);
      if (timeZoneOffset(*zone, at) != expected) {
        ++mismatches;
        ADD_FAILURE() << name << " at " << at << ": " << timeZoneOffset(*zone, at) << " != " << expected;
      }
    }
  }
  ::unsetenv("TZ");
}

TEST(ZoneDatabase, RuleChangesFallOnTheirDay) {
  // Beyond the listed transitions: Berlin changes on the last Sundays of
  // March and October at 01:00 UTC.
  const TimeZone* berlin = timeZoneNamed("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  struct Case {
    int64_t at;
    int64_t offset;
  };
  const std::vector<Case> cases = {
      {utc(2050, 3, 27, 0, 59), 3600},  {utc(2050, 3, 27, 1, 0), 7200},
      {utc(2050, 10, 30, 0, 59), 7200}, {utc(2050, 10, 30, 1, 0), 3600},
      {utc(9999, 7, 1, 12), 7200},      {utc(9999, 12, 31, 23), 3600},
  };
  for (const Case& c : cases) EXPECT_EQ(timeZoneOffset(*berlin, c.at), c.offset) << c.at;

  EXPECT_FALSE(timeZoneParseRule(""));
  EXPECT_FALSE(timeZoneParseRule("CET-1CEST,M3.5.0"));
  EXPECT_FALSE(timeZoneParseRule("CET-1CEST,M13.5.0,M10.5.0/3"));
  std::optional<ZoneRule> fixed = timeZoneParseRule("<+0530>-5:30");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->standardOffset, 19800);
  EXPECT_FALSE(fixed->daylightOffset);
}

TEST(ZoneDatabase, WallClockReadingsToInstants) {
  const TimeZone* berlin = timeZoneNamed("Europe/Berlin");
  const TimeZone* sydney = timeZoneNamed("Australia/Sydney");
  ASSERT_NE(berlin, nullptr);
  ASSERT_NE(sydney, nullptr);
  struct Case {
    const char* name;
    const TimeZone* zone;
    int64_t wall;
    int64_t instant;
  };
  const std::vector<Case> cases = {
      {"winter", berlin, utc(2025, 1, 6, 9), utc(2025, 1, 6, 8)},
      {"summer", berlin, utc(2025, 7, 7, 9), utc(2025, 7, 7, 7)},
      {"skipped in spring: taken as 03:30", berlin, utc(2025, 3, 30, 2, 30), utc(2025, 3, 30, 1, 30)},
      {"passed twice in autumn: the first", berlin, utc(2025, 10, 26, 2, 30), utc(2025, 10, 26, 0, 30)},
      {"after the autumn hour", berlin, utc(2025, 10, 26, 3, 0), utc(2025, 10, 26, 2, 0)},
      {"rule years, spring", berlin, utc(2060, 3, 28, 2, 30), utc(2060, 3, 28, 1, 30)},
      {"southern spring", sydney, utc(2025, 10, 5, 2, 30), utc(2025, 10, 4, 16, 30)},
      {"southern autumn", sydney, utc(2025, 4, 6, 2, 30), utc(2025, 4, 5, 15, 30)},
  };
  for (const Case& c : cases) EXPECT_EQ(timeZoneUtcOf(*c.zone, c.wall), c.instant) << c.name;
}

}  // namespace
