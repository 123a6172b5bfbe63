/*
 * Exercises the iCalendar writer from single time strings up to whole resources, using hand-built
 * events and events parsed from server text. The building tests turn a CalEvent into text, split
 * it into lines and look for exact lines; many then pass the text through ics_parse_events to show
 * that writer and reader agree. The merge tests start from an event that carries its source text,
 * change a few fields, and check that the lines behind the other fields survive. Throughout, the
 * epoch fields hold the event's own wall-clock time counted as if it were UTC, so a zone name
 * changes the form of a time and not its digits.
 */
#include "dav/ical_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "dav/ical_reader.h"
#include "store/base/text.h"

namespace orvane {
namespace {

using testing::Contains;
using testing::Not;

// The logical lines of a written text (physical lines, no unfolding).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The loop ends when start reaches the end of the text, so a final CRLF adds no empty entry:
  // "A\r\nB\r\n" gives {"A", "B"}. Tests that look at lines.back() depend on this. Text after the
  // last CRLF still counts as a line.
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// An event from 2024-03-01 09:00 to 10:00 with neither a zone nor raw texts, so the writer has to
// derive its times from the epochs and gives them the UTC form. Tests change just the fields they
// are about.
CalEvent timed_event() {
  CalEvent e;
  e.icsuid = "uid-1";
  e.start_epoch = 1709283600;
  e.end_epoch = 1709287200;
  return e;
}

TEST(EpochForms, Formats) {
  EXPECT_EQ(epoch_to_ical_utc(1709283600), "20240301T090000Z");
  EXPECT_EQ(epoch_to_ical_local(1709283600), "20240301T090000");
  EXPECT_EQ(epoch_to_ical_date(1709283600), "20240301");
  EXPECT_EQ(epoch_to_iso(1709283600), "2024-03-01T09:00:00Z");
  EXPECT_EQ(epoch_to_iso(0), "1970-01-01T00:00:00Z");
  // One second before the epoch belongs to the previous day, so the day must be found by rounding
  // down. Division that truncates toward zero would give 19700101.
  EXPECT_EQ(epoch_to_ical_date(-1), "19691231");
  // Instants no calendar can show still give some text, never a crash.
  EXPECT_FALSE(epoch_to_iso(std::numeric_limits<int64_t>::max()).empty());
  EXPECT_FALSE(epoch_to_ical_utc(std::numeric_limits<int64_t>::min()).empty());
}

// The event chooses the form and the epoch argument supplies the digits. All-day wins over
// everything and gives a bare date; a tzid gives local time without Z, even when start_raw ends in
// Z. With no tzid, start_raw serves only as a pattern: a full date-time without Z means floating
// time, and anything empty or malformed falls back to UTC.
TEST(IcalRawFor, EventsOwnForm) {
  struct Case {
    bool all_day;
    const char* tzid;
    const char* start_raw;
    const char* out;
  } cases[] = {
      {true, "Europe/Berlin", "20240301", "20240301"},
      {false, "Europe/Berlin", "20240301T090000Z", "20240301T090000"},
      {false, "", "20240301T090000", "20240301T090000"},
      {false, "", "20240301T090000Z", "20240301T090000Z"},
      {false, "", "", "20240301T090000Z"},
      {false, "", "2024-03-01T09:00", "20240301T090000Z"},  // no T at index 8
      {false, "", "20240301T0900", "20240301T090000Z"},     // too short
  };
  for (const Case& c : cases) {
    CalEvent e;
    e.all_day = c.all_day;
    e.tzid = c.tzid;
    e.start_raw = c.start_raw;
    EXPECT_EQ(ical_raw_for(e, 1709283600), c.out) << c.start_raw << " " << c.tzid;
  }
}

// Fixes the order of the lines as well as their text. Line breaks, commas and semicolons in text
// values come out escaped, while the commas between EXDATE values and the semicolons of the RRULE
// stay as they are, because there they are syntax.
TEST(IcsBuildVevent, LineOrderOfAFullEvent) {
  CalEvent e = timed_event();
  e.tzid = "Europe/Berlin";
  e.sequence_no = 3;
  e.recurrence_id = "20240301T090000";
  e.title = "Plan";
  e.description = "two\nlines, here";
  e.location = "Room; 4";
  e.status = "tentative";
  e.organizer_name = "Boss";
  e.organizer_email = "boss@example.com";
  // The second attendee is wholly empty: it still gets a line, with no CN and no mailto:, and its
  // empty partstat is written as NEEDS-ACTION.
  e.attendees = {{"Ann Lee", "ann@example.com", "accepted"}, {"", "", ""}};
  e.rrule = "FREQ=WEEKLY;BYDAY=FR";
  e.exdates = {"20240308T090000", "20240315T090000"};
  e.rdates = {"20240320T090000"};
  e.has_alarm = true;
  e.alarm_offset_seconds = -900;
  auto lines = lines_of(ics_build_vevent(e));
  // ASSERT rather than EXPECT, because the next lines index lines[2] and must not run on a shorter
  // vector.
  ASSERT_GE(lines.size(), 3u);
  // The DTSTAMP value is not known in advance, so only its shape is checked: 8 bytes of "DTSTAMP:"
  // plus 16 for a stamp such as 20240301T090000Z make 24. The line is then removed so that the
  // rest can be compared exactly.
  EXPECT_EQ(lines[2].substr(0, 8), "DTSTAMP:");
  EXPECT_EQ(lines[2].size(), 24u);
  lines.erase(lines.begin() + 2);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "BEGIN:VEVENT",
                       "UID:uid-1",
                       "SEQUENCE:3",
                       "DTSTART;TZID=Europe/Berlin:20240301T090000",
                       "RECURRENCE-ID;TZID=Europe/Berlin:20240301T090000",
                       "DTEND;TZID=Europe/Berlin:20240301T100000",
                       "SUMMARY:Plan",
                       "DESCRIPTION:two\\nlines\\, here",
                       "LOCATION:Room\\; 4",
                       "STATUS:TENTATIVE",
                       "ORGANIZER;CN=Boss:mailto:boss@example.com",
                       "ATTENDEE;CN=Ann Lee;PARTSTAT=ACCEPTED:mailto:ann@example.com",
                       "ATTENDEE;PARTSTAT=NEEDS-ACTION:",
                       "RRULE:FREQ=WEEKLY;BYDAY=FR",
                       "EXDATE;TZID=Europe/Berlin:20240308T090000,20240315T090000",
                       "RDATE;TZID=Europe/Berlin:20240320T090000",
                       "BEGIN:VALARM",
                       "ACTION:DISPLAY",
                       "TRIGGER:-PT15M",
                       "END:VALARM",
                       "END:VEVENT",
                   }));
}

