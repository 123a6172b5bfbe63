/*
 * Pins down how iCalendar text becomes CalEvent records. ics_parse_events takes the text, an href
 * and an etag; the tests check the fields it fills, the text block it keeps in each record and
 * which events it drops. Two helpers wrap body lines in a calendar and hand back the one event
 * expected. Further tests cover the functions for escapes, date values, durations and splitting on
 * their own. Date and time digits are read as if they were UTC, whatever zone is named beside
 * them, and the expected epochs rest on that. Malformed input gives fewer events or default
 * values.
 */
#include "dav/ical_reader.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane {
namespace {

// A resource around the given VEVENT body lines (CR LF line ends).
std::string resource(const std::string& body) {
  // A body that is not empty has to end in CR LF, or its last line would run into END:VEVENT and
  // leave the event open. The UID is supplied here because an event without one is dropped.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n"
         "BEGIN:VEVENT\r\nUID:u1\r\n" +
         body + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

CalEvent only_event(const std::string& body) {
  auto events = ics_parse_events(resource(body), "/cal/a.ics", "\"e1\"");
  // EXPECT is used because ASSERT returns without a value and so needs a function returning void.
  // The blank CalEvent keeps a failed parse from indexing an empty vector, so the caller's checks
  // still run and report.
  EXPECT_EQ(events.size(), 1u);
  return events.empty() ? CalEvent{} : events[0];
}

TEST(IcsParseEvents, NothingFromEmptyOrEventlessText) {
  for (const char* text : {"", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n", "garbage\n\n\r\n:::;;;"}) {
    EXPECT_TRUE(ics_parse_events(text, "h", "e").empty()) << text;
  }
}

// The VTIMEZONE ahead of the event has a DTSTART of its own, and the first alarm has a UID and a
// DESCRIPTION. The checks below show that none of these reach the event's fields.
TEST(IcsParseEvents, RealWorldEventMapsEveryField) {
  const std::string text =
      "BEGIN:VCALENDAR\r\n"
      "PRODID:-//Example Corp.//CalDAV Client//EN\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\n"
      "UID: 040000008200E00074C5B7101A82E008 \r\n"
      "DTSTAMP:20240220T101500Z\r\n"
      "SEQUENCE: 3x\r\n"
      "DTSTART;TZID=Europe/Berlin:20240301T090000\r\n"
      "DTEND;TZID=Europe/Berlin:20240301T103000\r\n"
      "SUMMARY:Quarterly\r\n review\\, budget\\; Q1\r\n"
      "DESCRIPTION:Agenda:\\n1. numbers\\n2. plans \r\n"
      "LOCATION:Room 4\\, 2nd floor\r\n"
      "STATUS:tentative\r\n"
      "ORGANIZER;CN=\"Boss, The\":mailto:boss@example.com\r\n"
      "ATTENDEE;CN=Ann Lee;PARTSTAT=accepted;RSVP=TRUE:MAILTO:ann@example.com\r\n"
      "ATTENDEE;ROLE=OPT-PARTICIPANT:bob@example.com\r\n"
      "ATTENDEE;CN=\"Cat\";partstat=Declined:\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=FR \r\n"
      "EXDATE;TZID=Europe/Berlin:20240308T090000,,20240315T090000 \r\n"
      "RDATE:20240320T090000\r\n"
      "X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n"
      "BEGIN:VALARM\r\nUID:alarm-uid\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\n"
      "TRIGGER;RELATED=START:-PT15M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nTRIGGER:-PT1H\r\nEND:VALARM\r\n"
      "END:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  auto events = ics_parse_events(text, "/cal/x.ics", "\"etag-7\"");
  ASSERT_EQ(events.size(), 1u);
  const CalEvent& e = events[0];
  EXPECT_EQ(e.href, "/cal/x.ics");
  EXPECT_EQ(e.etag, "\"etag-7\"");
  EXPECT_TRUE(e.id.empty());
  EXPECT_TRUE(e.calendar_id.empty());
  EXPECT_EQ(e.icsuid, "040000008200E00074C5B7101A82E008");
  // The value is " 3x": the leading blank is skipped and the number ends at the first character
  // that is no digit.
  EXPECT_EQ(e.sequence_no, 3);
  EXPECT_EQ(e.tzid, "Europe/Berlin");
  EXPECT_EQ(e.start_raw, "20240301T090000");
  // This is 09:00 UTC on 1 March 2024. A conversion from Berlin time would give 3600 less, so the
  // zone is stored in tzid but not applied. The end, 10:30, is 5400 seconds later.
  EXPECT_EQ(e.start_epoch, 1709283600);
  EXPECT_EQ(e.end_raw, "20240301T103000");
  EXPECT_EQ(e.end_epoch, 1709289000);
  EXPECT_FALSE(e.all_day);
  // A fold is the line break plus one blank, and both go when the lines are joined, so the two
  // words meet without a space.
  EXPECT_EQ(e.title, "Quarterlyreview, budget; Q1");
  EXPECT_EQ(e.description, "Agenda:\n1. numbers\n2. plans ");  // not trimmed
  EXPECT_EQ(e.location, "Room 4, 2nd floor");
  EXPECT_EQ(e.status, "TENTATIVE");
  // The quotes stay part of the name, and the comma between them does not split it.
  EXPECT_EQ(e.organizer_name, "\"Boss, The\"");
  EXPECT_EQ(e.organizer_email, "boss@example.com");
  // The mailto prefix is removed in either case, and an address written without it is taken as it
  // stands. PARTSTAT is turned to upper case and is NEEDS-ACTION when missing. An attendee with an
  // empty address still counts, which makes three.
  ASSERT_EQ(e.attendees.size(), 3u);
  EXPECT_EQ(e.attendees[0].name, "Ann Lee");
  EXPECT_EQ(e.attendees[0].email, "ann@example.com");
  EXPECT_EQ(e.attendees[0].partstat, "ACCEPTED");
  EXPECT_EQ(e.attendees[1].name, "");
  EXPECT_EQ(e.attendees[1].email, "bob@example.com");
  EXPECT_EQ(e.attendees[1].partstat, "NEEDS-ACTION");
  EXPECT_EQ(e.attendees[2].name, "\"Cat\"");
  EXPECT_EQ(e.attendees[2].email, "");
  EXPECT_EQ(e.attendees[2].partstat, "DECLINED");
  EXPECT_EQ(e.rrule, "FREQ=WEEKLY;BYDAY=FR");
  // The empty piece between the two commas and the blank at the end are dropped. The line's TZID
  // is not carried into the entries, which are the bare digits.
  EXPECT_EQ(e.exdates, (std::vector<std::string>{"20240308T090000", "20240315T090000"}));
  EXPECT_EQ(e.rdates, (std::vector<std::string>{"20240320T090000"}));
  EXPECT_TRUE(e.recurrence_id.empty());
  EXPECT_TRUE(e.has_alarm);
  EXPECT_EQ(e.alarm_offset_seconds, -900);  // the first alarm's
  // The block: only the VEVENT's own lines, unfolded, each ending in CR LF.
  EXPECT_EQ(e.ics.rfind("BEGIN:VEVENT\r\n", 0), 0u);
  EXPECT_NE(e.ics.find("SUMMARY:Quarterlyreview\\, budget\\; Q1\r\n"), std::string::npos);
  EXPECT_NE(e.ics.find("TRIGGER;RELATED=START:-PT15M\r\n"), std::string::npos);
  EXPECT_EQ(e.ics.find("VCALENDAR"), std::string::npos);
  EXPECT_EQ(e.ics.find("VTIMEZONE"), std::string::npos);
  // END:VEVENT with its CR LF is 12 characters long, so this compares the very end of the block.
  EXPECT_EQ(e.ics.substr(e.ics.size() - 12), "END:VEVENT\r\n");
}

TEST(IcsParseEvents, MasterAndOverrideInTextOrder) {
  const std::string text =
      "BEGIN:VCALENDAR\n"
      "BEGIN:VEVENT\nUID:s1\nDTSTART:20240304T100000Z\nDTEND:20240304T110000Z\nRRULE:FREQ=DAILY;COUNT=5\n"
      "SUMMARY:Standup\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:s1\nRECURRENCE-ID;TZID=Asia/Shanghai:20240306T100000\n"
      "DTSTART:20240306T120000Z\nDTEND:20240306T130000Z\nSUMMARY:Standup (moved)\nEND:VEVENT\n"
      "END:VCALENDAR\n";
  auto events = ics_parse_events(text, "/h", "e");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].recurrence_id.empty());
  EXPECT_EQ(events[0].title, "Standup");
  EXPECT_EQ(events[1].recurrence_id, "20240306T100000");
  // 10:00 on 6 March 2024 read as UTC, although the line names Asia/Shanghai: 1709683200 for
  // midnight plus 36000.
  EXPECT_EQ(events[1].recurrence_epoch, 1709719200);
  EXPECT_EQ(events[1].tzid, "Asia/Shanghai");  // from RECURRENCE-ID, DTSTART has none
  EXPECT_EQ(events[1].title, "Standup (moved)");
  for (const CalEvent& e : events) {
    EXPECT_EQ(e.icsuid, "s1");
    EXPECT_EQ(e.href, "/h");
    EXPECT_EQ(e.etag, "e");
  }
}

