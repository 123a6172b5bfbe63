// The calendar store read by the real program from texts written by hand:
// members of the wrong type read as absent, of members named twice the last
// counts, values nested where no record looks are passed over, and elements
// that are no object or events without times are left out.

#include "helper_process.h"

#include <gtest/gtest.h>

using namespace sdtest;

namespace {

// Both replies come from one helper run over the same store text, so a test can check calendars
// and events together.
struct Listing {
  Json calendars;  // the listCalendars result
  Json events;     // the events of a listEvents over the whole calendar
};

// Takes the store as raw text rather than as a Json value, since an object built in code could not
// name a member twice. Both files are written before the helper starts, and the settings grant
// calendar access so that the two listings are answered.
Listing listingOf(const std::string& text) {
  DataDir dir;
  dir.write("settings.json", {{"calendarAuthorization", "authorized"}});
  dir.writeText("calendar.json", text);
  HelperProcess helper(dir.path);
  Json calendars = helper.call({{"op", "listCalendars"}});
  // 1e15 ms is over 31,000 years either side of zero, so ordinary events fall inside the window,
  // while one starting at 1e300 lies beyond it.
  Json events = helper.call({{"op", "listEvents"}, {"startMs", -1e15}, {"endMs", 1e15}});
  EXPECT_EQ(calendars["ok"], true) << calendars;
  EXPECT_EQ(events["ok"], true) << events;
  return {calendars["result"], events["result"]["events"]};
}

TEST(PlatformCalendarReader, CalendarsReadLeniently) {
  Listing listing = listingOf(R"({
    "defaultCalendarId": 5, "defaultCalendarId": "b",
    "calendars": 5,
    "calendars": [
      1, "x", null, [{"id": "nested"}],
      {"id": "a", "title": 7, "color": [1, 0, "x"], "sourceType": 1e20, "allowsContentModifications": "no",
       "extra": {"id": "inner", "calendars": [{"id": "deep"}]}},
      {"id": "b", "id": "b", "title": "B", "title": "Bee", "color": [1, 0.5, 0, 0], "sourceType": 2.9,
       "sourceTitle": ["x"], "allowsContentModifications": false},
      {"id": "c", "color": [[1], 0, 0]},
      {"id": "d", "color": {"r": 1}},
      {"id": "e", "color": [0, 0.2, 1], "color": [1, 0, 0]}
    ]
  })");
  // The source title is fixed at "" because no calendar in the text has a usable one: "b" gives an
  // array, the others none.
  auto calendar = [](const char* id, const char* title, const char* color, int sourceType, bool modifiable,
                     bool isDefault) {
    return Json({{"id", id}, {"title", title}, {"colorHex", color}, {"sourceTitle", ""},
                 {"sourceType", sourceType}, {"isDefault", isDefault}, {"allowsContentModifications", modifiable}});
  };
  // For "b" the later title wins, 2.9 is cut to 2, and a color of four parts falls back to grey.
  // For "a", 1e20 reads as 0 and the text "no" leaves the calendar modifiable.
  EXPECT_EQ(listing.calendars,
            Json({{"defaultCalendarId", "b"},
                  {"calendars",
                   {calendar("a", "", "#888888", 0, true, false), calendar("b", "Bee", "#888888", 2, false, true),
                    calendar("c", "", "#888888", 0, true, false), calendar("d", "", "#888888", 0, true, false),
                    calendar("e", "", "#FF0000", 0, true, false)}}}));
}

TEST(PlatformCalendarReader, EventsReadLeniently) {
  // The second "events" replaces the empty first. "end named twice" drops out because its last
  // endMs is null, which counts as no end.
  Listing listing = listingOf(R"({
    "events": [],
    "events": [
      7, "x", [ {"id": "in an array", "startMs": 0, "endMs": 1} ],
      {"id": "no end", "startMs": 0},
      {"id": "start a text", "startMs": "0", "endMs": 1},
      {"id": "end named twice", "startMs": 0, "endMs": 1, "endMs": null},
      {"id": "far", "startMs": 1e300, "endMs": 1e300},
      {"id": "odd", "title": "first", "title": "second", "startMs": 1000, "endMs": 2000,
       "allDay": "yes", "status": 2.7, "timezone": 5, "notes": {"n": 1},
       "attendees": [1, "mailto:a@example.org", ["mailto:b@example.org"], {"u": "c"}, "MAILTO:d@example.org"],
       "extra": {"title": "inner", "startMs": 5, "events": [{"id": "deep", "startMs": 0, "endMs": 1}]}},
      {"id": "series", "startMs": 0, "endMs": 1, "recurrence": 5},
      {"id": "series", "startMs": 0, "endMs": 1,
       "recurrence": {"frequency": 9, "interval": 0, "occurrenceCount": 2, "extra": {"occurrenceCount": 9}}},
      {"id": "last rule counts", "startMs": 0, "endMs": 1,
       "recurrence": {"frequency": 0, "occurrenceCount": 5}, "recurrence": {"frequency": 1, "interval": 2.5,
       "occurrenceCount": 2}}
    ]
  })");
  // Pairs each id with its start so that repeats of one series stay distinct; the comparison also
  // covers the reply's order.
  std::vector<std::pair<std::string, double>> occurrences;
  for (const Json& e : listing.events) occurrences.emplace_back(e["id"], e["startMs"].get<double>());
  const double day = 86400000.0;
  // Frequency 9 with interval 0 repeats daily, twice. Frequency 1 is weekly and interval 2.5 is
  // cut to 2, hence the 14 days.
  EXPECT_EQ(occurrences, (std::vector<std::pair<std::string, double>>{
                             {"odd", 1000}, {"series", 0}, {"series", 0}, {"series", day},
                             {"last rule counts", 0}, {"last rule counts", 14 * day}}));
  ASSERT_FALSE(listing.events.empty());
  const Json& odd = listing.events[0];
  EXPECT_EQ(odd["title"], "second");
  EXPECT_EQ(odd["allDay"], false);
  // 2.7 is cut to 2, which is reported as tentative.
  EXPECT_EQ(odd["status"], "tentative");
  EXPECT_EQ(odd["timezone"], "");
  EXPECT_EQ(odd["notes"], "");
  // Only texts directly in the array count, and the mailto prefix is removed in either case.
  EXPECT_EQ(odd["attendees"], Json({"a@example.org", "d@example.org"}));
  EXPECT_EQ(odd["recurring"], false);
}

}  // namespace