// DTSTART and DTEND must share one form, and DTEND takes its form from the event even when end_raw
// is empty. The floating case shows it: start_raw has no Z, so the end computed from end_epoch is
// written as 20240301T100000, also without Z.
TEST(IcsBuildVevent, StartAndEndLines) {
  struct Case {
    const char* name;
    CalEvent e;
    std::vector<std::string> present, absent;
  };
  CalEvent all_day = timed_event();
  all_day.all_day = true;
  all_day.start_raw = "20240301";
  // Midnight on 1 March to midnight on 2 March. An all-day end is exclusive, so this one-day event
  // ends on 20240302.
  all_day.start_epoch = 1709251200;
  all_day.end_epoch = 1709337600;
  all_day.end_raw = "20240305";  // not used for all-day ends
  CalEvent all_day_tz = all_day;
  all_day_tz.tzid = "Asia/Tokyo";
  CalEvent berlin = timed_event();
  berlin.tzid = "Europe/Berlin";
  CalEvent floating = timed_event();
  floating.start_raw = "20240301T090000";
  CalEvent utc = timed_event();
  utc.start_raw = "20240301T090000Z";
  CalEvent stale = timed_event();
  stale.start_raw = "20230101T080000Z";  // raw text wins over the epoch
  // With the end equal to the start and no end_raw, no DTEND is written. When end_raw is present,
  // as in the copy below, the line is written although the span is still zero.
  CalEvent instant = timed_event();
  instant.end_epoch = instant.start_epoch;
  CalEvent instant_raw = instant;
  instant_raw.end_raw = "20240301T090000Z";
  Case cases[] = {
      // Dates say so, and have no zone.
      {"all day", all_day, {"DTSTART;VALUE=DATE:20240301", "DTEND;VALUE=DATE:20240302"}, {}},
      {"all day tz", all_day_tz, {"DTSTART;VALUE=DATE:20240301", "DTEND;VALUE=DATE:20240302"}, {}},
      {"no raw", timed_event(), {"DTSTART:20240301T090000Z", "DTEND:20240301T100000Z"}, {}},
      {"tzid", berlin, {"DTSTART;TZID=Europe/Berlin:20240301T090000", "DTEND;TZID=Europe/Berlin:20240301T100000"}, {}},
      {"floating", floating, {"DTSTART:20240301T090000", "DTEND:20240301T100000"}, {}},
      {"utc raw", utc, {"DTSTART:20240301T090000Z", "DTEND:20240301T100000Z"}, {}},
      {"stale raw", stale, {"DTSTART:20230101T080000Z"}, {}},
      {"instant", instant, {"DTSTART:20240301T090000Z"}, {"DTEND:20240301T090000Z"}},
      {"instant raw", instant_raw, {"DTEND:20240301T090000Z"}, {}},
  };
  for (const Case& c : cases) {
    auto lines = lines_of(ics_build_vevent(c.e));
    for (const std::string& l : c.present) EXPECT_THAT(lines, Contains(l)) << c.name;
    for (const std::string& l : c.absent) EXPECT_THAT(lines, Not(Contains(l))) << c.name;
    // A sequence number of zero is left out in every one of these cases, not written as
    // SEQUENCE:0.
    EXPECT_THAT(lines, Not(Contains("SEQUENCE:0"))) << c.name;
  }
}

// Empty fields give no line at all, with STATUS as the exception: an empty status is written as
// CONFIRMED.
TEST(IcsBuildVevent, OptionalLines) {
  CalEvent e = timed_event();
  e.status.clear();
  auto lines = lines_of(ics_build_vevent(e));
  EXPECT_THAT(lines, Contains("STATUS:CONFIRMED"));
  for (const char* prefix : {"SEQUENCE", "SUMMARY", "DESCRIPTION", "LOCATION", "ORGANIZER", "ATTENDEE", "RRULE",
                             "EXDATE", "RDATE", "RECURRENCE-ID", "BEGIN:VALARM"}) {
    // rfind with position 0 can match only at the start of the line, which makes it a test for a
    // prefix. Property names are checked this way because parameters may follow them.
    for (const std::string& l : lines) EXPECT_NE(l.rfind(prefix, 0), 0u) << l;
  }
  // An organizer needs just one of its two parts. A name alone gives a CN and an empty value,
  // without a dangling mailto:, and an address alone gives no CN parameter.
  e.organizer_name = "Name Only";
  EXPECT_THAT(lines_of(ics_build_vevent(e)), Contains("ORGANIZER;CN=Name Only:"));
  e.organizer_name.clear();
  e.organizer_email = "a@b.c";
  EXPECT_THAT(lines_of(ics_build_vevent(e)), Contains("ORGANIZER:mailto:a@b.c"));
}