TEST(IcsParseEvents, DroppedEvents) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no uid", "BEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VEVENT\r\n"},
      {"blank uid", "BEGIN:VEVENT\r\nUID:  \r\nEND:VEVENT\r\n"},
      {"alarm uid only", "BEGIN:VEVENT\r\nBEGIN:VALARM\r\nUID:a\r\nEND:VALARM\r\nEND:VEVENT\r\n"},
      {"unterminated", "BEGIN:VEVENT\r\nUID:x\r\n"},
      {"end without begin", "UID:x\r\nEND:VEVENT\r\n"},
  };
  for (const Case& c : cases) EXPECT_TRUE(ics_parse_events(c.text, "", "").empty()) << c.name;

  // A second BEGIN:VEVENT before the end drops the first, keeps the second.
  auto events = ics_parse_events(
      "BEGIN:VEVENT\r\nUID:first\r\nBEGIN:VEVENT\r\nUID:second\r\nEND:VEVENT\r\n", "", "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].icsuid, "second");
  // The kept text starts afresh at the second BEGIN as well, so no line of the first event is left
  // in it.
  EXPECT_EQ(events[0].ics, "BEGIN:VEVENT\r\nUID:second\r\nEND:VEVENT\r\n");
}

TEST(IcsParseEvents, TimesAndEnds) {
  struct Case {
    const char* body;
    // A bare date is all-day with or without VALUE=DATE. An unreadable DTSTART gives an all-day
    // event at 0, while a missing one gives a timed event at 0.
    bool all_day;
    // With neither DTEND nor DURATION, an all-day event lasts 86400 seconds, from 1709251200 to
    // 1709337600, and a timed one ends where it starts. A DURATION is added to the start: PT1H30M
    // gives 1709283600 + 5400 = 1709289000.
    int64_t start, end;
    const char* tzid;
    // Holds the text of a DTEND, so it is empty when the end was worked out from a DURATION or
    // from the default length.
    const char* end_raw;
  } cases[] = {
      {"DTSTART;VALUE=DATE:20240301\r\n", true, 1709251200, 1709337600, "", ""},
      {"DTSTART;TZID=Europe/Berlin:20240301T090000\r\n", false, 1709283600, 1709283600, "Europe/Berlin", ""},
      {"DTSTART:20240301T090000Z\r\n", false, 1709283600, 1709283600, "", ""},
      {"DTSTART:20240301T090000\r\nDURATION:PT1H30M\r\n", false, 1709283600, 1709289000, "", ""},
      {"DTSTART:20240301\r\nDURATION:P2D\r\n", true, 1709251200, 1709424000, "", ""},
      // DTEND wins over DURATION; end_raw depends on which comes last.
      {"DTSTART:20240301T090000\r\nDURATION:PT1H\r\nDTEND:20240301T120000\r\n", false, 1709283600,
       1709294400, "", "20240301T120000"},
      {"DTSTART:20240301T090000\r\nDTEND:20240301T120000\r\nDURATION:PT1H\r\n", false, 1709283600,
       1709294400, "", ""},
      // The last non-empty DURATION counts.
      {"DTSTART:20240301T090000\r\nDURATION:PT1H\r\nDURATION: \r\n", false, 1709283600, 1709287200, "", ""},
      {"DTSTART:garbage\r\n", true, 0, 86400, "", ""},
      {"", false, 0, 0, "", ""},  // no DTSTART: a timed event at 0
  };
  for (const Case& c : cases) {
    CalEvent e = only_event(c.body);
    EXPECT_EQ(e.all_day, c.all_day) << c.body;
    EXPECT_EQ(e.start_epoch, c.start) << c.body;
    EXPECT_EQ(e.end_epoch, c.end) << c.body;
    EXPECT_EQ(e.tzid, c.tzid) << c.body;
    EXPECT_EQ(e.end_raw, c.end_raw) << c.body;
  }
}

