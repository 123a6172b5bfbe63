// Recurring events listed by the real program: series step in the wall-clock
// time of their zone or in civil time, long series list near the window, and
// times at the ends of the calendar stay in bounds.

#include "helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <sstream>

using namespace sdtest;

namespace {

const double kHour = 3600000.0;
const double kDay = 86400000.0;

double ms(int year, int month, int day, int hour = 0, int minute = 0) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return static_cast<double>(::timegm(&t)) * 1000.0;
}

Json calendarStore() {
  return {{"defaultCalendarId", "home"}, {"calendars", {{{"id", "home"}, {"title", "Home"}}}}};
}

struct Helper {
  DataDir dir;
  std::optional<HelperProcess> process;

  explicit Helper(const Json& store = calendarStore(), const std::vector<std::string>& env = {}) {
    dir.write("settings.json", {{"calendarAuthorization", "authorized"}});
    dir.write("calendar.json", store);
    process.emplace(dir.path, std::vector<std::string>{}, env);
  }
  void create(const Json& event) {
    Json reply = process->call({{"op", "createEvent"}, {"event", event}});
    ASSERT_EQ(reply["ok"], true) << reply;
  }
  Json events(double from, double to) {
    Json reply = process->call({{"op", "listEvents"}, {"startMs", from}, {"endMs", to}});
    EXPECT_EQ(reply["ok"], true) << reply;
    return reply["result"]["events"];
  }
  std::vector<double> starts(double from, double to) {
    std::vector<double> out;
    for (const Json& e : events(from, to)) out.push_back(e["startMs"].get<double>());
    return out;
  }
};

Json series(double start, const char* freq, const Json& more = Json::object()) {
  Json event = {{"title", "s"}, {"startMs", start}, {"endMs", start + kHour}};
  event.update(more);
  Json recurrence = {{"freq", freq}};
  if (more.contains("count")) recurrence["count"] = more["count"];
  event["recurrence"] = recurrence;
  event.erase("count");
  return event;
}

// Summer time in Berlin in 2025: from 30 March to 26 October.
double berlinOffset(double instant) {
  return instant >= ms(2025, 3, 30, 1) && instant < ms(2025, 10, 26, 1) ? 2 * kHour : kHour;
}

