/*
 * Checks the JSON that calendars, events and expanded occurrences are turned into, field by field
 * and by total field count. A calendar exposes only whether it holds a sync token, an event has a
 * short and a full form, and an occurrence is the short form with its own times and identity
 * added. The occurrence test runs the real path from iCalendar text through parsing and expansion,
 * so it also depends on how those two steps order and number their results.
 */
#include "dav/calendar_json.h"

#include <gtest/gtest.h>

#include "dav/ical_reader.h"

namespace orvane {
namespace {

// The eight keys that separate the two event forms: 18 fields in the short one plus these make the
// 26 of the full one. A new field has to be added here or to the short count.
const char* const kFullOnly[] = {"rrule", "recurrence_id", "exdates", "rdates",
                                 "has_alarm", "alarm_offset_seconds", "sequence", "ics"};

TEST(CalendarJson, ShowsWhetherATokenExistsNeverTheToken) {
  CalendarInfo c;
  c.id = "cal-1";
  c.account_id = "acc-1";
  c.path = "/dav/cal/work/";
  c.name = "Work";
  c.color = "#FF0000FF";
  c.sort_order = -3;
  c.read_only = true;
  c.visible = false;
  c.ctag = "ct-9";
  c.sync_token = "http://example.com/sync/secret-token";
  json j = calendar_json(c);
  EXPECT_EQ(j, json::parse(R"({"id":"cal-1","account_id":"acc-1","path":"/dav/cal/work/","name":"Work",
      "description":"","color":"#FF0000FF","sort_order":-3,"read_only":true,"visible":false,"ctag":"ct-9",
      "has_sync_token":true})"));
  // Searches the whole dump, so the token may not leak through some other field either.
  EXPECT_EQ(json_dump_safe(j).find("secret-token"), std::string::npos);
  c.sync_token.clear();
  EXPECT_FALSE(calendar_json(c)["has_sync_token"].get<bool>());
}

TEST(CalEventJson, ShortAndFullForms) {
  CalEvent e;
  e.id = "evt-1";
  e.icsuid = "u1";
  e.status = "TENTATIVE";
  e.start_epoch = 1709283600;
  e.end_epoch = 1709287200;
  e.attendees = {{"Ann", "ann@example.com", "accepted"}};
  e.sequence_no = 4;
  json s = cal_event_json(e, false);
  EXPECT_EQ(s["status"], "tentative");
  EXPECT_EQ(s["start"], "2024-03-01T09:00:00Z");
  EXPECT_EQ(s["end"], "2024-03-01T10:00:00Z");
  EXPECT_EQ(s["start_epoch"], 1709283600);
  EXPECT_EQ(s["organizer"], json::parse(R"({"name":"","email":""})"));
  EXPECT_EQ(s["attendees"], json::parse(R"([{"name":"Ann","email":"ann@example.com","partstat":"accepted"}])"));
  EXPECT_EQ(s.size(), 18u);
  for (const char* k : kFullOnly) EXPECT_FALSE(s.contains(k)) << k;

  json f = cal_event_json(e, true);
  EXPECT_EQ(f.size(), 26u);
  for (const char* k : kFullOnly) EXPECT_TRUE(f.contains(k)) << k;
  EXPECT_EQ(f["exdates"], json::array());
  EXPECT_EQ(f["rdates"], json::array());
  EXPECT_EQ(f["sequence"], 4);
  EXPECT_EQ(f["ics"], "");

  // Empty values stay in the JSON as an empty string and an empty array, not as null or a missing
  // key.
  e.status.clear();
  e.attendees.clear();
  EXPECT_EQ(cal_event_json(e, false)["status"], "");
  EXPECT_EQ(cal_event_json(e, false)["attendees"], json::array());
}

TEST(CalInstanceJson, OccurrenceTimesReplaceTheEvents) {
  auto events = ics_parse_events(
      "BEGIN:VEVENT\r\nUID:w\r\nDTSTART:20240306T090000\r\nDTEND:20240306T100000\r\n"
      "RRULE:FREQ=WEEKLY\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:w\r\nRECURRENCE-ID:20240313T090000\r\nDTSTART:20240313T110000\r\n"
      "DTEND:20240313T120000\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n",
      "/h", "e");
  ASSERT_EQ(events.size(), 2u);
  // Distinct ids let the checks below tell which of the two events an occurrence was built from.
  events[0].id = "evt-master";
  events[1].id = "evt-override";
  // The weekly rule falls on 6, 13 and 20 March inside this window; the 27th is past its end. The
  // second event replaces the 13th instead of adding a fourth occurrence.
  auto inst = expand_events(events, ical_dt_to_epoch("20240301"), ical_dt_to_epoch("20240321"));
  ASSERT_EQ(inst.size(), 3u);

  json third = cal_instance_json(inst[2]);
  EXPECT_EQ(third["id"], "evt-master");
  EXPECT_EQ(third["event_id"], "evt-master");
  EXPECT_EQ(third["instance_id"], "20240320T090000");
  EXPECT_EQ(third["is_override"], false);
  EXPECT_EQ(third["start"], "2024-03-20T09:00:00Z");
  EXPECT_EQ(third["end"], "2024-03-20T10:00:00Z");
  EXPECT_EQ(third["start_epoch"], ical_dt_to_epoch("20240320T090000"));
  EXPECT_EQ(third["instance_start"], "2024-03-20T09:00:00Z");
  EXPECT_EQ(third["instance_end_epoch"], ical_dt_to_epoch("20240320T100000"));
  EXPECT_FALSE(third.contains("rrule"));

  json moved = cal_instance_json(inst[1]);
  EXPECT_EQ(moved["id"], "evt-override");
  EXPECT_EQ(moved["event_id"], "evt-override");
  EXPECT_EQ(moved["title"], "Moved");
  // An override keeps the start it replaces, 09:00, as its instance id, although it now begins at
  // 11:00.
  EXPECT_EQ(moved["instance_id"], "20240313T090000");
  EXPECT_EQ(moved["start"], "2024-03-13T11:00:00Z");
  EXPECT_EQ(moved["is_override"], true);
  EXPECT_EQ(moved.size(), 25u);
}

}  // namespace
}  // namespace orvane
