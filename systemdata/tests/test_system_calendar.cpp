// The calendar operations against the real program and its calendar store
// file: status words, gates, shapes, event creation and every error text.

#include "helper_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

using namespace sdtest;

namespace {

// Entitlement looked up under "entitlements" in settings.json. Only a boolean true counts: with
// false, or with the string "true", the status becomes "misconfigured".
const char* kCalendarsKey = "com.apple.security.personal-information.calendars";
// Late in its UTC day on purpose to the tests below: all-day results fall 80000000 ms (22:13:20)
// earlier, on the midnight of the same date, so a listing that merely echoed the stored start
// would not pass.
const double kBase = 1700000000000.0;  // 2023-11-14T22:13:20Z
const double kHour = 3600000.0;
const double kDay = 86400000.0;

// The authorization is taken as Json, not as a string, so that a case can store a number in place
// of a status word.
Json settingsWith(const Json& authorization, bool promptable = true) {
  return {{"calendarAuthorization", authorization},
          {"entitlements", {{kCalendarsKey, promptable}}}};
}

// The two calendars differ in what they leave out. "home" has no allowsContentModifications and
// must be listed as writable; "work" has no colour and must be listed with the grey #888888.
// "work" is also read-only, which the creation errors rely on.
Json twoCalendars() {
  return {{"defaultCalendarId", "home"},
          {"calendars",
           {{{"id", "home"}, {"title", "Home"}, {"color", {1, 0, 0}}, {"sourceTitle", "On My Mac"},
             {"sourceType", 0}},
            {{"id", "work"}, {"title", "Work"}, {"sourceTitle", "Office"}, {"sourceType", 2},
             {"allowsContentModifications", false}}}},
          {"events", Json::array()}};
}

// The whole reply of a failed request. Tests compare it for equality, so a stray "result" or any
// other extra key fails them too.
Json errorReply(const Json& id, const std::string& text) {
  return {{"id", id}, {"ok", false}, {"error", text}};
}

// The status word and the gates are checked apart because they can disagree: without the
// entitlement the word is "misconfigured", yet reading and creating still follow the stored
// authorization.
TEST(SystemCalendar, StatusWordsAndGates) {
  struct Case {
    Json authorization;
    bool promptable;
    std::string status;
    bool canRead;
    bool canCreate;
  };
  // A number that stands for no status, such as 9, reads as "notDetermined" and opens neither
  // gate. The two large numbers are 4294967296 + 3 and -4294967296 + 3; cut to 32 bits both would
  // be 3, so they catch a conversion made before the range check.
  const std::vector<Case> cases = {
      {"notDetermined", true, "notDetermined", false, false},
      {"restricted", true, "restricted", false, false},
      {"denied", true, "denied", false, false},
      {"authorized", true, "authorized", true, true},
      {"writeOnly", true, "writeOnly", false, true},
      {9, true, "notDetermined", false, false},
      // Beyond 32 bits: no code at all, not 3 once truncated.
      {4294967299LL, true, "notDetermined", false, false},
      {-4294967293LL, true, "notDetermined", false, false},
      {"authorized", false, "misconfigured", true, true},
      {"denied", false, "misconfigured", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.dump() + (c.promptable ? "" : " unsigned"));
    DataDir dir;
    dir.write("settings.json", settingsWith(c.authorization, c.promptable));
    dir.write("calendar.json", twoCalendars());
    HelperProcess helper(dir.path);
    EXPECT_EQ(helper.call({{"id", 1}, {"op", "calendarStatus"}}),
              Json({{"id", 1}, {"ok", true}, {"result", {{"status", c.status}}}}));
    // Listing needs the right to read, so "writeOnly" is refused here although it may create.
    EXPECT_EQ(helper.call({{"id", 2}, {"op", "listCalendars"}})["ok"], c.canRead);
    // The gate comes before the arguments are looked at.
    EXPECT_EQ(helper.call({{"id", 3}, {"op", "listEvents"}}),
              errorReply(3, c.canRead ? "listEvents requires startMs/endMs" : "not-authorized"));
    // The request has no event on purpose: a caller who passes the gate gets the argument error,
    // one who does not gets "not-authorized", and in neither case is an event stored. For
    // "writeOnly" this reply and the one before it differ.
    EXPECT_EQ(helper.call({{"id", 4}, {"op", "createEvent"}}),
              errorReply(4, c.canCreate ? "createEvent requires event{title,startMs,endMs}"
                                        : "not-authorized"));
  }
}

TEST(SystemCalendar, ListCalendarsShapes) {
  DataDir dir;
  dir.write("settings.json", settingsWith("authorized"));
  Json file = twoCalendars();
  // Each channel is scaled by 255 and rounded: 0.5 gives 127.5 and so 80, 0.002 gives 0.51 and so
  // 01, 1 gives FF. Cutting off the fraction would give 7F and 00.
  file["calendars"].push_back({{"id", "half"}, {"title", "Half"}, {"color", {0.5, 0.002, 1}}});
  // A channel above 1 is not clamped to FF; the colour as a whole is dropped for the same grey
  // that a missing colour gets.
  file["calendars"].push_back({{"id", "wide"}, {"title", "Wide"}, {"color", {1.2, 0, 0}}});
  dir.write("calendar.json", file);
  HelperProcess helper(dir.path);
  Json reply = helper.call({{"id", "c"}, {"op", "listCalendars"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  // Refers into reply, so it must not be used once reply is assigned again in the loop below.
  const Json& result = reply["result"];
  EXPECT_EQ(result["defaultCalendarId"], "home");
  // Stops the test on a wrong count, since indexing a const Json array past its end is undefined
  // behaviour.
  ASSERT_EQ(result["calendars"].size(), 4u);
  EXPECT_EQ(result["calendars"][0],
            Json({{"id", "home"}, {"title", "Home"}, {"colorHex", "#FF0000"},
                  {"sourceTitle", "On My Mac"}, {"sourceType", 0}, {"isDefault", true},
                  {"allowsContentModifications", true}}));
  EXPECT_EQ(result["calendars"][1],
            Json({{"id", "work"}, {"title", "Work"}, {"colorHex", "#888888"},
                  {"sourceTitle", "Office"}, {"sourceType", 2}, {"isDefault", false},
                  {"allowsContentModifications", false}}));
  EXPECT_EQ(result["calendars"][2]["colorHex"], "#8001FF");  // 127.5 rounds up
  EXPECT_EQ(result["calendars"][3]["colorHex"], "#888888");  // not an sRGB colour

  // Without a default calendar (none named, or a name that is not there).
  for (const Json& fallback : {Json(""), Json("gone")}) {
    // The same process goes on running while its store is rewritten, so the next reply also shows
    // that the file's new contents are picked up without a restart.
    file["defaultCalendarId"] = fallback;
    dir.write("calendar.json", file);
    reply = helper.call({{"id", "d"}, {"op", "listCalendars"}});
    EXPECT_EQ(reply["result"]["defaultCalendarId"], "");
    for (const Json& calendar : reply["result"]["calendars"]) EXPECT_EQ(calendar["isDefault"], false);
  }
}

TEST(SystemCalendar, ListEventsShapesAndWindow) {
  DataDir dir;
  dir.write("settings.json", settingsWith("authorized"));
  Json file = twoCalendars();
  file["events"] = {
      {{"id", "single"}, {"calendarId", "home"}, {"title", "Dentist"}, {"startMs", kBase},
       {"endMs", kBase + kHour}, {"timezone", "Europe/Berlin"}, {"location", "Main St"},
       {"notes", "bring card"}, {"status", 2},
       {"attendees", {"MAILTO:a@example.com", "mailto:b@example.com", "https://x/mailto:c"}}},
      {{"id", "series"}, {"calendarId", "work"}, {"title", "Standup"}, {"startMs", kBase},
       {"endMs", kBase + kHour / 4}, {"status", 3}, {"allDay", true},
       {"recurrence", {{"frequency", 0}, {"interval", 2}, {"occurrenceCount", 3}}}},
      {{"id", "later"}, {"calendarId", "home"}, {"startMs", kBase + 30 * kDay},
       {"endMs", kBase + 30 * kDay + kHour}},
  };
  dir.write("calendar.json", file);
  HelperProcess helper(dir.path);
  // Eleven days around kBase: they take in the single event and the three occurrences, four
  // entries, and leave out "later", which starts on day 30.
  Json reply = helper.call({{"id", 1}, {"op", "listEvents"}, {"startMs", kBase - kDay},
                            {"endMs", kBase + 10 * kDay}});
  ASSERT_EQ(reply["ok"], true) << reply;
  // Borrowed from reply, hence valid only up to the next call; the checks after that go through
  // reply again.
  const Json& events = reply["result"]["events"];
  ASSERT_EQ(events.size(), 4u) << events;
  // "single" must come first although the first day of the series is listed with an earlier start,
  // kBaseDate: the two are stored with the same start, kBase. Numeric status 2 is listed as
  // "tentative", and an event without recurrence has no seriesId.
  EXPECT_EQ(events[0],
            Json({{"id", "single"}, {"calendarId", "home"}, {"title", "Dentist"},
                  {"startMs", kBase}, {"endMs", kBase + kHour}, {"allDay", false},
                  {"timezone", "Europe/Berlin"}, {"location", "Main St"}, {"notes", "bring card"},
                  {"status", "tentative"}, {"recurring", false}, {"occurrenceStartMs", kBase},
                  {"attendees", {"a@example.com", "b@example.com", "https://x/c"}}}));
  // The all-day series begins on the date of its start and spans whole
  // dates: one, for a quarter of an hour stored.
  const double kBaseDate = 1699920000000.0;  // 2023-11-14T00:00:00Z
  // The step is the interval of two days, so the last round, i = 2, expects 1699920000000 + 4 *
  // 86400000 = 1700265600000.
  for (int i = 0; i < 3; ++i) {
    const Json& occurrence = events[1 + i];
    double start = kBaseDate + 2 * i * kDay;
    EXPECT_EQ(occurrence["id"], "series");
    EXPECT_EQ(occurrence["seriesId"], "series");
    EXPECT_EQ(occurrence["recurring"], true);
    EXPECT_EQ(occurrence["status"], "cancelled");
    EXPECT_EQ(occurrence["startMs"], start);
    EXPECT_EQ(occurrence["endMs"], start + kDay);
    EXPECT_EQ(occurrence["occurrenceStartMs"], start);
    EXPECT_EQ(occurrence["attendees"], Json::array());
  }

  // A window that cuts into the series lists only what overlaps it.
  reply = helper.call({{"id", 2}, {"op", "listEvents"}, {"startMs", kBase + 3 * kDay},
                       {"endMs", kBase + 31 * kDay}});
  // The occurrence of day 2 ends at kBaseDate + 3 days, before the window opens at kBase + 3 days,
  // so only the one of day 4 is left, followed by "later" on day 30.
  ASSERT_EQ(reply["result"]["events"].size(), 2u) << reply;
  EXPECT_EQ(reply["result"]["events"][0]["startMs"], kBaseDate + 4 * kDay);
  EXPECT_EQ(reply["result"]["events"][1]["id"], "later");
  // An event stored without a status counts as confirmed.
  EXPECT_EQ(reply["result"]["events"][1]["status"], "confirmed");
  EXPECT_FALSE(reply["result"]["events"][1].contains("seriesId"));

  // Both times must be present and be numbers: a numeric string, a missing key and null get the
  // same error.
  const std::vector<Json> badArguments = {
      {{"startMs", "1"}, {"endMs", 2}}, {{"startMs", 1}}, {{"endMs", 2}}, {{"startMs", nullptr}, {"endMs", 2}}};
  // Taken by value, because the operation and the id are added to each request and the list is
  // const.
  for (Json request : badArguments) {
    request["op"] = "listEvents";
    request["id"] = 3;
    EXPECT_EQ(helper.call(request), errorReply(3, "listEvents requires startMs/endMs")) << request;
  }
}

// An all-day event whose end is its start, or before it, takes the date
// it starts on, alone or as a series: it was listed as no day at all.
TEST(SystemCalendar, AllDayEventsEndingOnTheirStartTakeThatDay) {
  DataDir dir;
  dir.write("settings.json", settingsWith("authorized"));
  Json file = twoCalendars();
  const double kDate = 1699920000000.0;  // 2023-11-14T00:00:00Z
  // Stored spans of zero, of minus one day, and of zero within a daily series of two. Each must
  // come out as exactly one day counted from its start; the end that lies before the start has no
  // influence on the length.
  file["events"] = {
      {{"id", "same"}, {"calendarId", "home"}, {"startMs", kDate}, {"endMs", kDate}, {"allDay", true}},
      {{"id", "before"}, {"calendarId", "home"}, {"startMs", kDate + 2 * kDay},
       {"endMs", kDate + kDay}, {"allDay", true}},
      {{"id", "series"}, {"calendarId", "work"}, {"startMs", kDate + 4 * kDay},
       {"endMs", kDate + 4 * kDay}, {"allDay", true},
       {"recurrence", {{"frequency", 0}, {"interval", 1}, {"occurrenceCount", 2}}}},
  };
  dir.write("calendar.json", file);
  HelperProcess helper(dir.path);
  // The window opens at the very instant where "same" both starts and ends, so an event without
  // length sits right on its edge.
  Json reply = helper.call({{"op", "listEvents"}, {"startMs", kDate}, {"endMs", kDate + 10 * kDay}});
  ASSERT_EQ(reply["ok"], true) << reply;
  std::vector<std::tuple<std::string, double, double>> listed;
  for (const Json& e : reply["result"]["events"])
    listed.emplace_back(e["id"], e["startMs"], e["endMs"]);
  EXPECT_EQ(listed, (std::vector<std::tuple<std::string, double, double>>{
                        {"same", kDate, kDate + kDay},
                        {"before", kDate + 2 * kDay, kDate + 3 * kDay},
                        {"series", kDate + 4 * kDay, kDate + 5 * kDay},
                        {"series", kDate + 5 * kDay, kDate + 6 * kDay}}));
}

// Only dates that exist use up the count: February and April are passed over without being
// counted, so three occurrences reach as far as May.
TEST(SystemCalendar, MonthlySeriesSkipsMonthsWithoutTheDay) {
  DataDir dir;
  dir.write("settings.json", settingsWith("authorized"));
  Json file = twoCalendars();
  const double jan31 = 1706659200000.0;  // 2024-01-31T00:00:00Z
  file["events"] = {{{"id", "m"}, {"calendarId", "home"}, {"startMs", jan31}, {"endMs", jan31 + kHour},
                     {"recurrence", {{"frequency", 2}, {"interval", 1}, {"occurrenceCount", 3}}}}};
  dir.write("calendar.json", file);
  HelperProcess helper(dir.path);
  // The window runs on into March 2025, long past the third occurrence, so a series that ignored
  // its count would show a fourth on 31 July 2024.
  Json reply = helper.call({{"op", "listEvents"}, {"startMs", jan31}, {"endMs", jan31 + 400 * kDay}});
  std::vector<double> starts;
  for (const Json& e : reply["result"]["events"]) starts.push_back(e["startMs"]);
  // 31 January, 31 March, 31 May 2024.
  EXPECT_EQ(starts, (std::vector<double>{jan31, jan31 + 60 * kDay, jan31 + 121 * kDay}));
}

// Creates one event with `input` and returns what the store holds for it.
Json createAndRead(HelperProcess& helper, const DataDir& dir, const Json& input) {
  Json reply = helper.call({{"id", "new"}, {"op", "createEvent"}, {"event", input}});
  EXPECT_EQ(reply["ok"], true) << reply;
  // The input names no calendar, so the event has to land in the store's default one.
  EXPECT_EQ(reply["result"]["calendarId"], "home");
  // Read from disk and not through listEvents, because the caller runs with "writeOnly" access,
  // where listing is refused.
  Json file = dir.read("calendar.json");
  for (const Json& e : file["events"])
    if (e["id"] == reply["result"]["id"]) return e;
  // Null when the store has no event with the replied id; the caller asserts an object before it
  // looks at any key.
  return Json();
}

TEST(SystemCalendar, CreateEventStoresWhatItIsGiven) {
  const Json base = {{"title", "Lunch"}, {"startMs", kBase}, {"endMs", kBase + kHour}};
  // Extra keys replace those of base whole, so a case can also override the title or the times.
  auto with = [&](const Json& extra) {
    Json input = base;
    input.update(extra);
    return input;
  };
  // The stored form of a recurrence: daily, weekly, monthly and yearly become 0 to 3, and `end`
  // adds the endMs or occurrenceCount key, or nothing for a series without end.
  auto rule = [](int frequency, int interval, const Json& end) {
    Json r = {{"frequency", frequency}, {"interval", interval}};
    r.update(end);
    return r;
  };
  struct Case {
    std::string name;
    Json input;
    Json expected;  // keys the stored event must have
    // Keys that must not be stored at all, such as the recurrence of a request whose freq is
    // "none" or misspelt.
    std::vector<std::string> absent;
  };
  // Optional fields never make a creation fail here; unusable ones fall back. An interval of 0 or
  // of the wrong type becomes 1, and when both untilMs and count are given only untilMs is kept.
  // Reminders turn from minutes before the start into negative seconds: 15 gives -900, and 1.9 is
  // first cut to 1 and gives -60. An end may equal the start, and may be the first instant of the
  // year 10000, while the start stays within the year 9999.
  const std::vector<Case> cases = {
      {"minimal, empty title", with({{"title", ""}}),
       {{"title", ""}, {"allDay", false}, {"timezone", "UTC"}, {"location", ""}, {"alarms", Json::array()}},
       {"recurrence"}},
      {"all fields",
       with({{"timezone", "Europe/Berlin"}, {"location", "Cafe"}, {"notes", "n"},
             {"recurrence", {{"freq", "weekly"}, {"interval", 0}, {"untilMs", kBase + 30 * kDay}, {"count", 4}}},
             {"remindersMinutes", {15, 60}}}),
       {{"allDay", false}, {"timezone", "Europe/Berlin"}, {"location", "Cafe"}, {"notes", "n"},
        {"recurrence", rule(1, 1, {{"endMs", kBase + 30 * kDay}})}, {"alarms", {-900.0, -3600.0}}},
       {}},
      {"all-day events float", with({{"allDay", true}, {"timezone", "Europe/Berlin"}}),
       {{"allDay", true}, {"timezone", ""}}, {}},
      {"unknown zone floats", with({{"timezone", "Mars/Olympus"}}), {{"timezone", ""}}, {}},
      {"zone outside the database", with({{"timezone", "../../etc/passwd"}}), {{"timezone", ""}}, {}},
      {"database file that is no zone", with({{"timezone", "zone.tab"}}), {{"timezone", ""}}, {}},
      {"empty zone keeps the default", with({{"timezone", ""}}), {{"timezone", "UTC"}}, {}},
      {"wrong types are ignored",
       with({{"allDay", "yes"}, {"timezone", 5}, {"location", 1}, {"notes", false}, {"recurrence", "daily"},
             {"remindersMinutes", 10}}),
       {{"allDay", false}, {"timezone", "UTC"}, {"location", ""}, {"notes", ""}, {"alarms", Json::array()}},
       {"recurrence"}},
      {"frequency is case-sensitive", with({{"recurrence", {{"freq", "WEEKLY"}}}}), Json::object(), {"recurrence"}},
      {"freq none", with({{"recurrence", {{"freq", "none"}, {"count", 3}}}}), Json::object(), {"recurrence"}},
      {"count 0 has no end", with({{"recurrence", {{"freq", "daily"}, {"count", 0}}}}),
       {{"recurrence", rule(0, 1, Json::object())}}, {}},
      {"fractions drop toward zero",
       with({{"recurrence", {{"freq", "monthly"}, {"interval", 2.9}, {"count", 2.7}}}, {"remindersMinutes", {1.9}}}),
       {{"recurrence", rule(2, 2, {{"occurrenceCount", 2}})}, {"alarms", {-60.0}}}, {}},
      {"yearly, string interval", with({{"recurrence", {{"freq", "yearly"}, {"interval", "3"}}}}),
       {{"recurrence", rule(3, 1, Json::object())}}, {}},
      {"one bad reminder drops all", with({{"remindersMinutes", {10, "x"}}}), {{"alarms", Json::array()}}, {}},
      {"reminder at the start", with({{"remindersMinutes", {0}}}), {{"alarms", {-0.0}}}, {}},
      {"first instant of the year 1", with({{"startMs", -62135596800000.0}, {"endMs", -62135596800000.0}}),
       {{"endMs", -62135596800000.0}}, {}},
      {"last instant of the year 9999", with({{"startMs", 253402300799999.0}, {"endMs", 253402300799999.0}}),
       {{"endMs", 253402300799999.0}}, {}},
      {"ends at the end of the year 9999", with({{"startMs", 253402300799999.0}, {"endMs", 253402300800000.0}}),
       {{"endMs", 253402300800000.0}}, {}},
  };
  DataDir dir;
  // Creating has to work without the right to read.
  dir.write("settings.json", settingsWith("writeOnly"));
  dir.write("calendar.json", twoCalendars());
  HelperProcess helper(dir.path);
  // The cases share one process and one store, which grows with each round; the new event is
  // therefore found by its id, not by its position.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json stored = createAndRead(helper, dir, c.input);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["calendarId"], "home");
    // The start is stored just as given, for all-day events too: theirs remains kBase, at
    // 22:13:20, and is moved to a midnight only when events are listed.
    EXPECT_EQ(stored["startMs"], c.input["startMs"]);
    // Reading a missing key from this non-const Json yields null and adds the key. A missing value
    // thus fails the comparison, but a key must not be named in both expected and absent.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(stored[key], value) << key;
    for (const std::string& key : c.absent) EXPECT_FALSE(stored.contains(key)) << key;
  }
  struct stat info{};
  ASSERT_EQ(::stat((dir.path / "calendar.json").c_str(), &info), 0);
  // After the program's writes the store may be read and written by its owner alone; the mask
  // drops the file type bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SystemCalendar, CreatedEventIsListedAndAnnounced) {
  DataDir dir;
  dir.write("settings.json", settingsWith("authorized"));
  dir.write("calendar.json", twoCalendars());
  HelperProcess helper(dir.path);
  Json reply = helper.call({{"id", 1}, {"op", "createEvent"},
                            {"event", {{"title", "Call"}, {"startMs", kBase}, {"endMs", kBase + kHour},
                                       {"recurrence", {{"freq", "daily"}, {"count", 2}}}}}});
  ASSERT_EQ(reply["ok"], true) << reply;
  // Checked before the store is rewritten below, so that the announcement of the program's own
  // write and that of a foreign one are looked for separately.
  EXPECT_TRUE(helper.event("calendarChanged"));
  Json listed = helper.call({{"op", "listEvents"}, {"startMs", kBase}, {"endMs", kBase + 5 * kDay}});
  ASSERT_EQ(listed["result"]["events"].size(), 2u);
  // Occurrences have no ids of their own: the second one carries the id given in the reply, both
  // as id and as seriesId.
  EXPECT_EQ(listed["result"]["events"][1]["id"], reply["result"]["id"]);
  EXPECT_EQ(listed["result"]["events"][1]["seriesId"], reply["result"]["id"]);
  EXPECT_EQ(listed["result"]["events"][1]["title"], "Call");
  // Another program rewriting the store is announced too.
  dir.write("calendar.json", twoCalendars());
  EXPECT_TRUE(helper.event("calendarChanged"));
}

// The program's own write is announced once, after the reply that tells
// of it: a client that reads the store again on the event finds what it
// was told.
TEST(SystemCalendar, ACreationIsAnnouncedOnceAfterItsReply) {
  DataDir dir;
  dir.write("settings.json", settingsWith("authorized"));
  dir.write("calendar.json", twoCalendars());
  HelperProcess helper(dir.path);
  ASSERT_EQ(helper.call({{"op", "ping"}})["ok"], true);  // the watcher is in place
  for (int i = 0; i < 5; ++i) {
    // Sent without waiting for the answer, then read line by line, since the order of the two
    // lines is what is being tested.
    helper.send({{"id", i}, {"op", "createEvent"},
                 {"event", {{"title", "Call"}, {"startMs", kBase}, {"endMs", kBase + kHour}}}});
    std::optional<std::string> first = helper.reader.readLine();
    ASSERT_TRUE(first);
    Json reply = Json::parse(*first);
    EXPECT_EQ(reply["id"], i) << *first;
    EXPECT_EQ(reply["ok"], true) << *first;
    std::optional<std::string> second = helper.reader.readLine();
    ASSERT_TRUE(second);
    EXPECT_EQ(Json::parse(*second), Json({{"event", "calendarChanged"}}));
    // Besides ruling out a second announcement, this leaves nothing unread, so the first line of
    // the next round has to be that round's reply.
    EXPECT_FALSE(helper.reader.readLine(300)) << "a second announcement";
  }
}

// The titles of the store's events, in order.
std::vector<std::string> storedTitles(const DataDir& dir) {
  // Goes to the file itself, so it shows what was stored and not what the program would list. Each
  // event in it needs a text title, or the conversion fails.
  Json store = dir.read("calendar.json");
  std::vector<std::string> titles;
  for (const Json& event : store["events"]) titles.push_back(event["title"]);
  return titles;
}

// New events join the end of the store's events, whatever the shape of the
// text around them, which stays as it was; a store another program has
// replaced since the last request is read again first.
TEST(SystemCalendar, NewEventsJoinTheStoreAsItIs) {
  // Only the members, without braces, so that a case can put them before or after the events.
  const std::string calendars = R"("defaultCalendarId": "home", "calendars": [{"id": "home", "title": "Home"}])";
  const std::string old = R"({"id": "old", "calendarId": "home", "title": "Old", "startMs": 0, "endMs": 1})";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> before;
  };
  const std::vector<Case> cases = {
      {"no events", "{" + calendars + "}", {}},
      {"no events yet", "{" + calendars + ", \"events\": []}\n", {}},
      {"events first, by hand", "{\"events\" : [ " + old + " ] ,\n" + calendars + ", \"x\": \"]\"}", {"Old"}},
      {"a name written with escapes", "{\"\\u0065vents\": [" + old + "], " + calendars + "}", {"Old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir dir;
    dir.write("settings.json", settingsWith("authorized"));
    // Written as raw text: going through Json would lose the spacing and the escapes that the
    // cases are about.
    dir.writeText("calendar.json", c.text);
    Json original = Json::parse(c.text);
    HelperProcess helper(dir.path);
    // Two events, because the first joins the text as the case wrote it and the second joins the
    // text that the program itself has left.
    for (const char* title : {"A", "B"})
      ASSERT_EQ(helper.call({{"op", "createEvent"}, {"event", {{"title", title}, {"startMs", kBase}, {"endMs", kBase}}}})["ok"],
                true);
    std::vector<std::string> expected = c.before;
    expected.insert(expected.end(), {"A", "B"});
    EXPECT_EQ(storedTitles(dir), expected);
    Json stored = dir.read("calendar.json");
    // With the events taken out on both sides, the remaining members must have kept their values;
    // they are compared parsed, not as text.
    stored.erase("events");
    original.erase("events");
    EXPECT_EQ(stored, original);

    Json replacement = twoCalendars();
    replacement["events"] = {{{"id", "new"}, {"calendarId", "home"}, {"title", "New"}, {"startMs", 0}, {"endMs", 1}}};
    dir.write("replacement.json", replacement);
    // Renaming puts a complete new file in place in one step, as a program that saves by
    // replacement does, instead of changing the old file's contents.
    fs::rename(dir.path / "replacement.json", dir.path / "calendar.json");
    ASSERT_EQ(helper.call({{"op", "createEvent"}, {"event", {{"title", "C"}, {"startMs", kBase}, {"endMs", kBase}}}})["ok"],
              true);
    // Had the program added "C" to the store it remembered, "A" and "B" would be back and "New"
    // would be lost.
    EXPECT_EQ(storedTitles(dir), (std::vector<std::string>{"New", "C"}));
  }
}

TEST(SystemCalendar, CreateEventErrors) {
  DataDir dir;
  dir.write("settings.json", settingsWith("authorized"));
  // Started before there is any calendar.json; each case writes its own store just before its
  // request.
  HelperProcess helper(dir.path);
  const std::string invalid = "createEvent requires event{title,startMs,endMs}";
  const Json good = {{"title", "x"}, {"startMs", kBase}, {"endMs", kBase + kHour}};
  struct Case {
    std::string name;
    Json store;  // calendar.json; a string is written as raw text
    Json request;
    std::string error;
  };
  Json readOnlyDefault = twoCalendars();
  readOnlyDefault["defaultCalendarId"] = "work";
  Json noDefault = twoCalendars();
  noDefault.erase("defaultCalendarId");
  // The argument error covers the shape of the event: it must be an object under "event" with a
  // text title and numeric times. An empty object as store is valid and simply has no default
  // calendar, unlike the unreadable stores of the next test. Ending one millisecond before the
  // start is refused, whereas ending at the start is accepted elsewhere in these tests.
  std::vector<Case> cases = {
      {"no event", twoCalendars(), Json::object(), invalid},
      {"event not an object", twoCalendars(), {{"event", "x"}}, invalid},
      {"no title", twoCalendars(), {{"event", {{"startMs", 1}, {"endMs", 2}}}}, invalid},
      {"title a number", twoCalendars(), {{"event", {{"title", 1}, {"startMs", 1}, {"endMs", 2}}}}, invalid},
      {"start a string", twoCalendars(), {{"event", {{"title", "t"}, {"startMs", "1"}, {"endMs", 2}}}}, invalid},
      {"no end", twoCalendars(), {{"event", {{"title", "t"}, {"startMs", 1}}}}, invalid},
      {"arguments at the top level", twoCalendars(), good, invalid},
      {"no default calendar", noDefault, {{"event", good}}, "no-default-calendar"},
      {"no calendars at all", Json::object(), {{"event", good}}, "no-default-calendar"},
      {"read-only calendar", readOnlyDefault, {{"event", good}},
       "save failed: The calendar \"Work\" is read-only."},
      {"ends before it starts", twoCalendars(),
       {{"event", {{"title", "t"}, {"startMs", kBase}, {"endMs", kBase - 1}}}},
       "save failed: The event ends before it starts."},
  };
  // Times the store cannot keep: beyond the year 9999 or before the year 1.
  const double latest = 253402300800000.0;  // 10000-01-01T00:00:00Z
  const double earliest = -62135596800000.0;  // 0001-01-01T00:00:00Z
  // An end of exactly `latest` is accepted, so the third pair goes an hour beyond it, and the
  // fourth starts one millisecond before the year 1. 1e300 is a finite number that no 64-bit
  // integer can hold, so the range has to be checked before any conversion.
  const std::vector<std::pair<double, double>> outOfRange = {
      {1e300, 1e300}, {kBase, 1e300}, {latest, latest + kHour}, {earliest - 1, kBase}, {-1e300, kBase}};
  for (const auto& [start, end] : outOfRange)
    cases.push_back({"times " + std::to_string(start) + ".." + std::to_string(end), twoCalendars(),
                     {{"event", {{"title", "t"}, {"startMs", start}, {"endMs", end}}}},
                     "save failed: The event's times are outside the years 1 to 9999."});
  for (const Case& c : cases) {
    dir.write("calendar.json", c.store);
    Json request = c.request;
    request["op"] = "createEvent";
    // The case's name serves as the id, so the expected reply also shows that a text id comes back
    // unchanged.
    request["id"] = c.name;
    EXPECT_EQ(helper.call(request), errorReply(c.name, c.error));
    EXPECT_EQ(dir.read("calendar.json"), c.store) << c.name;  // nothing written
  }
}

// A store that cannot be read is an error on every calendar operation, never
// an empty calendar, and is never written over; the helper keeps serving.
TEST(SystemCalendar, CorruptStoreIsAnErrorAndNeverOverwritten) {
  // Well-formed JSON, but 100000 lists deep: a reader that calls itself once per level could
  // exhaust its stack and take the process down instead of reporting an error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::pair<std::string, std::string>> stores = {
      {"not JSON", "{\"defaultCalendarId\": \"home\", broken"},
      {"not an object", "[]"},
      {"deeply nested value", R"({"defaultCalendarId": "home", "calendars": [{"id": "home"}], "events": [{"notes": )" +
                                  deep + "}]}"},
      {"events not a list", R"({"defaultCalendarId": "home", "calendars": [{"id": "home"}], "events": {}})"},
      {"calendars not a list", R"({"defaultCalendarId": "home", "calendars": 5})"},
  };
  DataDir dir;
  dir.write("settings.json", settingsWith("authorized"));
  // One process meets the broken stores in turn, so it must get over each failure to answer for
  // the next.
  HelperProcess helper(dir.path);
  for (const auto& [name, text] : stores) {
    SCOPED_TRACE(name);
    dir.writeText("calendar.json", text);
    // True when the error begins with the prefix; the remainder is left open, as it may differ
    // with the kind of damage. The text is fetched only once ok is known to be false.
    auto failsWith = [](const Json& reply, const std::string& prefix) {
      return reply["ok"] == false && reply["error"].get<std::string>().rfind(prefix, 0) == 0;
    };
    // Fails even for the store whose only fault is in "events", which this operation does not
    // list: the store is judged as a whole.
    Json reply = helper.call({{"id", 1}, {"op", "listCalendars"}});
    EXPECT_TRUE(failsWith(reply, "calendar fetch failed: ")) << reply;
    reply = helper.call({{"id", 2}, {"op", "listEvents"}, {"startMs", 0}, {"endMs", kBase}});
    EXPECT_TRUE(failsWith(reply, "calendar fetch failed: ")) << reply;
    // The event itself is valid, so the error can come only from the store.
    reply = helper.call({{"id", 3}, {"op", "createEvent"},
                         {"event", {{"title", "t"}, {"startMs", 1}, {"endMs", 2}}}});
    EXPECT_TRUE(failsWith(reply, "save failed: The calendar store cannot be read")) << reply;
    std::ifstream in(dir.path / "calendar.json");
    // Compared as raw text, since some of these stores cannot be parsed, and any rewriting would
    // show.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  EXPECT_EQ(helper.call({{"id", 4}, {"op", "ping"}})["ok"], true);
}

TEST(SystemCalendar, RequestCalendarAccess) {
  struct Case {
    std::string name;
    Json settings;
    Json reply;           // the whole reply
    Json storedAfter;     // calendarAuthorization afterwards
  };
  auto ok = [](const char* status) { return Json({{"id", 5}, {"ok", true}, {"result", {{"status", status}}}}); };
  // Grants the entitlement and adds the case's own keys; the two "misconfigured" cases do without
  // it and build their settings by hand.
  auto settings = [](Json extra) {
    Json s = {{"entitlements", {{kCalendarsKey, true}}}};
    s.update(extra);
    return s;
  };
  // The answer is used only while nothing has been decided: an earlier "denied" stands even if the
  // answer would now be "grant", and "writeOnly" is not widened. With no answer configured the
  // request counts as refused, and that is stored. A failed request and a missing entitlement
  // store nothing, so access can still be decided later.
  const std::vector<Case> cases = {
      {"granted", settings({{"calendarAccessAnswer", "grant"}}), ok("authorized"), "authorized"},
      {"nobody to ask", settings(Json::object()), ok("denied"), "denied"},
      {"refused", settings({{"calendarAccessAnswer", "deny"}}), ok("denied"), "denied"},
      {"already denied", settings({{"calendarAuthorization", "denied"}, {"calendarAccessAnswer", "grant"}}),
       ok("denied"), "denied"},
      {"write-only stays", settings({{"calendarAuthorization", "writeOnly"}}), ok("writeOnly"), "writeOnly"},
      {"restricted", settings({{"calendarAuthorization", "restricted"}}), ok("restricted"), "restricted"},
      {"request fails", settings({{"calendarAccessError", "The prompt was dismissed."}}),
       errorReply(5, "calendar access request failed: The prompt was dismissed."), nullptr},
      {"unsigned", {{"entitlements", {{kCalendarsKey, false}}}, {"calendarAccessAnswer", "grant"}},
       ok("misconfigured"), nullptr},
      {"entitlement not a boolean", {{"entitlements", {{kCalendarsKey, "true"}}}}, ok("misconfigured"), nullptr},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, because a decision is written to settings.json and would
    // settle the next case in advance. No calendar.json is needed for this operation.
    DataDir dir;
    dir.write("settings.json", c.settings);
    HelperProcess helper(dir.path);
    EXPECT_EQ(helper.call({{"id", 5}, {"op", "requestCalendarAccess"}}), c.reply) << c.name;
    Json after = dir.read("settings.json");
    // Null stands for a key that is not there, which is how the cases say that no decision was
    // stored.
    EXPECT_EQ(after.contains("calendarAuthorization") ? after["calendarAuthorization"] : Json(nullptr),
              c.storedAfter) << c.name;
  }
}

}  // namespace
