/*
 * Checks how times and event fields sent as text or JSON become the values an event stores. The
 * tests widen step by step: one text, then a number key and a text key read together, then a whole
 * set of fields applied to an event, then the id of one occurrence. Nearly all rest on one
 * convention: an event's epoch is its zone's wall clock counted as if it were UTC, so 09:00 in
 * Berlin and 09:00 UTC are both k0900Utc. Apart from that constant the tests share no state and
 * can run in any order.
 */
#include "commands/calendar_event_args.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

const int64_t k0900Utc = 1772960400;  // 2026-03-08T09:00:00Z

// A parsed text keeps its clock reading and its offset apart; the instant is wall minus offset.
// "17:00:00+08:00" gives a wall of k0900Utc + 28800 and an offset of 28800, which is 09:00 UTC
// again. Refused rows cover impossible dates, partial times, trailing words and an offset on a
// bare date.
TEST(ParseIsoTime, FormsAndRefusals) {
  const struct {
    const char* text;
    bool ok;
    int64_t wall;
    // Empty for "Z" as well as for a text without an offset: the two read alike from here on.
    std::optional<int64_t> offset;
  } cases[] = {
      {"2026-03-08T09:00:00Z", true, k0900Utc, std::nullopt},
      {"2026-03-08T09:00:00", true, k0900Utc, std::nullopt},
      {"2026-03-08T09:00:00.000Z", true, k0900Utc, std::nullopt},  // as scripts write it
      {"2026-03-08 09:00", true, k0900Utc, std::nullopt},
      {" 20260308T090000 ", true, k0900Utc, std::nullopt},
      {"2026-03-08t09:00:00z", true, k0900Utc, std::nullopt},
      {"2026-03-08T17:00:00+08:00", true, k0900Utc + 8 * 3600, 8 * 3600},
      {"2026-03-08T04:30:00-0430", true, k0900Utc - 16200, -16200},
      {"20260308T170000+08", true, k0900Utc + 8 * 3600, 8 * 3600},
      {"2026-03-08", true, k0900Utc - 9 * 3600, std::nullopt},
      {"0001-01-01", true, -62135596800, std::nullopt},
      {"2024-02-29", true, 1709164800, std::nullopt},
      {"next tuesday", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
      {"2026-03-08T09:00:00+99:00", false, 0, std::nullopt},
      {"2026-03-08T09:00:00 and later", false, 0, std::nullopt},
      {"2026-3-8", false, 0, std::nullopt},
      {"2026-02-29", false, 0, std::nullopt},
      {"2026-04-31T09:00", false, 0, std::nullopt},
      {"2026-13-01", false, 0, std::nullopt},
      {"2026-03-08T24:00:00", false, 0, std::nullopt},
      {"2026-03-08T09", false, 0, std::nullopt},
      {"2026-03-08T09:00:", false, 0, std::nullopt},
      {"0000-12-31", false, 0, std::nullopt},
      {"2026-03-08+08:00", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<IsoTime> t = parse_iso_time(c.text);
    // ASSERT, not EXPECT: on a mismatch the reads through t below could touch an empty optional.
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->wall, c.wall) << c.text;
    EXPECT_EQ(t->offset, c.offset) << c.text;
  }
}

// A numeric start_epoch beats the text beside it and loses its fraction (12.9 gives 12). With a
// zone, an offset is resolved through that zone's rules for the date: 03:00-05:00 in March is
// 08:00 UTC, 09:00 in Berlin, and 03:00-04:00 in July is 07:00 UTC, also 09:00 there in summer
// time. The year range holds for the result, so 0001-01-01T00:30:00+01:00 is refused because it
// falls in the year before.
TEST(EventTimeArg, NumbersWinThenTextsAsWallClocksOfTheEventsZone) {
  const struct {
    json fields;
    const char* tzid;
    int64_t want;
    // The exact message, empty when the row succeeds; want is then the value compared, and is
    // ignored otherwise.
    const char* error;
  } cases[] = {
      {json{{"start", "2026-03-08T09:00:00Z"}}, "", k0900Utc, ""},
      {json{{"start", "2026-03-08T17:00:00+08:00"}}, "", k0900Utc, ""},
      // With a zone, an offset gives the zone's wall clock; "Z" and no
      // offset are that wall clock already, as the engine shows it.
      {json{{"start", "2026-03-08T09:00:00+08:00"}}, "Asia/Shanghai", k0900Utc, ""},
      {json{{"start", "2026-03-08T09:00:00Z"}}, "Asia/Shanghai", k0900Utc, ""},
      {json{{"start", "2026-03-08T03:00:00-05:00"}}, "Europe/Berlin", k0900Utc, ""},
      {json{{"start", "2026-07-08T03:00:00-04:00"}}, "Europe/Berlin", k0900Utc + 122 * 86400, ""},
      {json{{"start", "2026-03-08T09:00:00+01:00"}}, "(UTC+01:00) Amsterdam", 0,
       "start has a UTC offset, and tzid (UTC+01:00) Amsterdam is no known time zone"},
      {json{{"start", "2026-03-08T09:00:00"}}, "(UTC+01:00) Amsterdam", k0900Utc, ""},
      {json{{"start_epoch", 12.9}, {"start", "2026-03-08T09:00:00Z"}}, "", 12, ""},
      {json{{"start_epoch", -2208988800}}, "", -2208988800, ""},  // 1900
      {json{{"start_epoch", 1772960400000}}, "", 0, "start_epoch is outside the years 1 to 9999"},
      {json{{"start_epoch", 1.0e300}}, "", 0, "start_epoch is outside the years 1 to 9999"},
      {json{{"start_epoch", 18446744073709551615u}}, "", 0, "start_epoch is outside the years 1 to 9999"},
      {json{{"start_epoch", -62135596801}}, "", 0, "start_epoch is outside the years 1 to 9999"},
      {json{{"start", "next tuesday"}}, "", 0, "start is not an ISO 8601 date or date-time"},
      {json{{"start", "0001-01-01T00:30:00+01:00"}}, "", 0, "start is outside the years 1 to 9999"},
      {json{{"start_epoch", "12"}}, "", 77, ""},
      {json::array(), "", 77, ""},
  };
  for (const auto& c : cases) {
    int64_t value = 0;
    std::string error;
    // 77 is the fallback, returned without an error when neither key has a usable value: a
    // start_epoch that is a string, or fields that are no object.
    bool ok = event_time_arg(c.fields, "start_epoch", "start", c.tzid, 77, value, error);
    EXPECT_EQ(error, c.error) << c.fields;
    EXPECT_EQ(ok, error.empty()) << c.fields;
    if (ok) {
      EXPECT_EQ(value, c.want) << c.fields << " in " << c.tzid;
    }
  }
}

// A value of the wrong type leaves its field as it was, and the call still succeeds.
TEST(ApplyEventFields, TypesAndPresence) {
  CalEvent e;
  e.title = "kept";
  e.start_epoch = 100;
  // Matches start_epoch: 100 seconds is 00:01:40. Sending 100 again must not clear this text,
  // while the new end of 300 clears end_raw.
  e.start_raw = "19700101T000140Z";
  e.end_epoch = 200;
  e.end_raw = "19700101T000320Z";
  e.attendees.push_back({"Old", "old@example.org", "ACCEPTED"});
  EXPECT_EQ(apply_event_fields(json{{"title", 5},
                                    {"status", "tentative"},
                                    {"start_epoch", 100},
                                    {"end_epoch", 300},
                                    {"attendees", json::array({json{{"email", "a@example.org"}}, json{{"name", ""}}, 3})},
                                    {"alarm_offset_seconds", -900},
                                    {"has_alarm", false}},
                               e),
            "");
  EXPECT_EQ(e.title, "kept");
  EXPECT_EQ(e.status, "TENTATIVE");
  EXPECT_EQ(e.start_raw, "19700101T000140Z");  // unchanged start keeps its text
  EXPECT_EQ(e.end_epoch, 300);
  EXPECT_EQ(e.end_raw, "");
  // The list is replaced, not added to: "Old" is gone, and so are the entry with only an empty
  // name and the bare 3.
  ASSERT_EQ(e.attendees.size(), 1u);
  EXPECT_EQ(e.attendees[0].email, "a@example.org");
  EXPECT_EQ(e.attendees[0].partstat, "NEEDS-ACTION");
  EXPECT_EQ(e.alarm_offset_seconds, -900);
  EXPECT_FALSE(e.has_alarm);

  apply_event_fields(json{{"attendees", json::object()}, {"alarm_offset_seconds", "x"}}, e);
  EXPECT_EQ(e.attendees.size(), 1u);
  // The alarm was off and has_alarm is not sent: alarm_offset_seconds turns it on by being there,
  // even with a value that cannot be used, and the old offset stays.
  EXPECT_TRUE(e.has_alarm);
  EXPECT_EQ(e.alarm_offset_seconds, -900);

  // An all-day event's texts are dates: they go when the kind changes.
  apply_event_fields(json{{"all_day", true}}, e);
  EXPECT_EQ(e.start_raw, "");
}

// The order check runs against the stored time when only one end is sent, and the message names
// the key that was sent. Moving only the start keeps the end: 09:30 leaves a half-hour event.
TEST(ApplyEventFields, TimesInOrderZonesKnownAndTheNewEventsEnd) {
  CalEvent stored;
  stored.start_epoch = k0900Utc;
  stored.end_epoch = k0900Utc + 3600;
  const struct {
    json fields;
    bool new_event;
    const char* error;
    int64_t start, end;
  } cases[] = {
      {json{{"title", "only"}}, false, "", k0900Utc, k0900Utc + 3600},
      {json{{"start", "2026-03-08T09:30:00Z"}}, false, "", k0900Utc + 1800, k0900Utc + 3600},
      {json{{"start", "2026-03-08T11:00:00Z"}}, false, "start is after the end", 0, 0},
      {json{{"end", "2026-03-08T08:00:00Z"}}, false, "end is before the start", 0, 0},
      {json{{"end_epoch", k0900Utc - 1}}, false, "end_epoch is before the start", 0, 0},
      {json{{"end_epoch", k0900Utc}}, false, "", k0900Utc, k0900Utc},  // zero length
      // A new event without an end lasts an hour from its start, a day
      // when it is an all-day one.
      {json{{"start", "2026-03-08T11:00:00Z"}}, true, "", k0900Utc + 7200, k0900Utc + 10800},
      {json{{"start", "2026-03-08"}, {"all_day", true}}, true, "", k0900Utc - 32400, k0900Utc + 54000},
      {json{{"tzid", "Mars/Olympus_Mons"}}, false, "tzid is not a known time zone: Mars/Olympus_Mons", 0, 0},
      {json{{"tzid", "Asia/Shanghai"}, {"start", "2026-03-08T09:00:00+08:00"}}, false, "", k0900Utc,
       k0900Utc + 3600},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that no row sees the times another one set.
    CalEvent e = stored;
    EXPECT_EQ(apply_event_fields(c.fields, e, c.new_event), c.error) << c.fields;
    if (*c.error) continue;
    EXPECT_EQ(e.start_epoch, c.start) << c.fields;
    EXPECT_EQ(e.end_epoch, c.end) << c.fields;
  }
  // A zone another client defined stays the event's when sent back.
  CalEvent custom = stored;
  custom.tzid = "(UTC+01:00) Amsterdam";
  EXPECT_EQ(apply_event_fields(json{{"tzid", custom.tzid}, {"title", "x"}}, custom), "");
}

// The id takes the form of the series' own start: UTC with "Z", zoned without it, or a bare date.
// For the Berlin series 08:00+00:00 becomes 20260310T090000. Without arguments it names the first
// occurrence.
TEST(InstanceIdArg, FormsOfTheOccurrence) {
  CalEvent utc;
  utc.start_epoch = k0900Utc;
  utc.start_raw = "20260308T090000Z";
  CalEvent zoned = utc;
  zoned.tzid = "Europe/Berlin";
  // start_epoch stays k0900Utc, since it holds the Berlin wall clock and not the instant.
  zoned.start_raw = "20260308T090000";
  CalEvent day = utc;
  day.all_day = true;
  day.start_raw = "20260308";
  const struct {
    const CalEvent* base;
    json args;
    std::string want;  // empty: refused
  } cases[] = {
      {&utc, json::object(), "20260308T090000Z"},
      {&utc, json{{"instance_start_epoch", k0900Utc + 86400}}, "20260309T090000Z"},
      {&utc, json{{"instance_id", "20260310T090000Z"}}, "20260310T090000Z"},
      {&utc, json{{"instance_id", "2026-03-10T09:00:00Z"}}, "20260310T090000Z"},
      {&utc, json{{"instance_id", "2026-03-10T11:00:00+02:00"}}, "20260310T090000Z"},
      {&zoned, json{{"instance_id", "2026-03-10T09:00:00"}}, "20260310T090000"},
      {&zoned, json{{"instance_id", "2026-03-10T08:00:00+00:00"}}, "20260310T090000"},
      {&day, json{{"instance_id", "2026-03-10"}}, "20260310"},
      {&utc, json{{"instance_id", "next week"}}, ""},
      {&utc, json{{"instance_id", "2026-3-10"}}, ""},
      {&utc, json{{"instance_start_epoch", 1772960400000}}, ""},
  };
  for (const auto& c : cases) {
    std::string id;
    std::string error;
    EXPECT_EQ(instance_id_arg(c.args, *c.base, id, error), !c.want.empty()) << c.args;
    // Checked for refused rows too: id must still be empty then.
    EXPECT_EQ(id, c.want) << c.args;
  }
}

}  // namespace
}  // namespace orvane