TEST(PlatformRecurrence, SeriesKeepTheWallClockTimeOfTheirZone) {
  struct Case {
    std::string name;
    Json event;
    double from, to;
    std::vector<double> expected;
  };
  std::vector<Case> cases;
  {
    // Mondays at 09:00 in Berlin, through both changes of the clocks.
    Case c{"weekly 09:00 Berlin", series(ms(2025, 1, 6, 8), "weekly", {{"timezone", "Europe/Berlin"}}),
           ms(2025, 1, 1), ms(2026, 1, 1), {}};
    for (double wall = ms(2025, 1, 6, 9); wall < ms(2026, 1, 1); wall += 7 * kDay)
      c.expected.push_back(wall - berlinOffset(wall - kHour));
    cases.push_back(c);
  }
  {
    // The 1st of each month at 00:30 in Berlin: the evening before in UTC.
    Case c{"monthly 1st 00:30 Berlin", series(ms(2024, 12, 31, 23, 30), "monthly", {{"timezone", "Europe/Berlin"}}),
           ms(2024, 12, 31, 23), ms(2025, 12, 31, 23), {}};
    for (int month = 1; month <= 12; ++month) {
      double wall = ms(2025, month, 1, 0, 30);
      c.expected.push_back(wall - berlinOffset(wall - kHour));
    }
    cases.push_back(c);
  }
  cases.push_back({"daily 02:30 Berlin across the lost hour",
                   series(ms(2025, 3, 28, 1, 30), "daily", {{"timezone", "Europe/Berlin"}, {"count", 4}}),
                   ms(2025, 3, 1), ms(2025, 4, 30),
                   {ms(2025, 3, 28, 1, 30), ms(2025, 3, 29, 1, 30), ms(2025, 3, 30, 1, 30), ms(2025, 3, 31, 0, 30)}});
  cases.push_back({"daily 02:30 Berlin across the repeated hour",
                   series(ms(2025, 10, 25, 0, 30), "daily", {{"timezone", "Europe/Berlin"}, {"count", 3}}),
                   ms(2025, 10, 1), ms(2025, 11, 30),
                   {ms(2025, 10, 25, 0, 30), ms(2025, 10, 26, 0, 30), ms(2025, 10, 27, 1, 30)}});
  cases.push_back({"yearly in New York, years apart",
                   series(ms(2025, 1, 15, 14), "yearly", {{"timezone", "America/New_York"}}),
                   ms(2030, 1, 1), ms(2060, 12, 31),
                   {}});
  for (int year = 2030; year <= 2060; ++year) cases.back().expected.push_back(ms(year, 1, 15, 14));
  cases.push_back({"all-day weekly stays on its days",
                   series(ms(2025, 3, 24), "weekly", {{"allDay", true}, {"timezone", "Europe/Berlin"}, {"count", 3}}),
                   ms(2025, 3, 1), ms(2025, 5, 1), {ms(2025, 3, 24), ms(2025, 3, 31), ms(2025, 4, 7)}});
  cases.push_back({"floating weekly steps in civil time",
                   series(ms(2025, 3, 24, 9), "weekly", {{"timezone", "Mars/Olympus"}, {"count", 3}}),
                   ms(2025, 3, 1), ms(2025, 5, 1), {ms(2025, 3, 24, 9), ms(2025, 3, 31, 9), ms(2025, 4, 7, 9)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper helper;
    helper.create(c.event);
    EXPECT_EQ(helper.starts(c.from, c.to), c.expected);
  }
}

// One all-day series as python-dateutil expands it in a zone.
struct AllDaySeries {
  std::string zone, frequency, firstDate;
  int days, count;
};

// The oracle's answer for each series, in order.
std::vector<Json> dateutilAnswers(const std::vector<AllDaySeries>& series) {
  std::string input = ::testing::TempDir() + "all_day_oracle_input.txt";
  {
    std::ofstream out(input);
    for (const AllDaySeries& s : series)
      out << s.zone << '\t' << s.frequency << '\t' << s.firstDate << '\t' << s.days << '\t' << s.count << '\n';
  }
  std::string command =
      "/usr/bin/python3 '" + std::string(ORVANE_TEST_DATA) + "/all_day_oracle.py' < '" + input + "'";
  std::vector<Json> answers;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return answers;
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  return answers;
}

// An all-day event is a span of dates where it is used: created from the
// local midnight of its first day, its series steps on local dates, each
// occurrence from a local midnight to the one its span of days later,
// through the changes of the clocks.
TEST(PlatformRecurrence, AllDaySeriesStepOnLocalDates) {
  const std::vector<AllDaySeries> series = {
      {"Europe/Berlin", "monthly", "2025-01-01", 1, 12},
      {"Europe/Berlin", "monthly", "2025-01-31", 1, 7},
      {"Europe/Berlin", "weekly", "2025-03-17", 2, 4},
      {"Europe/Berlin", "yearly", "2024-02-29", 1, 2},
      {"America/New_York", "monthly", "2025-01-01", 1, 12},
      {"America/New_York", "monthly", "2025-01-31", 3, 7},
      {"America/New_York", "daily", "2025-10-31", 1, 5},
  };
  std::vector<Json> answers = dateutilAnswers(series);
  ASSERT_EQ(answers.size(), series.size());
  for (size_t i = 0; i < series.size(); ++i) {
    const AllDaySeries& s = series[i];
    const Json& answer = answers[i];
    SCOPED_TRACE(s.zone + " " + s.frequency + " from " + s.firstDate);
    Helper helper(calendarStore(), {"TZ=" + s.zone});
    helper.create({{"title", "day"}, {"allDay", true}, {"startMs", answer["startMs"]}, {"endMs", answer["endMs"]},
                   {"recurrence", {{"freq", s.frequency}, {"count", s.count}}}});
    double from = answer["startMs"].get<double>() - 3 * kDay;
    Json listed = Json::array();
    for (const Json& e : helper.events(from, from + 6 * 366 * kDay))
      listed.push_back({e["startMs"], e["endMs"]});
    EXPECT_EQ(listed, answer["occurrences"]);
  }
}

// An all-day event stored at another zone's midnights (made while
// travelling, or by a client that keeps UTC midnights) spans whole local
// dates: from the local midnight of the date its start falls on, as many
// days as its stored times are apart.
TEST(PlatformRecurrence, AllDayEndsAreLocalMidnightsToo) {
  struct Case {
    std::string name;
    std::string zone;  // this computer's
    Json event;
    std::vector<std::pair<double, double>> expected;
  };
  auto allDay = [](double start, double end, const Json& more = Json::object()) {
    Json event = {{"title", "day"}, {"allDay", true}, {"startMs", start}, {"endMs", end}};
    event.update(more);
    return event;
  };
  const std::vector<Case> cases = {
      {"Berlin's 1 January under New York", "America/New_York",
       allDay(ms(2024, 12, 31, 23), ms(2025, 1, 1, 23)), {{ms(2024, 12, 31, 5), ms(2025, 1, 1, 5)}}},
      {"two UTC dates under Tokyo", "Asia/Tokyo", allDay(ms(2025, 1, 1), ms(2025, 1, 3)),
       {{ms(2024, 12, 31, 15), ms(2025, 1, 2, 15)}}},
      {"London's 30 March, 23 hours long, under UTC", "UTC", allDay(ms(2025, 3, 30), ms(2025, 3, 30, 23)),
       {{ms(2025, 3, 30), ms(2025, 3, 31)}}},
      {"an end within the last day", "Europe/Berlin", allDay(ms(2025, 5, 4, 22), ms(2025, 5, 5, 21, 59)),
       {{ms(2025, 5, 4, 22), ms(2025, 5, 5, 22)}}},
      // Start and end on one date: that date, never no day at all.
      {"start and end the same midnight", "UTC", allDay(ms(2025, 1, 1), ms(2025, 1, 1)),
       {{ms(2025, 1, 1), ms(2025, 1, 2)}}},
      {"start and end the same noon", "Europe/Berlin", allDay(ms(2025, 6, 1, 10), ms(2025, 6, 1, 10)),
       {{ms(2025, 5, 31, 22), ms(2025, 6, 1, 22)}}},
      // New York's clocks change on 9 March.
      {"Berlin's weekly series under New York", "America/New_York",
       allDay(ms(2025, 3, 2, 23), ms(2025, 3, 3, 23), {{"recurrence", {{"freq", "weekly"}, {"count", 3}}}}),
       {{ms(2025, 3, 2, 5), ms(2025, 3, 3, 5)},
        {ms(2025, 3, 9, 5), ms(2025, 3, 10, 4)},
        {ms(2025, 3, 16, 4), ms(2025, 3, 17, 4)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper helper(calendarStore(), {"TZ=" + c.zone});
    helper.create(c.event);
    std::vector<std::pair<double, double>> listed;
    for (const Json& e : helper.events(ms(2024, 12, 1), ms(2025, 12, 1)))
      listed.emplace_back(e["startMs"].get<double>(), e["endMs"].get<double>());
    EXPECT_EQ(listed, c.expected);
  }
}

// $TZ is read as the C library reads it: a zone of the database, the path
// of a zone file, or a rule. All-day events fall on that zone's dates; a new
// timed event takes the zone's name when the database has one for it, and
// is floating otherwise.
TEST(PlatformRecurrence, TzInEveryFormTheCLibraryReads) {
  struct Case {
    std::string tz;
    std::string defaultZone;
  };
  const std::vector<Case> cases = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":Europe/Berlin", "Europe/Berlin"},
      {":/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", ""},
      {":CET-1CEST,M3.5.0,M10.5.0/3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    Helper helper(calendarStore(), {"TZ=" + c.tz});
    // Noon UTC of 1 January and of 1 July: Berlin's midnights are an hour
    // and two hours before.
    for (double noon : {ms(2025, 1, 1, 12), ms(2025, 7, 1, 12)})
      helper.create({{"title", "day"}, {"allDay", true}, {"startMs", noon}, {"endMs", noon + kDay}});
    helper.create({{"title", "timed"}, {"startMs", ms(2025, 3, 1, 9)}, {"endMs", ms(2025, 3, 1, 10)}});
    std::vector<std::pair<double, double>> days;
    std::string timedZone = "none listed";
    for (const Json& e : helper.events(ms(2024, 12, 1), ms(2025, 12, 1))) {
      if (e["title"] == "day") days.emplace_back(e["startMs"].get<double>(), e["endMs"].get<double>());
      else timedZone = e["timezone"];
    }
    EXPECT_EQ(days, (std::vector<std::pair<double, double>>{{ms(2024, 12, 31, 23), ms(2025, 1, 1, 23)},
                                                            {ms(2025, 6, 30, 22), ms(2025, 7, 1, 22)}}));
    EXPECT_EQ(timedZone, c.defaultZone);
  }
}

TEST(PlatformRecurrence, LongSeriesListNearTheWindow) {
  struct Case {
    std::string name;
    Json event;
    double from, to;
    std::vector<double> expected;
  };
  std::vector<double> june2025;
  for (int day = 1; day <= 7; ++day) june2025.push_back(ms(2025, 6, day, 12));
  const std::vector<Case> cases = {
      {"daily since 1880", series(ms(1880, 1, 1, 12), "daily"), ms(2025, 6, 1), ms(2025, 6, 8), june2025},
      {"daily since 1880, 60000 times", series(ms(1880, 1, 1, 12), "daily", {{"count", 60000}}),
       ms(2025, 6, 1), ms(2025, 6, 8), june2025},
      {"daily since 1880, ended in 2016", series(ms(1880, 1, 1, 12), "daily", {{"count", 50000}}),
       ms(2025, 6, 1), ms(2025, 6, 8), {}},
      // Seven months a year have a 31st: the fourteenth is December 2001.
      {"monthly on the 31st, second year", series(ms(2000, 1, 31, 10), "monthly", {{"count", 14}}),
       ms(2001, 1, 1), ms(2002, 1, 1),
       {ms(2001, 1, 31, 10), ms(2001, 3, 31, 10), ms(2001, 5, 31, 10), ms(2001, 7, 31, 10),
        ms(2001, 8, 31, 10), ms(2001, 10, 31, 10), ms(2001, 12, 31, 10)}},
      {"monthly on the 31st, over", series(ms(2000, 1, 31, 10), "monthly", {{"count", 14}}),
       ms(2002, 1, 1), ms(2003, 1, 1), {}},
      // 1900 has no 29 February: the thirtieth is in 2016.
      {"29 February, thirtieth", series(ms(1896, 2, 29, 10), "yearly", {{"count", 30}}),
       ms(2016, 1, 1), ms(2017, 1, 1), {ms(2016, 2, 29, 10)}},
      {"29 February, over", series(ms(1896, 2, 29, 10), "yearly", {{"count", 30}}),
       ms(2020, 1, 1), ms(2021, 1, 1), {}},
      // The calendar ends with the year 9999, however far the window goes.
      {"monthly into the year 10000", series(ms(9999, 6, 15), "monthly"), ms(9999, 1, 1), 1e300,
       {ms(9999, 6, 15), ms(9999, 7, 15), ms(9999, 8, 15), ms(9999, 9, 15), ms(9999, 10, 15),
        ms(9999, 11, 15), ms(9999, 12, 15)}},
      {"yearly from the year 1", series(ms(1, 3, 1), "yearly", {{"timezone", "UTC"}}), ms(9998, 1, 1), 1e300,
       {ms(9998, 3, 1), ms(9999, 3, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Helper helper;
    helper.create(c.event);
    EXPECT_EQ(helper.starts(c.from, c.to), c.expected);
  }
}

TEST(PlatformRecurrence, StoredTimesOutsideTheCalendarAreSkipped) {
  Json store = calendarStore();
  auto stored = [](const char* id, double start, double end) {
    return Json({{"id", id}, {"calendarId", "home"}, {"startMs", start}, {"endMs", end},
                 {"recurrence", {{"frequency", 2}, {"interval", 1}}}});
  };
  Json last = stored("ends at the end", ms(9999, 12, 31), ms(10000, 1, 1));
  last.erase("recurrence");
  store["events"] = {stored("far", 1e300, 1e300), stored("before", -1e300, ms(2025, 1, 1)),
                     stored("ends late", ms(2025, 1, 1), 1e300), stored("fine", ms(2025, 1, 1), ms(2025, 1, 1, 1)),
                     stored("ends past the end", ms(9999, 12, 31), ms(10000, 1, 1) + 1), last};
  Helper helper(store);
  Json reply = helper.process->call({{"op", "listEvents"}, {"startMs", -1e300}, {"endMs", ms(2025, 3, 1)}});
  ASSERT_EQ(reply["ok"], true) << reply;
  std::vector<std::string> ids;
  for (const Json& e : reply["result"]["events"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"fine", "fine"}));
  // An event may end at the first instant after the year 9999.
  reply = helper.process->call({{"op", "listEvents"}, {"startMs", ms(9999, 12, 2)}, {"endMs", 1e300}});
  ASSERT_EQ(reply["result"]["events"].size(), 1u) << reply;
  EXPECT_EQ(reply["result"]["events"][0]["id"], "ends at the end");
  EXPECT_EQ(reply["result"]["events"][0]["endMs"], ms(10000, 1, 1));
}

}  // namespace