// The trigger uses the largest unit that divides the offset evenly: -86400 is one day, while 90000
// is 25 hours because it is not a whole number of days. Anything else is cut to whole minutes
// toward zero, so -90 becomes -PT1M, and 30 becomes PT0M without a sign. Zero is written in
// minutes too. The smallest int64_t has no positive counterpart in its own type, so its magnitude
// cannot be found by plain negation.
TEST(IcsBuildVevent, AlarmTriggers) {
  struct Case {
    int64_t offset;
    const char* trigger;
  } cases[] = {
      {-900, "TRIGGER:-PT15M"},   {-86400, "TRIGGER:-P1D"}, {-7200, "TRIGGER:-PT2H"},
      {90000, "TRIGGER:PT25H"},   {0, "TRIGGER:PT0M"},      {-90, "TRIGGER:-PT1M"},
      {30, "TRIGGER:PT0M"},       {172800, "TRIGGER:P2D"},
      {std::numeric_limits<int64_t>::min(), "TRIGGER:-PT153722867280912930M"},
  };
  for (const Case& c : cases) {
    CalEvent e = timed_event();
    e.has_alarm = true;
    e.alarm_offset_seconds = c.offset;
    EXPECT_THAT(lines_of(ics_build_vevent(e)), Contains(c.trigger)) << c.offset;
  }
}

// The limit counts bytes of a physical line without its CRLF, and on a continuation line the
// leading space counts too. One byte more than fits is enough to produce a second line, " a".
TEST(IcsBuildVevent, FoldsAt73Bytes) {
  CalEvent e = timed_event();
  e.title = std::string(65, 'a');  // "SUMMARY:" + 65 = 73 bytes
  EXPECT_THAT(lines_of(ics_build_vevent(e)), Contains("SUMMARY:" + std::string(65, 'a')));
  e.title = std::string(66, 'a');  // 74 bytes
  auto lines = lines_of(ics_build_vevent(e));
  EXPECT_THAT(lines, Contains("SUMMARY:" + std::string(65, 'a')));
  EXPECT_THAT(lines, Contains(" a"));
  e.title = std::string(300, 'b');
  for (const std::string& l : lines_of(ics_build_vevent(e))) EXPECT_LE(l.size(), 73u);
}

TEST(IcsBuildVevent, FoldingKeepsUtf8SequencesWhole) {
  // Three-byte characters after the 8-byte "SUMMARY:" put a cut at byte 73
  // in the middle of one; four-byte ones and invalid bytes are handled too.
  const std::string han = "\xE4\xB8\xAD";
  const std::string emoji = "\xF0\x9F\x98\x80";
  // With the 3-byte characters, 65 bytes remain after "SUMMARY:", which is 21 whole characters and
  // 2 bytes of the next, so the cut has to move back to byte 71. With the "x" in front, 16 of the
  // 4-byte characters end exactly at byte 73. The last two titles contain no complete character,
  // so a cut that keeps moving back in search of a boundary would never find one.
  std::string titles[] = {
      [&] { std::string s; for (int i = 0; i < 60; ++i) s += han; return s; }(),
      [&] { std::string s = "x"; for (int i = 0; i < 40; ++i) s += emoji; return s; }(),
      std::string(200, '\x80'),
      std::string(200, '\xE4'),
  };
  for (const std::string& title : titles) {
    CalEvent e = timed_event();
    e.title = title;
    std::string text = ics_build_vevent(e);
    for (const std::string& l : lines_of(text)) {
      EXPECT_LE(l.size(), 73u);
      // The two titles of invalid bytes have no character boundaries to check; for them only the
      // line length and the round trip count.
      if (title[0] != '\x80' && title[0] != '\xE4' && !l.empty()) {
        // Each physical line starts and ends on a character boundary.
        EXPECT_NE(static_cast<unsigned char>(l[l[0] == ' ' ? 1 : 0]) & 0xC0, 0x80) << l;
      }
    }
    // Unfolding must give back the title byte for byte, invalid bytes included, so folding may
    // neither drop nor replace anything.
    auto back = ics_parse_events(text, "", "");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].title, title);
  }
}

// Line breaks are handled according to where the value goes. In a text value such as DESCRIPTION,
// CRLF, a lone CR and a lone LF each become the two characters \n; in the UID and in a CN
// parameter they are removed, which joins the text on either side.
TEST(IcsBuildVevent, LineBreaksInValuesNeverStartNewProperties) {
  CalEvent e = timed_event();
  e.description = "first\r\nsecond\rthird";
  e.icsuid = "uid\r\nRRULE:FREQ=DAILY";
  e.organizer_name = "Evil\nATTENDEE:x";
  e.organizer_email = "boss@example.com";
  // A CN is quoted when it contains a comma or a colon, since either would otherwise end the value
  // early. Double quotes inside a name are dropped first, so a name that already has its quotes is
  // not quoted twice, and Bob "B" Lee ends up with none.
  e.attendees = {{"Lee, Ann", "ann@example.com", "accepted"}, {"Dr: Who", "who@example.com", ""},
                 {"\"Quoted, Already\"", "q@example.com", ""}, {"Bob \"B\" Lee", "b@example.com", ""},
                 {"\"half, quoted", "h@example.com", ""}};
  std::string text = ics_build_vevent(e);
  auto lines = lines_of(text);
  EXPECT_THAT(lines, Contains("DESCRIPTION:first\\nsecond\\nthird"));
  EXPECT_THAT(lines, Contains("UID:uidRRULE:FREQ=DAILY"));
  EXPECT_THAT(lines, Contains("ORGANIZER;CN=\"EvilATTENDEE:x\":mailto:boss@example.com"));
  EXPECT_THAT(lines, Contains("ATTENDEE;CN=\"Lee, Ann\";PARTSTAT=ACCEPTED:mailto:ann@example.com"));
  EXPECT_THAT(lines, Contains("ATTENDEE;CN=\"Dr: Who\";PARTSTAT=NEEDS-ACTION:mailto:who@example.com"));
  EXPECT_THAT(lines, Contains("ATTENDEE;CN=\"Quoted, Already\";PARTSTAT=NEEDS-ACTION:mailto:q@example.com"));
  EXPECT_THAT(lines, Contains("ATTENDEE;CN=Bob B Lee;PARTSTAT=NEEDS-ACTION:mailto:b@example.com"));
  EXPECT_THAT(lines, Contains("ATTENDEE;CN=\"half, quoted\";PARTSTAT=NEEDS-ACTION:mailto:h@example.com"));
  // No bare carriage return or line feed anywhere.
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR as the very last byte would also fail here: for a std::string, text[text.size()] is the
    // null character, which is not a line feed.
    if (text[i] == '\r') {
      EXPECT_EQ(text[i + 1], '\n');
    }
    if (text[i] == '\n') {
      EXPECT_EQ(text[i - 1], '\r');
    }
  }
  // The reader is the real proof: the RRULE text hidden in the UID must not turn into a rule, and
  // the colon in "Dr: Who" must not cut the address short.
  auto back = ics_parse_events(text, "", "");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].rrule.empty());
  ASSERT_EQ(back[0].attendees.size(), 5u);
  // The reader leaves the quotes in the name. A name that has been read and is written again
  // therefore arrives already quoted, which is why the writer must accept that form.
  EXPECT_EQ(back[0].attendees[1].name, "\"Dr: Who\"");
  EXPECT_EQ(back[0].attendees[1].email, "who@example.com");
  EXPECT_EQ(back[0].organizer_email, "boss@example.com");
}