TEST(IcsParseEvents, StatusSequenceAndAlarm) {
  struct Case {
    const char* body;
    const char* status;
    // Numbers beyond 32 bits are held at the nearest limit instead of wrapping round, and text
    // without a number gives 0.
    int32_t sequence;
    bool has_alarm;
    // Zero does not mean that there is no alarm: a trigger of PT0S and one at an absolute time
    // both give 0 with has_alarm set. For -P1DT2H the offset is -(86400 + 7200) = -93600.
    int64_t offset;
  } cases[] = {
      {"STATUS:\r\n", "CONFIRMED", 0, false, 0},
      {"STATUS: cancelled \r\nSEQUENCE:-2\r\n", "CANCELLED", -2, false, 0},
      {"SEQUENCE:99999999999999\r\n", "CONFIRMED", std::numeric_limits<int32_t>::max(), false, 0},
      {"SEQUENCE:-99999999999999\r\n", "CONFIRMED", std::numeric_limits<int32_t>::min(), false, 0},
      {"SEQUENCE:abc\r\n", "CONFIRMED", 0, false, 0},
      {"BEGIN:VALARM\r\nTRIGGER;RELATED=END:PT0S\r\nEND:VALARM\r\n", "CONFIRMED", 0, true, 0},
      {"BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:20240301T080000Z\r\nEND:VALARM\r\n", "CONFIRMED", 0, true, 0},
      {"BEGIN:VALARM\r\nTRIGGER:-P1DT2H\r\nEND:VALARM\r\n", "CONFIRMED", 0, true, -93600},
      // An unknown nested component also counts as nesting; its STATUS is not the event's.
      {"BEGIN:X-THING\r\nSTATUS:CANCELLED\r\nEND:X-THING\r\nSTATUS:tentative\r\n", "TENTATIVE", 0, false, 0},
  };
  for (const Case& c : cases) {
    CalEvent e = only_event(c.body);
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(e.sequence_no, c.sequence) << c.body;
    EXPECT_EQ(e.has_alarm, c.has_alarm) << c.body;
    EXPECT_EQ(e.alarm_offset_seconds, c.offset) << c.body;
  }
}

