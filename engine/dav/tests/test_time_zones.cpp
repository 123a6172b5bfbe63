/*
 * Checks the conversion between UTC instants and a zone's wall clock, the reading of iCalendar
 * times as wall-clock seconds, and the VTIMEZONE text written for a zone. Exact text is compared
 * for two zones, a Python script judges the definitions of a wider set, and every zone named in
 * the system's table must get some definition. The tests therefore need Python and
 * /usr/share/zoneinfo on the machine.
 */
#include "dav/time_zones.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dav/ical_reader.h"
#include "dav/tests/python_oracle.h"
#include "store/base/json_util.h"

namespace orvane {
namespace {

// Instants and wall clocks are both written without a Z and read the same way, so two results
// differ by exactly the zone's offset: 08:00 against 09:00 for Berlin in March is 3600 seconds.
int64_t at(const char* ical) { return ical_dt_to_epoch(ical); }

TEST(TimeZones, WallClocksAndInstants) {
  const struct {
    const char* tzid;
    const char* instant;  // UTC
    const char* wall;
  } cases[] = {
      {"Europe/Berlin", "20260308T080000", "20260308T090000"},
      {"Europe/Berlin", "20260708T070000", "20260708T090000"},
      {"Asia/Shanghai", "20270601T010000", "20270601T090000"},
      {"America/St_Johns", "20260115T123000", "20260115T090000"},
      {"Asia/Kolkata", "19650412T033000", "19650412T090000"},
      {"UTC", "20260308T090000", "20260308T090000"},
      {"Mars/Olympus_Mons", "20260308T090000", "20260308T090000"},  // unknown: as it is
      {"", "20260308T090000", "20260308T090000"},
  };
  // Each pair must hold in both directions, which works because none of these wall clocks falls in
  // an hour that a clock change skips or repeats.
  for (const auto& c : cases) {
    EXPECT_EQ(tz_wall_of(c.tzid, at(c.instant)), at(c.wall)) << c.tzid << " " << c.instant;
    EXPECT_EQ(tz_instant_of(c.tzid, at(c.wall)), at(c.instant)) << c.tzid << " " << c.wall;
  }
  EXPECT_TRUE(tz_known("Europe/Berlin"));
  // A relative path must count as unknown even if it leads to an existing file, and so must a
  // display name that is no database name.
  for (const char* unknown : {"", "Mars/Olympus_Mons", "../../etc/passwd", "(UTC+01:00) Amsterdam"})
    EXPECT_FALSE(tz_known(unknown)) << unknown;

  // A UTC value is the instant; a floating one or a date the wall clock.
  EXPECT_EQ(ical_wall_epoch("20240303T080000Z", "Europe/Berlin"), at("20240303T090000"));
  EXPECT_EQ(ical_wall_epoch("20240303T080000", "Europe/Berlin"), at("20240303T080000"));
  EXPECT_EQ(ical_wall_epoch("20240303", "Asia/Shanghai"), at("20240303"));
  // With no zone the Z changes nothing: the UTC digits are the wall clock.
  EXPECT_EQ(ical_wall_epoch("20240303T080000Z", ""), at("20240303T080000"));
}

TEST(TimeZones, VtimezoneForms) {
  EXPECT_EQ(ics_vtimezone("Asia/Shanghai"),
            "BEGIN:VTIMEZONE\r\nTZID:Asia/Shanghai\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0800\r\nTZOFFSETTO:+0800\r\n"
            "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n");
  // DTSTART is the first change of its kind in 1970, in the wall clock before the change: 02:00 at
  // +0100 and 03:00 at +0200 are both 01:00 UTC.
  EXPECT_EQ(ics_vtimezone("Europe/Berlin"),
            "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\n"
            "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nDTSTART:19700329T020000\r\n"
            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
            "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\n"
            "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n");
  EXPECT_EQ(ics_vtimezone("Mars/Olympus_Mons"), "");
  EXPECT_EQ(ics_vtimezone(""), "");
}

// Zones with every kind of rule the database holds: changes on an n-th or
// last weekday, at times past midnight (the Saturday after the fourth
// Thursday), before it, at 24:00 that runs into the next month, in the
// southern hemisphere, by half an hour, a "summer" time behind the
// standard one, and none at all.
TEST(TimeZones, VtimezoneAgreesWithTheZoneDatabase) {
  const char* const zones[] = {"Europe/Berlin",      "America/New_York",    "America/St_Johns", "Australia/Sydney",
                               "Australia/Lord_Howe", "Pacific/Chatham",    "Europe/Dublin",    "Africa/Cairo",
                               "Asia/Gaza",          "Asia/Jerusalem",      "America/Nuuk",     "America/Santiago",
                               "Asia/Shanghai",      "Asia/Kolkata",        "Pacific/Auckland", "Europe/London"};
  std::vector<std::string> questions;
  for (const char* zone : zones) {
    std::string text = ics_vtimezone(zone);
    EXPECT_FALSE(text.empty()) << zone;
    // dump() escapes the CRLFs of the definition, so each question stays on one line.
    questions.push_back(json{{"tzid", zone}, {"text", text}}.dump());
  }
  std::vector<std::string> answers = testing::python_oracle("vtimezone_oracle.py", questions);
  // Answers are matched to zones by position, so the questions must keep the order of the array.
  for (size_t i = 0; i < answers.size() && i < std::size(zones); ++i) EXPECT_EQ(answers[i], "ok") << zones[i];
}

TEST(TimeZones, EveryZoneOfTheDatabaseGetsADefinition) {
  std::ifstream table("/usr/share/zoneinfo/zone1970.tab");
  ASSERT_TRUE(table) << "no zone table";
  size_t zones = 0;
  for (std::string line; std::getline(table, line);) {
    // Lines starting with # are comments; in the others the third tab-separated field is the zone
    // name, and a remark may follow it.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = split(line, '\t');
    ASSERT_GE(fields.size(), 3u) << line;
    EXPECT_NE(ics_vtimezone(fields[2]), "") << fields[2];
    ++zones;
  }
  // Keeps an empty or cut-off table from passing with hardly any zone tried.
  EXPECT_GT(zones, 300u);
}

}  // namespace
}  // namespace orvane