TEST(IcsBuildResource, MastersFirstThenOverrides) {
  CalEvent master = timed_event();
  master.rrule = "FREQ=DAILY";
  master.title = "master";
  CalEvent override = timed_event();
  override.recurrence_id = "20240302T090000Z";
  override.title = "override";
  // The override is passed first on purpose, so the order in the output has to come from the
  // writer and not from the list.
  std::string text = ics_build_resource({override, master});
  EXPECT_EQ(text.rfind(
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvane//Calendar Engine//EN\r\nCALSCALE:GREGORIAN\r\n"
                "BEGIN:VEVENT\r\n",
                0),
            0u);
  EXPECT_LT(text.find("SUMMARY:master"), text.find("SUMMARY:override"));
  // The closing 27 bytes are "END:VEVENT\r\n" (12) and "END:VCALENDAR\r\n" (15).
  EXPECT_EQ(text.substr(text.size() - 27), "END:VEVENT\r\nEND:VCALENDAR\r\n");
  // Both events use UTC times, which name no zone, so there is nothing to define.
  EXPECT_EQ(text.find("VTIMEZONE"), std::string::npos);
  EXPECT_EQ(ics_build_resource({}),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvane//Calendar Engine//EN\r\nCALSCALE:GREGORIAN\r\n"
            "END:VCALENDAR\r\n");
}