TEST(IcsParseEvents, AlarmLinesNeverSetEventFields) {
  CalEvent e = only_event(
      "DESCRIPTION:event text\r\n"
      "BEGIN:VALARM\r\nUID:alarm\r\nDESCRIPTION:alarm text\r\nSUMMARY:alarm\r\n"
      "TRIGGER:-PT15M\r\nEND:VALARM\r\n");
  // The alarm's UID and DESCRIPTION come after the event's own, so a parser that let the last line
  // win without regard to nesting would return the alarm's values here.
  EXPECT_EQ(e.icsuid, "u1");
  EXPECT_EQ(e.description, "event text");
  EXPECT_EQ(e.title, "");
  EXPECT_EQ(e.alarm_offset_seconds, -900);
}

TEST(IcsParseEvents, FoldingAndLineEnds) {
  // LF-only text, a tab continuation, a lone CR inside a line, an empty line
  // between properties, and a multi-byte character cut by the fold.
  const std::string text =
      "BEGIN:VEVENT\nUID:u\nSUMMARY:Long \xE4\xB8\n \xAD\xE6\x96\x87\n\ttail\n\nLOCATION:a\rb\r\n"
      "END:VEVENT\n";
  auto events = ics_parse_events(text, "", "");
  ASSERT_EQ(events.size(), 1u);
  // The fold cuts a three-byte character after its second byte. Lines are joined as bytes, so the
  // character is whole again, and a tab marks a continuation just as a blank does.
  EXPECT_EQ(events[0].title, "Long \xE4\xB8\xAD\xE6\x96\x87tail");
  // Only a CR at the end of a line belongs to the line break; one inside the value is kept.
  EXPECT_EQ(events[0].location, "a\rb");
}

