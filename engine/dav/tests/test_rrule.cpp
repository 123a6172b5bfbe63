/*
 * Checks recurrence rules against a second implementation written in Python, and against answers
 * worked out by hand. Each row of the series table goes two ways: as a line of text to the oracle
 * script, and through series_events into a master with its overrides, which expand_events unfolds;
 * both results are compared as one string of start times. The remaining tests call rrule_starts
 * directly for cases with fixed answers and for the limits on work. The last one checks
 * rrule_readable, which judges the text of a rule without expanding it.
 */
#include "dav/rrule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "dav/recurrence.h"
#include "dav/series_move.h"
#include "dav/tests/python_oracle.h"
#include "dav/time_zones.h"

namespace orvane {
namespace {

// One row of the table, filled by position. Fields left off at the end take the defaults below,
// but one in the middle has to be written as an empty string to reach a later field. A new field
// belongs at the end, and must be added to the question text and to the script that reads it.
struct Series {
  // Without a T the series is all-day, and a trailing Z makes it a UTC one.
  const char* start;
  // Pairs of rows may differ in one part to show its effect. With INTERVAL=2, BYDAY=SU,WE and a
  // start on Wednesday 6 March 2024, WKST=MO puts Sunday 10 March in the first week. WKST=SU puts
  // it in the skipped week, so the next Sunday is the 17th.
  const char* rule;
  const char* exdates = "";  // comma-separated
  // Extra starts, separated by commas like the exdates. They may repeat a generated start, which
  // then appears once.
  const char* rdates = "";
  // The window may open long after the start. A daily series from 1960 would use up 20,000 steps
  // in 2014, so a window in June 2025 is filled only if following begins near the window.
  const char* from = "20240101";
  // With COUNT the early occurrences still have to be counted. Every second day from 1 January
  // 1960 with COUNT=10000 ends on 2 October 2014, inside a window that closes on the 20th.
  const char* to = "20300101";
  // Matters where UTC values meet a start in local time. In Berlin, UNTIL=20240310T080000Z is
  // 09:00 and includes that day's occurrence; after the change to summer time, 07:00 UTC is the
  // same 09:00.
  const char* tzid = "";
  const char* overrides = "";  // comma-separated RECURRENCE-ID=new start
  // Zero leaves the series as built. The sign gives the direction, so -7200 starts it two hours
  // earlier.
  int64_t moved_by = 0;        // seconds the series' start was moved by
};

// Rules as calendar programs write them, and the corners of the calendar:
// every frequency with INTERVAL, COUNT and UNTIL, each BYxxx part where it
// expands and where it limits, BYSETPOS, week starts, leap days, month ends.
const Series kSeries[] = {
    // Daily
    {"20240301T090000", "FREQ=DAILY;COUNT=10"},
    {"20240301T090000", "FREQ=DAILY;INTERVAL=3;UNTIL=20240401T090000Z"},
    {"20240301T090000", "FREQ=DAILY;BYMONTH=3,5;COUNT=40"},
    {"20240301T090000", "FREQ=DAILY;BYMONTHDAY=1,15,-1;COUNT=12"},
    {"20240301", "FREQ=DAILY;UNTIL=20240310"},
    {"20240304T083000", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;COUNT=20"},
    {"20240301T090000", "FREQ=DAILY;BYHOUR=9,17;BYMINUTE=0,45;COUNT=9"},
    {"20240101T090000", "FREQ=DAILY;BYYEARDAY=1,100,-1;COUNT=6"},
    {"20240228T090000", "FREQ=DAILY;INTERVAL=2;COUNT=5"},
    {"20240301T090000", "FREQ=DAILY;UNTIL=20240303"},
    // Weekly
    {"20240306T090000", "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=10"},
    {"20240306T090000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE,FR;UNTIL=20240501T000000Z"},
    {"20240306T090000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,WE;WKST=SU;COUNT=8"},
    {"20240306T090000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,WE;WKST=MO;COUNT=8"},
    {"20240306T090000", "FREQ=WEEKLY;BYMONTH=3,4;BYDAY=WE", "", "", "20240101", "20250601"},
    {"20240306T090000", "FREQ=WEEKLY;INTERVAL=3", "", "", "20240101", "20250101"},
    {"20240301", "FREQ=WEEKLY;BYDAY=FR;UNTIL=20240531"},
    {"20240305T090000", "FREQ=WEEKLY;BYDAY=TU,TH;BYSETPOS=-1;COUNT=5"},
    {"20240102T090000", "FREQ=WEEKLY;BYDAY=TU;COUNT=6", "20240109T090000,20240123T090000", "20240125T140000"},
    {"20240101T090000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SA;WKST=SU;COUNT=5"},
    // Monthly
    {"20240131T090000", "FREQ=MONTHLY;COUNT=12"},
    {"20240131T090000", "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=14"},
    {"20240115T090000", "FREQ=MONTHLY;BYMONTHDAY=-3,15;COUNT=10"},
    {"20240329T090000", "FREQ=MONTHLY;BYDAY=-1FR;COUNT=12"},
    {"20240312T090000", "FREQ=MONTHLY;INTERVAL=2;BYDAY=2TU;COUNT=8"},
    {"20240129T090000", "FREQ=MONTHLY;BYDAY=5MO", "", "", "20240101", "20260101"},
    {"20240913T090000", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13;COUNT=6"},
    {"20240131T090000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=12"},
    {"20240101T090000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1,-1;COUNT=10"},
    {"20240301T090000", "FREQ=MONTHLY;BYMONTH=3,6,9,12;BYMONTHDAY=1;COUNT=8"},
    {"20240107T090000", "FREQ=MONTHLY;BYDAY=SA,SU;BYSETPOS=2;UNTIL=20241231T235959Z"},
    {"20240110T100000", "FREQ=MONTHLY;INTERVAL=18;COUNT=5"},
    {"20240101T090000", "FREQ=MONTHLY;BYDAY=1MO,-1MO;COUNT=10"},
    {"20240103T090000", "FREQ=MONTHLY;BYMONTHDAY=1,2,3;BYSETPOS=-1;COUNT=6"},
    {"20240130T090000", "FREQ=MONTHLY;BYMONTHDAY=30;UNTIL=20250401"},
    {"20240229", "FREQ=MONTHLY;COUNT=13"},
    {"20240320T090000", "FREQ=MONTHLY;BYDAY=3WE;BYHOUR=9,15;COUNT=6"},
    {"20240301T090000", "FREQ=MONTHLY;BYDAY=-1FR;COUNT=3"},  // the start is not a last Friday
    // Yearly
    {"20241128T090000", "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH;COUNT=6"},
    {"20240331T010000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=6"},
    {"20241027T010000", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20300101T000000Z"},
    {"20240229T090000", "FREQ=YEARLY;COUNT=4", "", "", "20240101", "20400101"},
    {"20240229", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1;COUNT=5"},
    {"20240115T090000", "FREQ=YEARLY;BYMONTHDAY=15;COUNT=14"},
    {"20240101T090000", "FREQ=YEARLY;BYYEARDAY=1,100,200,-1;COUNT=10"},
    {"20240101T090000", "FREQ=YEARLY;BYYEARDAY=60;COUNT=5"},
    {"20240101T090000", "FREQ=YEARLY;BYYEARDAY=-1,-306;COUNT=6"},
    {"20240513T090000", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=5"},
    {"20240101T090000", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO,FR;COUNT=8"},
    {"20241223T090000", "FREQ=YEARLY;BYWEEKNO=-1;BYDAY=MO;COUNT=5"},
    {"20201231T090000", "FREQ=YEARLY;BYWEEKNO=53;BYDAY=TH", "", "", "20200101", "20450101"},
    {"20240107T090000", "FREQ=YEARLY;BYWEEKNO=1,2;WKST=SU;BYDAY=SU;COUNT=6"},
    {"20231231T090000", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=SU,MO;COUNT=6", "", "", "20230101", "20300101"},
    {"20240102T090000", "FREQ=YEARLY;BYDAY=1TU,-1TU;COUNT=6"},
    {"20240520T090000", "FREQ=YEARLY;BYDAY=20MO;COUNT=3"},
    {"20240105T090000", "FREQ=YEARLY;BYMONTH=1,7;BYDAY=1FR;COUNT=6"},
    {"20241231T090000", "FREQ=YEARLY;BYMONTH=12;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=5"},
    {"20240110T090000", "FREQ=YEARLY;INTERVAL=2;BYMONTH=1,7;BYMONTHDAY=10;COUNT=6"},
    {"20240120T090000", "FREQ=YEARLY;BYMONTH=1;BYDAY=SA,SU;BYMONTHDAY=20,21,22;COUNT=5"},
    {"20240101", "FREQ=YEARLY;UNTIL=20300101"},
    {"20240101T090000", "FREQ=YEARLY;BYMONTH=2,8;BYDAY=MO;BYSETPOS=2,-2;COUNT=8"},
    // Hourly, minutely, secondly
    {"20240301T090000", "FREQ=HOURLY;INTERVAL=5;COUNT=12"},
    {"20240301T090000", "FREQ=HOURLY;BYHOUR=9,12,15;UNTIL=20240305T000000Z"},
    {"20240301T090000", "FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10;COUNT=15"},
    {"20240301T090000", "FREQ=MINUTELY;INTERVAL=90;UNTIL=20240302T090000Z"},
    {"20240301T090000", "FREQ=SECONDLY;INTERVAL=45;COUNT=10"},
    {"20240301T090000", "FREQ=HOURLY;BYMINUTE=0,30;BYDAY=FR;COUNT=10"},
    {"20240229T230000", "FREQ=HOURLY;INTERVAL=7;BYMONTHDAY=29,1;COUNT=8"},
    // Exclusions, additions, windows
    {"20240301T090000", "FREQ=DAILY;COUNT=5", "20240302T090000", "20240303T090000,20240310T090000"},
    {"20240131T090000", "FREQ=MONTHLY;BYMONTHDAY=-1", "20240229T090000", "20240215T120000", "20240101",
     "20250101"},
    {"20200101T090000", "FREQ=WEEKLY;BYDAY=TU", "", "", "20240301", "20240315"},
    {"20240301T090000", "FREQ=DAILY;COUNT=3", "", "", "20240302T120000", "20250101"},
    // Before 1970, and across it
    {"19650412", "FREQ=YEARLY", "", "", "19600101", "19750101"},
    {"19650412", "FREQ=YEARLY", "19690412", "", "19700101", "19730101"},
    {"19650412", "FREQ=YEARLY", "", "", "20240101", "20270101"},
    {"19691215T090000", "FREQ=WEEKLY;BYDAY=MO,TH;COUNT=6", "", "", "19690101", "19710101"},
    {"19691031T180000", "FREQ=MONTHLY;BYDAY=-1FR;UNTIL=19700601T000000Z", "", "", "19690101", "19710101"},
    {"19691231T220000", "FREQ=HOURLY;COUNT=5", "", "", "19690101", "19710101"},
    {"19580101T090000", "FREQ=DAILY;INTERVAL=1000", "", "", "19580101", "19800101"},
    // Begun long before the window, past every cap counted from the start:
    // followed from the first period that can reach the window
    {"19600104T090000", "FREQ=DAILY", "", "", "20250601", "20250605"},
    {"19000101T090000", "FREQ=DAILY;INTERVAL=2", "20250603T090000", "", "20250601T100000", "20250612"},
    {"19750106T083000", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", "", "", "20300106", "20300116"},
    {"19000102T090000", "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;BYSETPOS=-1", "", "", "20400101", "20400301"},
    {"19000131T090000", "FREQ=MONTHLY;BYMONTHDAY=-1", "", "", "30010101", "30010501"},
    {"00040229", "FREQ=YEARLY", "", "", "24000101", "24090101"},
    {"19600101T000000", "FREQ=HOURLY;BYHOUR=9,21", "", "", "20250601", "20250603"},
    {"20240101T000000", "FREQ=MINUTELY;INTERVAL=5;BYHOUR=9", "", "", "20250601", "20250602"},
    {"19800107T090000", "FREQ=WEEKLY;BYDAY=MO", "20250113T090000", "", "20250101", "20250201", "Europe/Berlin",
     "20241230T080000Z=20250102T120000,20250120T090000=20250121T090000"},
    // COUNT is counted from the start, however long ago
    {"19600101T090000", "FREQ=DAILY;INTERVAL=2;COUNT=10000", "", "", "20140920", "20141020"},
    // A start with a zone and values in UTC: instants on the zone's clocks
    {"20240301T090000", "FREQ=DAILY;UNTIL=20240310T080000Z", "", "", "20240101", "20250101", "Europe/Berlin"},
    {"20240325T090000", "FREQ=DAILY;UNTIL=20240403T070000Z", "", "", "20240101", "20250101", "Europe/Berlin"},
    {"20241020T090000", "FREQ=WEEKLY;UNTIL=20241103T080000Z", "", "", "20240101", "20250101", "Europe/Berlin"},
    {"20240301T090000", "FREQ=WEEKLY;UNTIL=20240329T010000Z", "", "", "20240101", "20250101", "Asia/Shanghai"},
    {"20240301T090000", "FREQ=DAILY;COUNT=5", "20240303T080000Z,20240305T090000", "", "20240101", "20250101",
     "Europe/Berlin"},
    {"20240301T090000", "FREQ=DAILY;COUNT=5", "20240302T010000Z", "20240320T010000Z", "20240101", "20250101",
     "Asia/Shanghai"},
    {"20240301T090000", "FREQ=DAILY;COUNT=5", "", "", "20240101", "20250101", "Asia/Shanghai",
     "20240303T010000Z=20240303T150000,20240304T090000=20240304T170000"},
    {"20240329T090000", "FREQ=DAILY;COUNT=5", "", "", "20240101", "20250101", "Europe/Berlin",
     "20240401T070000Z=20240401T120000"},
    {"20240301T090000", "FREQ=DAILY;COUNT=5", "", "", "20240101", "20250101", "America/New_York",
     "20240302T140000Z=20240302T160000"},
    // A series moved, with an excluded occurrence and an override
    {"20240301T090000", "FREQ=DAILY;COUNT=6", "20240303T090000", "", "20240101", "20250101", "",
     "20240304T090000=20240304T150000", 3600},
    {"20240301T090000Z", "FREQ=WEEKLY;UNTIL=20240405T090000Z", "20240315T090000Z", "", "20240101", "20250101", "",
     "20240322T090000Z=20240322T110000Z", 2 * 86400},
    {"20240301T090000", "FREQ=WEEKLY;UNTIL=20240405T070000Z", "20240315T080000Z", "", "20240101", "20250101",
     "Europe/Berlin", "20240329T080000Z=20240329T110000", 3600},
    {"20240301T090000", "FREQ=DAILY;UNTIL=20240306T010000Z", "20240303T090000", "", "20240101", "20250101",
     "Asia/Shanghai", "20240304T010000Z=20240304T130000", -7200},
    {"20240301", "FREQ=DAILY;UNTIL=20240306", "20240303", "", "20240101", "20250101", "",
     "20240304=20240304T100000", 86400},
};

// The series as the reader stores it: its master, then its overrides;
// when it was moved, as the update command leaves it.
std::vector<CalEvent> series_events(const Series& s) {
  // Index 0 of the result is the master and the overrides follow. The move at the end relies on
  // this order.
  CalEvent e;
  e.id = "m";
  e.calendar_id = "cal";
  e.icsuid = "u";
  e.tzid = s.tzid;
  e.start_raw = s.start;
  // The digits are read without the zone, so the epoch holds the wall-clock time even when tzid is
  // set.
  e.start_epoch = ical_dt_to_epoch(s.start);
  e.all_day = std::string(s.start).find('T') == std::string::npos;
  e.end_epoch = e.start_epoch + (e.all_day ? 86400 : 3600);
  e.rrule = s.rule;
  for (const std::string& x : split(s.exdates, ',')) {
    // An empty list can split into one empty piece, which must not become an exclusion.
    if (!x.empty()) e.exdates.push_back(x);
  }
  for (const std::string& x : split(s.rdates, ',')) {
    if (!x.empty()) e.rdates.push_back(x);
  }
  // The list gets a copy, so e keeps the unmoved master for building overrides and for the move
  // below.
  std::vector<CalEvent> events{e};
  for (const std::string& o : split(s.overrides, ',')) {
    if (o.empty()) continue;
    // Starting from the master carries over the calendar, uid and zone that attach the override to
    // its series.
    CalEvent override_event = e;
    // The size already counts the master, so the ids run o1, o2 and so on.
    override_event.id = "o" + std::to_string(events.size());
    // The rule and both date lists belong to the master. Left on the copy, they would describe a
    // second series.
    override_event.rrule.clear();
    override_event.exdates.clear();
    override_event.rdates.clear();
    // An override may have a time even where its series is all-day, as in the row that moves 4
    // March to 10:00.
    override_event.all_day = false;
    override_event.recurrence_id = o.substr(0, o.find('='));
    // The zone is needed because a row can name its occurrence in UTC. 20240303T010000Z is 09:00
    // on that day in Shanghai, eight hours ahead, and that is the wall time the series counts in.
    override_event.recurrence_epoch = ical_wall_epoch(override_event.recurrence_id, e.tzid);
    override_event.start_raw = o.substr(o.find('=') + 1);
    override_event.start_epoch = ical_dt_to_epoch(override_event.start_raw);
    override_event.end_epoch = override_event.start_epoch + 3600;
    events.push_back(override_event);
  }
  // The start and end shift together so the length stays the same, and the two series_move
  // functions then carry the change to the rest. Both get the old master as well as the moved one,
  // so e must not be changed before they have run.
  if (s.moved_by != 0) {
    CalEvent moved = e;
    moved.start_epoch += s.moved_by;
    moved.end_epoch += s.moved_by;
    // The old text would contradict the shifted epoch, so it is dropped before the master is
    // handed on.
    moved.start_raw.clear();
    series_move_master(e, moved);
    // Counting begins at 1 because the master at 0 has its own function and is replaced as a whole
    // afterwards.
    for (size_t i = 1; i < events.size(); ++i) series_move_override(e, moved, events[i]);
    events[0] = moved;
  }
  return events;
}

// The table holds no expected dates: the Python side supplies them. A new row is therefore checked
// just by being added, as long as its window catches at least one occurrence.
TEST(RruleStarts, AgreesWithAnIndependentImplementation) {
  // One line per series with nine fields separated by tabs, empty ones included, so the script can
  // tell them apart by position. Commas, semicolons and equals signs already have a meaning inside
  // the fields.
  std::vector<std::string> questions;
  for (const Series& s : kSeries) {
    questions.push_back(std::string(s.start) + '\t' + s.rule + '\t' + s.exdates + '\t' + s.rdates + '\t' + s.from +
                        '\t' + s.to + '\t' + s.tzid + '\t' + s.overrides + '\t' + std::to_string(s.moved_by));
  }
  // All questions go over in one call, and the answers are matched to the rows by index alone.
  std::vector<std::string> want = testing::python_oracle("rrule_oracle.py", questions);
  // With a different number of answers the loop would pair rows with the wrong answer or index
  // past the table, so the test stops here.
  ASSERT_EQ(want.size(), std::size(kSeries));
  for (size_t i = 0; i < want.size(); ++i) {
    const Series& s = kSeries[i];
    std::string got;
    for (const CalInstance& inst : expand_events(series_events(s), ical_dt_to_epoch(s.from), ical_dt_to_epoch(s.to))) {
      // Starts are joined by single spaces with none at the end, since the comparison is on the
      // whole string.
      if (!got.empty()) got += ' ';
      // Written without a Z for UTC series too, so that one format serves all rows.
      got += epoch_to_ical_local(inst.instance_start);
    }
    EXPECT_EQ(got, want[i]) << s.start << " " << s.rule;
    // Two empty answers would agree and prove nothing. This catches a row whose window misses its
    // series.
    EXPECT_FALSE(got.empty()) << s.rule;
  }
}

// Goes straight to rrule_starts, past events, exclusions and overrides, so a failure here points
// at the rule code itself. The starts are shown in the order returned.
std::vector<std::string> starts(const char* start, const char* rule, int64_t limit = 253402300799) {
  std::vector<std::string> out;
  for (int64_t t : rrule_starts(rule, ical_dt_to_epoch(start), false, limit)) {
    out.push_back(epoch_to_ical_local(t));
  }
  return out;
}

// January 2024 has Mondays on the 1st, 8th, 15th, 22nd and 29th, and its first Friday is the 5th.
// Together they use up COUNT=6. If either kind of weekday hid the other, the list would run into
// later months.
TEST(RruleStarts, PlainAndOrdinalWeekdaysTogetherGiveBoth) {
  // Every Monday and the first Friday of each month.
  EXPECT_EQ(starts("20240101T090000", "FREQ=MONTHLY;BYDAY=MO,1FR;COUNT=6"),
            (std::vector<std::string>{"20240101T090000", "20240105T090000", "20240108T090000",
                                      "20240115T090000", "20240122T090000", "20240129T090000"}));
}

// The start's week offers Tuesday 5 and Thursday 7 March, and position 1 is the 5th, which lies
// before the start and is dropped. Cutting the week at the start before picking would wrongly give
// the 7th. The start itself still counts as the first of three.
TEST(RruleStarts, BysetposPicksFromTheWholeFirstWeek) {
  // The week of a Wednesday start holds the Tuesday before it: the first
  // of the week is that Tuesday, so the start's week adds nothing.
  EXPECT_EQ(starts("20240306T090000", "FREQ=WEEKLY;BYDAY=TU,TH;BYSETPOS=1;COUNT=3"),
            (std::vector<std::string>{"20240306T090000", "20240312T090000", "20240319T090000"}));
}

// A part whose values are all out of range, or that is empty, allows nothing; it isn't treated as
// absent. Were it ignored, these endless rules would list date after date up to the limit.
TEST(RruleStarts, PartsThatAllowNothingGiveTheStartAlone) {
  for (const char* rule : {"FREQ=MONTHLY;BYMONTHDAY=32", "FREQ=YEARLY;BYMONTH=13,0", "FREQ=WEEKLY;BYDAY=",
                           "FREQ=MONTHLY;BYDAY=0MO", "FREQ=DAILY;BYSETPOS=0", "FREQ=DAILY;BYHOUR=24"}) {
    EXPECT_EQ(starts("20240301T090000", rule), std::vector<std::string>{"20240301T090000"}) << rule;
  }
}

// Three different dangers are covered: a rule that yields a great many starts, one that searches
// on without finding a date, and one whose start lies far in the past.
TEST(RruleStarts, WorkIsBoundedForRulesThatExpandWithoutEnd) {
  // Every second of every day: the starts stop at the cap, not at memory.
  auto all = rrule_starts("FREQ=YEARLY;BYMONTH=1;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,"
                          "22,23;BYMINUTE=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,"
                          "27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,"
                          "56,57,58,59",
                          ical_dt_to_epoch("20240101T000000"), false, 253402300799);
  // 24 hours times 60 minutes make 1440 starts for each day chosen. As 69 such days give 99,360,
  // the cap falls in the middle of a day, so it is checked start by start and not once per period.
  EXPECT_EQ(all.size(), 100000u);
  // 30 February never comes, so a cap on starts alone would not end this rule. The steps that find
  // nothing have to be limited as well.
  auto hourly = rrule_starts("FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30", ical_dt_to_epoch("20240101T000000"), false,
                             253402300799);
  EXPECT_EQ(hourly.size(), 1u);

  // Asked from 2025 on, a daily rule from 1960 is followed for its cap of
  // days from there: the work is bounded by the window, not the series' age.
  auto daily = rrule_starts("FREQ=DAILY", ical_dt_to_epoch("19600101T090000"), false, 253402300799, "",
                            ical_dt_to_epoch("20250101T000000"));
  // These are the 20,000 days followed from the given date, with one earlier entry ahead of them.
  // Index 1 is therefore the first day asked for, and the last entry lies 19,999 days after it.
  ASSERT_EQ(daily.size(), 20001u);
  EXPECT_EQ(epoch_to_ical_local(daily[1]), "20250101T090000");
  EXPECT_EQ(epoch_to_ical_local(daily.back()), "20791004T090000");
}

// This check is strict where expansion is lenient. INTERVAL=0 and an unknown FREQ still expand to
// something in the other tests but are refused here, so a rule that expands isn't necessarily one
// that may be written.
TEST(RruleReadable, KnownFrequencyAndPartsOnly) {
  const struct {
    // The bare value is expected: with the property name RRULE: in front it is refused. Letter
    // case doesn't matter, but a stray space, an empty piece between semicolons or a semicolon at
    // the end does.
    const char* rule;
    // Several pairs mark the edge of a range. BYSECOND=60 passes for the leap second while
    // BYMINUTE=60 fails, and an ordinal of 0 or 54 before a weekday is refused. An unknown name
    // passes if it begins with X- and has a value; EVERY=2 does not.
    bool readable;
  } cases[] = {
      {"FREQ=WEEKLY;COUNT=10", true},
      {"freq=daily;interval=2", true},
      {"FREQ=MONTHLY;BYDAY=MO,1FR,-1su,+2TU;UNTIL=20250101T000000Z;WKST=SU", true},
      {"FREQ=DAILY;UNTIL=20250101", true},
      {"FREQ=DAILY;UNTIL=20250101T090000", true},
      {"FREQ=YEARLY;BYMONTH=1,12;BYMONTHDAY=-31,31;BYYEARDAY=-366;BYWEEKNO=+53;BYSETPOS=-1",
       true},
      {"FREQ=HOURLY;BYHOUR=0,23;BYMINUTE=59;BYSECOND=60", true},
      {"FREQ=DAILY;X-NAME=1", true},
      // Values a server refuses as the standard does not write them: the
      // write could never leave the engine.
      {"freq=daily;interval=2;", false},
      {"FREQ=DAILY;;COUNT=2", false},
      {"FREQ=DAILY;UNTIL=garbage", false},
      {"FREQ=DAILY;UNTIL=2025-01-01", false},
      {"FREQ=DAILY;COUNT=x", false},
      {"FREQ=DAILY;COUNT=-1", false},
      {"FREQ=DAILY;COUNT= 3", false},
      {"FREQ=DAILY;INTERVAL=0", false},
      {"FREQ=DAILY;BYDAY=XX", false},
      {"FREQ=DAILY;BYDAY=", false},
      {"FREQ=MONTHLY;BYDAY=0MO", false},
      {"FREQ=MONTHLY;BYDAY=54MO", false},
      {"FREQ=DAILY;WKST=XX", false},
      {"FREQ=DAILY;BYHOUR=25", false},
      {"FREQ=DAILY;BYMINUTE=60", false},
      {"FREQ=DAILY;BYMONTH=1,,2", false},
      {"FREQ=YEARLY;BYMONTH=13", false},
      {"FREQ=DAILY;BYSETPOS=0", false},
      {"FREQ=DAILY;X-NAME=", false},
      {"garbage;;;", false},
      {"FREQ=SOMETIMES", false},
      {"COUNT=3", false},
      {"FREQ=DAILY;EVERY=2", false},
      {"FREQ=DAILY;COUNT", false},
      {"FREQ=DAILY;=3", false},
      {"RRULE:FREQ=DAILY", false},
  };
  // The rule is printed on failure because the two booleans alone wouldn't show which case was
  // wrong.
  for (const auto& c : cases) EXPECT_EQ(rrule_readable(c.rule), c.readable) << c.rule;
}

}  // namespace
}  // namespace orvane