// A zone is defined when a written time refers to it by a name the writer has a definition for. Of
// the five events, two share Asia/Shanghai and one uses Europe/Berlin, so two definitions are
// expected.
TEST(IcsBuildResource, EveryZoneATimeNamesIsDefinedOnce) {
  CalEvent shanghai = timed_event();
  shanghai.tzid = "Asia/Shanghai";
  shanghai.rrule = "FREQ=DAILY";
  CalEvent override = shanghai;
  override.rrule.clear();
  override.recurrence_id = "20240302T090000";
  CalEvent berlin = timed_event();
  berlin.tzid = "Europe/Berlin";
  CalEvent day = timed_event();  // dates name no zone
  day.all_day = true;
  day.tzid = "Asia/Tokyo";
  CalEvent made_up = timed_event();  // defined, if at all, by whoever made it up
  made_up.tzid = "(UTC+01:00) Amsterdam";
  auto count = [](const std::string& text, const std::string& piece) {
    size_t n = 0;
    // The search resumes one byte further on, not after the whole match. The pieces begin and end
    // with CRLF, so two identical lines in a row share the CRLF between them, and skipping the
    // whole match would miss the second.
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  std::string fresh = ics_build_resource({shanghai, override, berlin, day, made_up});
  EXPECT_EQ(count(fresh, "BEGIN:VTIMEZONE"), 2u) << fresh;
  EXPECT_EQ(count(fresh, "\r\nTZID:Asia/Shanghai\r\n"), 1u) << fresh;
  EXPECT_EQ(count(fresh, "\r\nTZID:Europe/Berlin\r\n"), 1u) << fresh;
  // Definitions must stand ahead of the events that refer to them.
  EXPECT_LT(fresh.find("END:VTIMEZONE"), fresh.find("BEGIN:VEVENT"));

  // A zone the server's copy defines keeps that definition alone.
  const std::string original =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\n"
      "DTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "END:VCALENDAR\r\n";
  // The original defines Europe/Berlin with a STANDARD part only, so a +0200 in any TZOFFSETTO
  // would show that a second, generated definition had been added or used instead. Asia/Shanghai
  // is absent from the original and still has to be added, which gives two definitions again.
  std::string edited = ics_build_resource({berlin, shanghai}, original);
  EXPECT_EQ(count(edited, "BEGIN:VTIMEZONE"), 2u) << edited;
  EXPECT_EQ(count(edited, "\r\nTZID:Europe/Berlin\r\n"), 1u) << edited;
  EXPECT_EQ(count(edited, "TZOFFSETTO:+0200"), 0u) << edited;  // not the database's
}

// A server's resource with what the records do not map: calendar-level
// lines, a time-zone definition, X- properties, CATEGORIES, CLASS, TRANSP,
// ATTACH, an attendee's extra parameters and an alarm's details.
const char kRichResource[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nX-WR-CALNAME:Team\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:rich-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20260302T100000\r\n"
    "DURATION:PT1H\r\nSUMMARY:Planning\r\nX-CLIENT-COLOR:teal\r\nCATEGORIES:WORK,PLANNING\r\n"
    "CLASS:PRIVATE\r\nTRANSP:TRANSPARENT\r\nATTACH:https://files.example.org/agenda.pdf\r\n"
    "ATTENDEE;ROLE=CHAIR;CN=Dana;PARTSTAT=ACCEPTED:mailto:dana@example.org\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=4\r\n"
    "BEGIN:VALARM\r\nACTION:AUDIO\r\nATTACH:ftp://example.org/ping.wav\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// The parsed event carries the text it came from, and ics_merge_vevent works from that. This is
// how properties with no field in CalEvent can survive an edit.
CalEvent rich_event() { return ics_parse_events(kRichResource, "/c/rich.ics", "\"e1\"").front(); }

TEST(IcsMerge, AnEditRewritesOnlyWhatChanged) {
  CalEvent e = rich_event();
  e.title = "Planning, moved";
  e.sequence_no = 1;
  // The merge compares the record with its stored text. SUMMARY is rewritten and SEQUENCE is added
  // because the stored event had none, while DURATION stays as it is and is not turned into a
  // DTEND, since the times did not change.
  std::string vevent = ics_merge_vevent(e);
  std::vector<std::string> lines = lines_of(vevent);
  for (const char* kept : {"DTSTART;TZID=Europe/Berlin:20260302T100000", "DURATION:PT1H", "X-CLIENT-COLOR:teal",
                           "CATEGORIES:WORK,PLANNING", "CLASS:PRIVATE", "TRANSP:TRANSPARENT",
                           "ATTACH:https://files.example.org/agenda.pdf",
                           "ATTENDEE;ROLE=CHAIR;CN=Dana;PARTSTAT=ACCEPTED:mailto:dana@example.org",
                           "RRULE:FREQ=WEEKLY;COUNT=4", "ACTION:AUDIO", "ATTACH:ftp://example.org/ping.wav",
                           "TRIGGER:-PT10M", "SEQUENCE:1", "SUMMARY:Planning\\, moved"}) {
    EXPECT_THAT(lines, Contains(kept));
  }
  // Contains compares whole lines, so the new "SUMMARY:Planning\, moved" does not count as the old
  // title.
  EXPECT_THAT(lines, Not(Contains("SUMMARY:Planning")));
  // An edit also replaces the DTSTAMP; the server's old stamp must not remain.
  EXPECT_THAT(lines, Not(Contains("DTSTAMP:20260101T000000Z")));

  // Read back, the edit is there and nothing else moved.
  CalEvent back = ics_parse_events(vevent, "", "").front();
  EXPECT_EQ(back.title, "Planning, moved");
  EXPECT_EQ(back.start_epoch, e.start_epoch);
  EXPECT_EQ(back.end_epoch, e.end_epoch);
  EXPECT_EQ(back.alarm_offset_seconds, -600);

  // The resource keeps the server's calendar lines and time zone; its old
  // VEVENT is replaced by the merged one.
  std::string resource = ics_build_resource({e}, kRichResource);
  std::vector<std::string> all = lines_of(resource);
  EXPECT_THAT(all, Contains("X-WR-CALNAME:Team"));
  EXPECT_THAT(all, Contains("TZOFFSETTO:+0100"));
  EXPECT_EQ(std::count(all.begin(), all.end(), "BEGIN:VEVENT"), 1);
  EXPECT_LT(resource.find("END:VTIMEZONE"), resource.find("BEGIN:VEVENT"));
  EXPECT_EQ(resource.substr(resource.size() - 27), "END:VEVENT\r\nEND:VCALENDAR\r\n");
}

// Each edit should touch its own group of lines and nothing else. The absent lists hold the old
// line, or the line that would appear if the property were rebuilt from the record alone.
TEST(IcsMerge, ChangedFieldsOfEachGroup) {
  struct Case {
    const char* what;
    void (*edit)(CalEvent&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"moved start drops the duration's old meaning",
       [](CalEvent& e) {
         e.start_epoch += 3600;
         e.end_epoch += 3600;
         // The raw start has to be cleared along with the move, because raw text wins over the
         // epoch and the old time would be written again. The end was stored as a DURATION, and
         // moving the times replaces that with an explicit DTEND one hour after the new start.
         e.start_raw.clear();
       },
       {"DTSTART;TZID=Europe/Berlin:20260302T110000", "DTEND;TZID=Europe/Berlin:20260302T120000"},
       {"DURATION:PT1H"}},
      {"attendee added keeps the others' parameters",
       [](CalEvent& e) { e.attendees.push_back({"Eli", "eli@example.org", "NEEDS-ACTION"}); },
       {"ATTENDEE;ROLE=CHAIR;CN=Dana;PARTSTAT=ACCEPTED:mailto:dana@example.org",
        "ATTENDEE;CN=Eli;PARTSTAT=NEEDS-ACTION:mailto:eli@example.org"},
       {"ATTENDEE;CN=Dana;PARTSTAT=ACCEPTED:mailto:dana@example.org"}},
      {"alarm offset changed keeps the alarm's other lines",
       [](CalEvent& e) { e.alarm_offset_seconds = -3600; },
       {"ACTION:AUDIO", "ATTACH:ftp://example.org/ping.wav", "TRIGGER:-PT1H"},
       {"TRIGGER:-PT10M"}},
      {"alarm switched off", [](CalEvent& e) { e.has_alarm = false; }, {"X-CLIENT-COLOR:teal"},
       {"BEGIN:VALARM", "ACTION:AUDIO", "TRIGGER:-PT10M"}},
      {"occurrence excluded, location added",
       [](CalEvent& e) {
         e.exdates.push_back("20260309T100000");
         e.location = "Room 4";
       },
       {"EXDATE;TZID=Europe/Berlin:20260309T100000", "LOCATION:Room 4", "RRULE:FREQ=WEEKLY;COUNT=4"},
       {}},
      {"rule removed", [](CalEvent& e) { e.rrule.clear(); }, {"CATEGORIES:WORK,PLANNING"},
       {"RRULE:FREQ=WEEKLY;COUNT=4"}},
  };
  for (const Case& c : cases) {
    CalEvent e = rich_event();
    c.edit(e);
    std::vector<std::string> lines = lines_of(ics_merge_vevent(e));
    for (const std::string& l : c.present) EXPECT_THAT(lines, Contains(l)) << c.what;
    for (const std::string& l : c.absent) EXPECT_THAT(lines, Not(Contains(l))) << c.what;
    EXPECT_EQ(lines.front(), "BEGIN:VEVENT") << c.what;
    EXPECT_EQ(lines.back(), "END:VEVENT") << c.what;
  }
}

// A description with its HTML form beside it, as some clients write one:
// the HTML says what the text says, so it goes when the text changes or is
// cleared, and stays when something else changes.
TEST(IcsMerge, TheHtmlDescriptionGoesWithTheDescription) {
  const std::string html = "X-ALT-DESC;FMTTYPE=text/html:<html><body><b>Old</b> agenda</body></html>";
  const std::string event_lines =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:html-1\r\nDTSTAMP:20260101T000000Z\r\n"
      "DTSTART:20260302T100000Z\r\nDTEND:20260302T110000Z\r\nSUMMARY:Review\r\n";
  struct Case {
    const char* what;
    bool with_text;  // the stored event has a DESCRIPTION beside its HTML
    void (*edit)(CalEvent&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"description cleared", true, [](CalEvent& e) { e.description.clear(); }, {"SUMMARY:Review"},
       {"DESCRIPTION:Old agenda"}},
      {"description changed", true, [](CalEvent& e) { e.description = "New agenda"; },
       {"DESCRIPTION:New agenda"}, {"DESCRIPTION:Old agenda"}},
      {"a description given where only the HTML was", false, [](CalEvent& e) { e.description = "New agenda"; },
       {"DESCRIPTION:New agenda"}, {}},
  };
  for (const Case& c : cases) {
    std::string text = event_lines + (c.with_text ? "DESCRIPTION:Old agenda\r\n" : "") + html +
                       "\r\nX-CLIENT-COLOR:teal\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    CalEvent e = ics_parse_events(text, "/c/html.ics", "\"e1\"").front();
    c.edit(e);
    std::string vevent = ics_merge_vevent(e);
    std::vector<std::string> lines = lines_of(vevent);
    for (const std::string& l : c.present) EXPECT_THAT(lines, Contains(l)) << c.what;
    for (const std::string& l : c.absent) EXPECT_THAT(lines, Not(Contains(l))) << c.what;
    // The whole text is searched, not single lines, so that no piece of the HTML property can be
    // left behind under another form of its line.
    EXPECT_EQ(vevent.find("X-ALT-DESC"), std::string::npos) << c.what << "\n" << vevent;
    EXPECT_THAT(lines, Contains("X-CLIENT-COLOR:teal")) << c.what;
    // Read back, the description must equal the record's, which in the cleared case means empty.
    EXPECT_EQ(ics_parse_events(vevent, "", "").front().description, e.description) << c.what;
  }

  // An edit of another field keeps both as written.
  CalEvent e = ics_parse_events(event_lines + "DESCRIPTION:Old agenda\r\n" + html +
                                    "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                                "/c/html.ics", "\"e1\"")
                   .front();
  e.title = "Review, moved";
  std::string kept = ics_merge_vevent(e);
  // The lines are unfolded before comparison, so the check is on the properties themselves and
  // does not depend on where the writer breaks them.
  std::vector<std::string> unfolded = ics_unfold(kept);
  for (std::string& l : unfolded) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
  }
  EXPECT_THAT(unfolded, Contains(html));
  EXPECT_THAT(unfolded, Contains("DESCRIPTION:Old agenda"));
}