TEST(IcsParseEvents, ParametersTakenAsWritten) {
  // Lower-case names, a parameter repeated, a piece without "=".
  CalEvent e = only_event(
      "dtstart;tzid=America/New_York;TZID=Asia/Tokyo;VALUE:20240301T090000\r\n"
      "organizer;cn=Plain Name:Mailto:org@example.com\r\n");
  // Parameter names match in any case, so tzid and TZID are the same one and the later value wins.
  // The VALUE piece without "=" does no harm.
  EXPECT_EQ(e.tzid, "Asia/Tokyo");
  EXPECT_EQ(e.organizer_name, "Plain Name");
  EXPECT_EQ(e.organizer_email, "org@example.com");
}

TEST(IcsParseEvents, QuotedParameterValuesStayWhole) {
  CalEvent e = only_event(
      "DTSTART;TZID=\"(UTC+01:00) Amsterdam, Berlin\":20240301T090000\r\n"
      "ATTENDEE;CN=\"Lee; Ann: PM\";PARTSTAT=TENTATIVE:mailto:ann@example.com\r\n"
      "ATTENDEE;CN=\"never closed:mailto:bob@example.com\r\n");
  EXPECT_EQ(e.tzid, "\"(UTC+01:00) Amsterdam, Berlin\"");
  // The colon and comma inside the quoted zone name must not end the parameters. Splitting at the
  // first colon would leave part of the zone name in the value.
  EXPECT_EQ(e.start_raw, "20240301T090000");
  EXPECT_EQ(e.start_epoch, 1709283600);
  ASSERT_EQ(e.attendees.size(), 2u);
  EXPECT_EQ(e.attendees[0].name, "\"Lee; Ann: PM\"");
  EXPECT_EQ(e.attendees[0].partstat, "TENTATIVE");
  EXPECT_EQ(e.attendees[0].email, "ann@example.com");
  // A quote that is never closed does not swallow the rest of the line: the value still starts at
  // the first colon, and the name keeps its single quote.
  EXPECT_EQ(e.attendees[1].name, "\"never closed");
  EXPECT_EQ(e.attendees[1].email, "bob@example.com");
}

TEST(IcsParseEvents, EveryPrefixAndGarbageIsSafe) {
  const std::string text = resource(
      "DTSTART;TZID=\"Europe/Berlin\":20240301T090000\r\nSUMMARY:Long\r\n  folded\\\r\n"
      "ATTENDEE;CN=\"A;B\":mailto:a@b\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n");
  // The offset just past the event's closing line, 12 being the length of END:VEVENT with CR LF.
  const size_t end = text.find("END:VEVENT\r\n") + 12;
  for (size_t n = 0; n <= text.size(); ++n) {
    auto events = ics_parse_events(text.substr(0, n), "", "");
    // A shorter prefix leaves the event open and gives nothing. From end - 2 on, the closing line
    // is complete, also when the text stops between CR and LF.
    EXPECT_EQ(events.size(), n >= end - 2 ? 1u : 0u) << n;  // the last CR LF is optional
  }
  std::string noise;
  // The bytes come from a formula, so each run sees the same noise, NUL and bytes above 127
  // included. The calls below check no result: the test is that they return.
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919 + i / 13) & 0xFF);
  for (const std::string& t : {noise, "BEGIN:VEVENT\nUID:x\n" + noise + "\nEND:VEVENT\n", std::string(":;=\"\\\n \t")}) {
    ics_parse_events(t, "", "");
  }
}

