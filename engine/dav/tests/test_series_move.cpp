#include "dav/series_move.h"

#include <gtest/gtest.h>

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"

namespace orvane {
namespace {

// A series of daily 10:00 UTC occurrences from 1 March 2027 under rule,
// its overrides naming the occurrences of the given RECURRENCE-IDs, each
// moved to 14:00; ids m, o1, o2...
std::vector<CalEvent> series(const std::string& rule, const std::vector<std::string>& recurrence_ids,
                             const std::string& zone = "") {
  std::string tz = zone.empty() ? "" : ";TZID=" + zone;
  std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:s\r\nDTSTART" + tz + ":20270301T100000" +
                     (zone.empty() ? "Z" : "") + "\r\nDURATION:PT1H\r\nRRULE:" + rule + "\r\nEND:VEVENT\r\n";
  for (const std::string& r : recurrence_ids) {
    text += "BEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:" + r + "\r\nDTSTART:" + r.substr(0, 9) +
            "140000Z\r\nDURATION:PT1H\r\nSUMMARY:moved\r\nEND:VEVENT\r\n";
  }
  std::vector<CalEvent> records = ics_parse_events(text + "END:VCALENDAR\r\n", "/c/s.ics", "\"1\"");
  for (size_t i = 0; i < records.size(); ++i) records[i].id = i == 0 ? "m" : "o" + std::to_string(i);
  return records;
}

// The RECURRENCE-IDs of the overrides left, in order.
std::vector<std::string> overrides_left(const std::vector<CalEvent>& records) {
  std::vector<std::string> out;
  for (const CalEvent& r : records) {
    if (!r.recurrence_id.empty()) out.push_back(r.recurrence_id);
  }
  return out;
}

// A master changed from was to now keeps the overrides of the occurrences
// the series still has and drops those it no longer has; an override that
// replaced no occurrence stays, and so does another event of the resource.
TEST(SeriesChangeRecords, OverridesPastANewEndGo) {
  const std::vector<std::string> second_fifth{"20270302T100000Z", "20270305T100000Z"};
  struct Case {
    const char* what;
    std::vector<CalEvent> records;
    std::string rule;     // the master's new rule
    int64_t moved_by;     // seconds the master's start moves
    bool changed;
    std::vector<std::string> left;
  } cases[] = {
      {"COUNT 6 to 3", series("FREQ=DAILY;COUNT=6", second_fifth), "FREQ=DAILY;COUNT=3", 0, true,
       {"20270302T100000Z"}},
      {"an earlier UNTIL", series("FREQ=DAILY;COUNT=6", second_fifth), "FREQ=DAILY;UNTIL=20270304T100000Z", 0, true,
       {"20270302T100000Z"}},
      {"the rule removed", series("FREQ=DAILY;COUNT=6", second_fifth), "", 0, true, {}},
      {"a longer series", series("FREQ=DAILY;COUNT=6", second_fifth), "FREQ=DAILY;COUNT=8", 0, false,
       second_fifth},
      {"an override of no occurrence stays", series("FREQ=DAILY;COUNT=6", {"20270302T130000Z"}),
       "FREQ=DAILY;COUNT=1", 0, false, {"20270302T130000Z"}},
      {"moved an hour and shortened", series("FREQ=DAILY;COUNT=6", second_fifth), "FREQ=DAILY;COUNT=3", 3600, true,
       {"20270302T110000Z"}},
      {"a zoned series whose overrides name their occurrences in UTC",
       series("FREQ=DAILY;COUNT=6", {"20270302T090000Z", "20270305T090000Z"}, "Europe/Berlin"),
       "FREQ=DAILY;COUNT=3", 0, true, {"20270302T090000Z"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalEvent other = c.records.back();
    other.id = "other";
    other.icsuid = "another";
    c.records.push_back(other);
    const CalEvent was = c.records.front();
    CalEvent now = was;
    now.rrule = c.rule;
    now.start_epoch += c.moved_by;
    now.end_epoch += c.moved_by;
    now.start_raw.clear();
    series_move_master(was, now);
    std::vector<CalEvent> records = c.records;
    EXPECT_EQ(series_change_records(was, now, records), c.changed);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().rrule, c.rule);
    EXPECT_EQ(records.back().id, "other");
    records.pop_back();
    EXPECT_EQ(overrides_left(records), c.left);
  }
}

}  // namespace
}  // namespace orvane