// Attendees as a server writes them: Dana's address in capitals, Eli with
// a quoted parameter holding a colon, Finn without PARTSTAT.
const char kDanaLine[] = "ATTENDEE;ROLE=CHAIR;CUTYPE=INDIVIDUAL;X-CLIENT-TAG=lead;CN=Dana;PARTSTAT=ACCEPTED:MAILTO:Dana@Example.ORG";
const char kEliLine[] =
    "ATTENDEE;RSVP=TRUE;DELEGATED-FROM=\"mailto:finn@example.org\";CN=Eli;PARTSTAT=NEEDS-ACTION:mailto:eli@example.org";
const char kFinnLine[] = "ATTENDEE;ROLE=OPT-PARTICIPANT;CN=Finn:mailto:finn@example.org";

CalEvent team_event() {
  // The first piece is wrapped in std::string because two plain character arrays cannot be joined
  // with +. From there on each + works on a string.
  std::string text = std::string(
                         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:team-1\r\nDTSTAMP:20260101T000000Z\r\n"
                         "DTSTART:20260302T100000Z\r\nDTEND:20260302T110000Z\r\nSUMMARY:Review\r\n"
                         "ORGANIZER;CN=Dana:mailto:dana@example.org\r\n") +
                     kDanaLine + "\r\n" + kEliLine + "\r\n" + kFinnLine + "\r\n" +
                     "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
                     "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return ics_parse_events(text, "/c/team.ics", "\"e1\"").front();
}

TEST(IcsMerge, AnAllDayEventMovedKeepsItsDates) {
  CalEvent e = ics_parse_events(
                   "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:day-1\r\nDTSTART;VALUE=DATE:20240301\r\n"
                   "DTEND;VALUE=DATE:20240302\r\nRRULE:FREQ=YEARLY\r\nEXDATE;VALUE=DATE:20250301\r\n"
                   "SUMMARY:Day\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                   "/c/day.ics", "\"e\"")
                   .front();
  // The start moves from 1 to 3 March and the exclusive end from 2 to 4 March. Clearing start_raw
  // makes the writer derive the date from the epoch, and the rewritten lines must keep VALUE=DATE,
  // or the event would no longer read back as all-day. The excluded date is not shifted by the
  // merge; the caller supplies the new one.
  e.start_epoch += 2 * 86400;
  e.end_epoch += 2 * 86400;
  e.start_raw.clear();
  e.exdates = {"20250303"};
  std::vector<std::string> lines = lines_of(ics_merge_vevent(e));
  EXPECT_THAT(lines, Contains("DTSTART;VALUE=DATE:20240303"));
  EXPECT_THAT(lines, Contains("DTEND;VALUE=DATE:20240304"));
  EXPECT_THAT(lines, Contains("EXDATE;VALUE=DATE:20250303"));
  CalEvent back = ics_parse_events(ics_build_resource({e}), "", "").front();
  EXPECT_TRUE(back.all_day);
  EXPECT_EQ(back.start_raw, "20240303");
}