TEST(IcalUnescape, Escapes) {
  struct Case {
    // The text is read left to right and each pair is used up. Two backslashes followed by n give
    // one backslash and the letter n, not a line break. Unknown escapes and a backslash at the end
    // stay as written.
    std::string in, out;
  } cases[] = {
      {"a\\,b\\;c\\\\d\\ne", "a,b;c\\d\ne"},
      {"x\\Ny", "x\ny"},
      {"keep \\t and \\:", "keep \\t and \\:"},
      {"trailing\\", "trailing\\"},
      {"\\\\n", "\\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ical_unescape(c.in), c.out) << c.in;
}

TEST(IcalDtToEpoch, Forms) {
  struct Case {
    const char* in;
    // Without eight leading digits the result is 0, the same number 1 January 1970 gives, so 0
    // alone does not tell a failure. A broken time part falls back to midnight of the date. Month
    // 13 and day 32 roll over: 20241301 is 1 January 2025 and 20240132 is 1 February 2024. Dates
    // before 1970 are negative.
    int64_t out;
  } cases[] = {
      {"2024030", 0},
      {"", 0},
      {"2024O301", 0},
      {"20240301", 1709251200},
      {"20240301T090000", 1709283600},
      {"20240301T090000Z", 1709283600},
      {"20240301T0900", 1709251200},
      {"20240301T09a000", 1709251200},
      {"20240301X090000", 1709251200},
      {"20241301", 1735689600},
      {"20240132", 1706745600},
      {"19691231T235959", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ical_dt_to_epoch(c.in), c.out) << c.in;
  // Extremes of the digit forms roll over without trouble.
  EXPECT_LT(ical_dt_to_epoch("00000000"), ical_dt_to_epoch("00010101"));
  EXPECT_GT(ical_dt_to_epoch("99999999T999999"), ical_dt_to_epoch("99991231T235959"));
}

TEST(ParseDurationSeconds, Forms) {
  struct Case {
    const char* in;
    // M means 30 days before the T (2592000) and minutes after it (PT15M is 900). Years count as
    // 0, a text without P gives 0, and digits without a unit are ignored, so PT1H30 is 3600.
    // Oversized values stop at the largest int64_t, and a negative one at minus that value, one
    // above the type's minimum.
    int64_t out;
  } cases[] = {
      {"PT15M", 900},       {"-PT15M", -900},   {"+P1D", 86400}, {"P1W", 604800},
      {"P1DT2H", 93600},    {"P1M", 2592000},   {"P1Y", 0},      {"pt5m", 300},
      {"15M", 0},           {"P", 0},           {"", 0},         {"-", 0},
      {"PT1H30", 3600},     {"PT90S", 90},      {"P1DT", 86400},
      {"P99999999999999999999999W", std::numeric_limits<int64_t>::max()},
      {"-P9223372036854775807D", -std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration_seconds(c.in), c.out) << c.in;
}

TEST(Split, KeepsEmptyPieces) {
  // There is one piece more than there are separators, so an empty text gives one empty piece and
  // not an empty list.
  EXPECT_EQ(split("", ','), std::vector<std::string>{""});
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split(",", ','), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(split("abc", ','), std::vector<std::string>{"abc"});
}

TEST(IcsParseEvents, HugeDurationDoesNotOverflow) {
  CalEvent e = only_event("DTSTART:99991231T235959\r\nDURATION:P9999999999999999999W\r\n");
  // The number of weeks alone is too large for 64 bits, and adding the capped duration to a start
  // in the year 9999 would overflow again. The sum has to stop at the maximum too, since signed
  // overflow is undefined behaviour.
  EXPECT_EQ(e.end_epoch, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace orvane
