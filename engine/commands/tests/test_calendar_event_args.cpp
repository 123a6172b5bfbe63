#include "commands/calendar_event_args.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

const int64_t k0900Utc = 1772960400;  // 2026-03-08T09:00:00Z

TEST(EventTimeArg, NumbersWinThenTextsWithTheirOffsets) {
  const struct {
    json fields;
    int64_t want;
  } cases[] = {
      {json{{"start", "2026-03-08T09:00:00Z"}}, k0900Utc},
      {json{{"start", "2026-03-08T09:00:00"}}, k0900Utc},  // no offset: UTC
      {json{{"start", "20260308T090000"}}, k0900Utc},
      {json{{"start", "2026-03-08T17:00:00+08:00"}}, k0900Utc},
      {json{{"start", "2026-03-08T04:30:00-0430"}}, k0900Utc},
      {json{{"start", "20260308T170000+08"}}, k0900Utc},
      {json{{"start", "2026-03-08"}}, k0900Utc - 9 * 3600},
      {json{{"start", "2026-03-08T09:00:00+99:00"}}, k0900Utc},  // no offset at all
      {json{{"start", "soon"}}, 0},
      {json{{"start_epoch", 12.9}, {"start", "2026-03-08T09:00:00Z"}}, 12},
      {json{{"start_epoch", "12"}}, 77},
      {json::array(), 77},
  };
  for (const auto& c : cases) EXPECT_EQ(event_time_arg(c.fields, "start_epoch", "start", 77), c.want) << c.fields;
}

TEST(ApplyEventFields, TypesAndPresence) {
  CalEvent e;
  e.title = "kept";
  e.start_epoch = 100;
  e.start_raw = "19700101T000140Z";
  e.end_epoch = 200;
  e.end_raw = "19700101T000320Z";
  e.attendees.push_back({"Old", "old@example.org", "ACCEPTED"});
  apply_event_fields(json{{"title", 5},
                          {"status", "tentative"},
                          {"start_epoch", 100},
                          {"end_epoch", 300},
                          {"attendees", json::array({json{{"email", "a@example.org"}}, json{{"name", ""}}, 3})},
                          {"alarm_offset_seconds", -900},
                          {"has_alarm", false}},
                     e);
  EXPECT_EQ(e.title, "kept");
  EXPECT_EQ(e.status, "TENTATIVE");
  EXPECT_EQ(e.start_raw, "19700101T000140Z");  // unchanged start keeps its text
  EXPECT_EQ(e.end_epoch, 300);
  EXPECT_EQ(e.end_raw, "");
  ASSERT_EQ(e.attendees.size(), 1u);
  EXPECT_EQ(e.attendees[0].email, "a@example.org");
  EXPECT_EQ(e.attendees[0].partstat, "NEEDS-ACTION");
  EXPECT_EQ(e.alarm_offset_seconds, -900);
  EXPECT_FALSE(e.has_alarm);

  apply_event_fields(json{{"attendees", json::object()}, {"alarm_offset_seconds", "x"}}, e);
  EXPECT_EQ(e.attendees.size(), 1u);
  EXPECT_TRUE(e.has_alarm);
  EXPECT_EQ(e.alarm_offset_seconds, -900);
}

TEST(InstanceIdArg, FormsOfTheOccurrence) {
  CalEvent utc;
  utc.start_epoch = k0900Utc;
  utc.start_raw = "20260308T090000Z";
  CalEvent zoned = utc;
  zoned.tzid = "Europe/Berlin";
  zoned.start_raw = "20260308T090000";
  CalEvent day = utc;
  day.all_day = true;
  day.start_raw = "20260308";
  const struct {
    const CalEvent* base;
    json args;
    bool ok;
    std::string want;
  } cases[] = {
      {&utc, json::object(), true, "20260308T090000Z"},
      {&utc, json{{"instance_start_epoch", k0900Utc + 86400}}, true, "20260309T090000Z"},
      {&utc, json{{"instance_id", "20260310T090000Z"}}, true, "20260310T090000Z"},
      {&utc, json{{"instance_id", "2026-03-10T09:00:00Z"}}, true, "20260310T090000Z"},
      {&utc, json{{"instance_id", "2026-03-10T11:00:00+02:00"}}, true, "20260310T090000Z"},
      {&zoned, json{{"instance_id", "2026-03-10T09:00:00"}}, true, "20260310T090000"},
      {&day, json{{"instance_id", "2026-03-10"}}, true, "20260310"},
      {&utc, json{{"instance_id", "next week"}}, false, ""},
      {&utc, json{{"instance_id", "2026-3-10"}}, false, ""},
  };
  for (const auto& c : cases) {
    std::string id;
    EXPECT_EQ(instance_id_arg(c.args, *c.base, id), c.ok) << c.args;
    if (c.ok) {
      EXPECT_EQ(id, c.want) << c.args;
    }
  }
}

}  // namespace
}  // namespace orvane