TEST(IcsMerge, AttendeesMatchedByAddress) {
  struct Case {
    const char* what;
    void (*edit)(CalEvent&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"another field edited", [](CalEvent& e) { e.title = "Review 2"; }, {kDanaLine, kEliLine, kFinnLine}, {}},
      {"an invitation accepted", [](CalEvent& e) { e.attendees[1].partstat = "accepted"; },
       {kDanaLine, kFinnLine,
        "ATTENDEE;RSVP=TRUE;DELEGATED-FROM=\"mailto:finn@example.org\";CN=Eli;PARTSTAT=ACCEPTED:mailto:eli@example.org"},
       {"ATTENDEE;RSVP=TRUE;DELEGATED-FROM=\"mailto:finn@example.org\";CN=Eli;PARTSTAT=NEEDS-ACTION:mailto:eli@example.org"}},
      {"an attendee added",
       [](CalEvent& e) { e.attendees.push_back({"Gus", "gus@example.org", "NEEDS-ACTION"}); },
       {kDanaLine, kEliLine, kFinnLine, "ATTENDEE;CN=Gus;PARTSTAT=NEEDS-ACTION:mailto:gus@example.org"},
       {}},
      {"an attendee removed", [](CalEvent& e) { e.attendees.pop_back(); }, {kDanaLine, kEliLine}, {kFinnLine}},
      {"the same address in small letters, renamed",
       [](CalEvent& e) {
         e.attendees[0].email = "dana@example.org";
         e.attendees[0].name = "Dana Ross";
       },
       {kEliLine, kFinnLine,
        "ATTENDEE;ROLE=CHAIR;CUTYPE=INDIVIDUAL;X-CLIENT-TAG=lead;CN=Dana Ross;PARTSTAT=ACCEPTED:MAILTO:Dana@Example.ORG"},
       {kDanaLine}},
  };
  for (const Case& c : cases) {
    CalEvent e = team_event();
    c.edit(e);
    std::string merged = ics_merge_vevent(e);
    // Dana's and Eli's lines are longer than 73 bytes and may be folded in the output, so this
    // test compares unfolded lines where others use lines_of.
    std::vector<std::string> lines = ics_unfold(merged);
    for (const std::string& l : c.present) EXPECT_THAT(lines, Contains(l)) << c.what;
    for (const std::string& l : c.absent) EXPECT_THAT(lines, Not(Contains(l))) << c.what;
    // Every attendee line stays with the event's properties, before its alarm.
    auto alarm = std::find(lines.begin(), lines.end(), "BEGIN:VALARM");
    EXPECT_EQ(std::count_if(alarm, lines.end(), [](const std::string& l) { return l.rfind("ATTENDEE", 0) == 0; }),
              0)
        << c.what;

    // Read back, the record's attendees are there in its order.
    CalEvent back = ics_parse_events(merged, "", "").front();
    ASSERT_EQ(back.attendees.size(), e.attendees.size()) << c.what;
    for (size_t i = 0; i < e.attendees.size(); ++i) {
      // The stored line keeps its capitals even when the record has the address in small letters,
      // so the comparison ignores case. The partstat is raised to capitals for a similar reason:
      // the edit sets "accepted" and the text says ACCEPTED.
      EXPECT_EQ(ascii_lower(back.attendees[i].email), ascii_lower(e.attendees[i].email)) << c.what;
      EXPECT_EQ(back.attendees[i].name, e.attendees[i].name) << c.what;
      EXPECT_EQ(back.attendees[i].partstat, ascii_upper(e.attendees[i].partstat)) << c.what;
    }
  }
}

// Properties that are new to the event go in before its first nested component. Placed after
// BEGIN:VALARM they would belong to the alarm instead.
TEST(IcsMerge, AddedPropertiesComeBeforeTheEventsComponents) {
  CalEvent e = rich_event();
  e.location = "Room 4";
  e.exdates.push_back("20260309T100000");
  e.description = "Agenda";
  std::vector<std::string> lines = ics_unfold(ics_merge_vevent(e));
  auto alarm = std::find(lines.begin(), lines.end(), "BEGIN:VALARM");
  for (const char* added : {"LOCATION:Room 4", "EXDATE;TZID=Europe/Berlin:20260309T100000", "DESCRIPTION:Agenda"}) {
    // A line that is missing altogether also fails here, because std::find then returns
    // lines.end(), which is not before the alarm.
    EXPECT_LT(std::find(lines.begin(), lines.end(), added), alarm) << added;
  }
  // The alarm must come out line for line as it was. The empty last entry is there because
  // ics_unfold, unlike lines_of, returns one after the final CRLF.
  EXPECT_EQ(std::vector<std::string>(alarm, lines.end()),
            (std::vector<std::string>{"BEGIN:VALARM", "ACTION:AUDIO", "ATTACH:ftp://example.org/ping.wav",
                                      "TRIGGER:-PT10M", "END:VALARM", "END:VEVENT", ""}));

  // A first attendee too; and without any component, added lines end the
  // event.
  CalEvent plain = timed_event();
  plain.has_alarm = true;
  plain.alarm_offset_seconds = -300;
  // The order matters: what is set before this line is part of the stored text, and what is set
  // after it is an edit. The alarm is therefore already stored when the attendee is added.
  plain.ics = ics_build_vevent(plain);
  plain.attendees.push_back({"Ann", "ann@example.org", "NEEDS-ACTION"});
  lines = ics_unfold(ics_merge_vevent(plain));
  EXPECT_LT(std::find(lines.begin(), lines.end(), "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION:mailto:ann@example.org"),
            std::find(lines.begin(), lines.end(), "BEGIN:VALARM"));
  plain = timed_event();
  plain.ics = ics_build_vevent(plain);
  plain.location = "Room 5";
  lines = ics_unfold(ics_merge_vevent(plain));
  ASSERT_GE(lines.size(), 3u);
  // Counted from the back, the entries are the empty one, END:VEVENT and then the added line.
  EXPECT_EQ(lines[lines.size() - 3], "LOCATION:Room 5");
  EXPECT_EQ(lines[lines.size() - 2], "END:VEVENT");
}

TEST(IcsMerge, WithoutStoredTextTheEventIsBuiltFresh) {
  CalEvent e = timed_event();
  e.title = "new";
  // Only the number of lines is compared, so the two separately built events need not have the
  // same DTSTAMP.
  EXPECT_EQ(lines_of(ics_merge_vevent(e)).size(), lines_of(ics_build_vevent(e)).size());
  e.ics = ics_build_vevent(e);
  e.title = "renamed";
  std::vector<std::string> lines = lines_of(ics_merge_vevent(e));
  EXPECT_THAT(lines, Contains("SUMMARY:renamed"));
  EXPECT_THAT(lines, Not(Contains("SUMMARY:new")));
}

TEST(IcsRoundTrip, WriterThenReaderKeepsTheFields) {
  CalEvent e;
  e.icsuid = "rt-1@example.com";
  // The title combines what can go wrong in a text value: a comma, a semicolon and a backslash to
  // escape, multi-byte characters, and enough length to force folding.
  e.title = "Review, budget; Q1 \\ \xE5\xAD\xA3\xE5\xBA\xA6\xE8\xAF\x84\xE5\xAE\xA1 " + std::string(80, 'x');
  e.description = "Agenda:\n1. numbers\n2. plans";
  e.location = "Room 4";
  // Status and partstat are given in capitals because the writer raises them to capitals; small
  // letters would not compare equal after the round trip.
  e.status = "TENTATIVE";
  e.tzid = "Asia/Shanghai";
  e.start_raw = "20240301T090000";
  e.start_epoch = 1709283600;
  e.end_raw = "20240301T103000";
  e.end_epoch = 1709289000;
  e.organizer_name = "Boss";
  e.organizer_email = "boss@example.com";
  e.attendees = {{"Ann Lee", "ann@example.com", "ACCEPTED"}, {"", "bob@example.com", "NEEDS-ACTION"}};
  e.rrule = "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10";
  e.exdates = {"20240304T090000"};
  e.rdates = {"20240330T090000", "20240331T090000"};
  e.has_alarm = true;
  e.alarm_offset_seconds = -3600;
  e.sequence_no = 2;
  // The override moves the occurrence of 6 March from 09:00 to 11:00. It keeps the master's UID
  // and zone, while recurrence_id holds the original start that it replaces.
  CalEvent ov = e;
  ov.rrule.clear();
  ov.exdates.clear();
  ov.rdates.clear();
  ov.recurrence_id = "20240306T090000";
  ov.recurrence_epoch = 1709715600;
  ov.start_raw = "20240306T110000";
  ov.start_epoch = 1709722800;
  ov.end_raw = "20240306T120000";
  ov.end_epoch = 1709726400;

  auto back = ics_parse_events(ics_build_resource({e, ov}), "/h", "et");
  ASSERT_EQ(back.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The results are matched by position: the master is written first, so it is read back first.
    const CalEvent& want = i == 0 ? e : ov;
    const CalEvent& got = back[i];
    EXPECT_EQ(got.icsuid, want.icsuid);
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.description, want.description);
    EXPECT_EQ(got.location, want.location);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.tzid, want.tzid);
    EXPECT_EQ(got.start_raw, want.start_raw);
    EXPECT_EQ(got.start_epoch, want.start_epoch);
    EXPECT_EQ(got.end_raw, want.end_raw);
    EXPECT_EQ(got.end_epoch, want.end_epoch);
    EXPECT_EQ(got.organizer_name, want.organizer_name);
    EXPECT_EQ(got.organizer_email, want.organizer_email);
    ASSERT_EQ(got.attendees.size(), want.attendees.size());
    for (size_t k = 0; k < got.attendees.size(); ++k) {
      EXPECT_EQ(got.attendees[k].name, want.attendees[k].name);
      EXPECT_EQ(got.attendees[k].email, want.attendees[k].email);
      EXPECT_EQ(got.attendees[k].partstat, want.attendees[k].partstat);
    }
    EXPECT_EQ(got.rrule, want.rrule);
    EXPECT_EQ(got.exdates, want.exdates);
    EXPECT_EQ(got.rdates, want.rdates);
    EXPECT_EQ(got.recurrence_id, want.recurrence_id);
    // The text carries only the RECURRENCE-ID value, so the reader has to work this number out
    // again: 20240306T090000 is 1709715600, exactly five days after the master's start.
    EXPECT_EQ(got.recurrence_epoch, want.recurrence_epoch);
    EXPECT_EQ(got.has_alarm, want.has_alarm);
    EXPECT_EQ(got.alarm_offset_seconds, want.alarm_offset_seconds);
    EXPECT_EQ(got.sequence_no, want.sequence_no);
  }

  // An all-day event comes back all-day with the same span.
  CalEvent day;
  day.icsuid = "d";
  day.all_day = true;
  day.start_epoch = 1709251200;
  // The end is 172800 seconds after the start, so the event covers 1 and 2 March and its exclusive
  // end is 3 March. No raw text is set, so the start_raw read back below comes from the epoch.
  day.end_epoch = 1709424000;
  auto d = ics_parse_events(ics_build_resource({day}), "", "");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_TRUE(d[0].all_day);
  EXPECT_EQ(d[0].start_raw, "20240301");
  EXPECT_EQ(d[0].start_epoch, day.start_epoch);
  EXPECT_EQ(d[0].end_epoch, day.end_epoch);
}

}  // namespace
}  // namespace orvane
