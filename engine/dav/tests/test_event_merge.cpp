/*
 * Checks the three-way merge of a recurring event: cal_merge_events takes a base and two changed
 * copies, and returns merged records with a list of what the two sides contested. The tests start
 * from one parsed series, apply small edits to separate copies of it and compare the merged
 * fields, exclusion dates and overrides. In the table tests each side's edit is a function, so a
 * case is a name, two edits and the outcome. Other tests write the merge into the server's text,
 * parse it and merge again, or normalise records through cal_events_as_read. The helpers find
 * records by position, the master first.
 */
#include "dav/event_merge.h"

#include <gtest/gtest.h>

#include <functional>

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "dav/recurrence.h"
#include "dav/series_move.h"

namespace orvane {
namespace {

// A series with an override and two attendees, as a server holds it.
std::vector<CalEvent> series() {
  // The master has to stay the first VEVENT: records come back in text order, and the helpers
  // below index by it. The second VEVENT has the same UID and a RECURRENCE-ID, and moves the
  // occurrence of 3 March from 10:00 to 14:00.
  return ics_parse_events(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\n"
      "BEGIN:VEVENT\r\nUID:s-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260302T100000Z\r\n"
      "DTEND:20260302T110000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\nEXDATE:20260305T100000Z\r\nSUMMARY:Standup\r\n"
      "LOCATION:Room 1\r\nATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.org\r\n"
      "ATTENDEE;CN=Bo;PARTSTAT=NEEDS-ACTION:mailto:bo@example.org\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s-1\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20260303T100000Z\r\n"
      "DTSTART:20260303T140000Z\r\nDTEND:20260303T150000Z\r\nSUMMARY:Standup late\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n",
      "", "");
}

using Change = std::function<void(std::vector<CalEvent>&)>;

void none(std::vector<CalEvent>&) {}

// Returns a reference, so an edit through it changes the caller's vector. The vector must not be
// empty, which is why the whole-series test asserts that the merge returned something before it
// calls this.
CalEvent& master(std::vector<CalEvent>& v) { return v[0]; }
// Valid only while the override is there: after the pop_back that removes it, index 1 is out of
// range.
CalEvent& late(std::vector<CalEvent>& v) { return v[1]; }

// Each side's change applied to the same base, and what the merge gives.
TEST(EventMerge, EachSideKeepsItsChangesAndOnlyOneFieldChangedTwiceIsContested) {
  const struct Case {
    const char* name;
    Change mine;
    Change theirs;
    // An entry names the field or the removal, the UID and, for an override, its recurrence id.
    // Start and end count together as one "time": mine moving the start by 600 seconds and theirs
    // moving the end by 600 is contested, though they are two fields of the record.
    std::vector<std::string> contested;
    std::function<void(const std::vector<CalEvent>&)> expect;
  } cases[] = {
      {"nothing the engine reads changed there", [](auto& v) { master(v).title = "Mine"; },
       [](auto& v) { master(v).ics += "X-OTHER:kept\r\n"; },
       {},
       [](const auto& v) {
         EXPECT_EQ(v[0].title, "Mine");
         // The merged record pairs mine's title with theirs' text. Keeping the base's text would
         // lose the added line without any sign of it, since no parsed field tells of the change.
         EXPECT_NE(v[0].ics.find("X-OTHER:kept"), std::string::npos) << "the server's text carries the edit";
       }},
      {"other fields", [](auto& v) { master(v).title = "Mine"; },
       [](auto& v) {
         master(v).location = "Room 9";
         late(v).title = "Theirs late";
       },
       {},
       [](const auto& v) {
         EXPECT_EQ(v[0].title, "Mine");
         EXPECT_EQ(v[0].location, "Room 9");
         EXPECT_EQ(v[1].title, "Theirs late");
       }},
      {"the same field, otherwise", [](auto& v) { master(v).title = "Mine"; },
       [](auto& v) { master(v).title = "Theirs"; },
       {"title of s-1"},
       [](const auto& v) { EXPECT_EQ(v[0].title, "Theirs"); }},
      {"the same field, alike", [](auto& v) { master(v).title = "Same"; },
       [](auto& v) { master(v).title = "Same"; },
       {},
       [](const auto& v) { EXPECT_EQ(v[0].title, "Same"); }},
      {"the same occurrence's time", [](auto& v) { late(v).start_epoch += 600; },
       [](auto& v) { late(v).end_epoch += 600; },
       {"time of s-1 20260303T100000Z"},
       [](const auto&) {}},
      {"attendees: an answer there, a guest here",
       [](auto& v) { master(v).attendees.push_back({"Cy", "cy@example.org", "NEEDS-ACTION"}); },
       [](auto& v) { master(v).attendees[1].partstat = "ACCEPTED"; },
       {},
       [](const auto& v) {
         // Attendees are merged person by person. The two of the base and the guest mine added
         // make three, and Bo at index 1 has the answer theirs recorded. Taking either list as a
         // whole would lose the guest or the answer.
         ASSERT_EQ(v[0].attendees.size(), 3u);
         EXPECT_EQ(v[0].attendees[1].partstat, "ACCEPTED");
         EXPECT_EQ(v[0].attendees[2].email, "cy@example.org");
       }},
      {"attendees: one answer twice", [](auto& v) { master(v).attendees[1].partstat = "DECLINED"; },
       [](auto& v) { master(v).attendees[1].partstat = "ACCEPTED"; },
       {"attendees of s-1"},
       [](const auto&) {}},
      {"occurrences excluded on either side", [](auto& v) { master(v).exdates.push_back("20260306T100000Z"); },
       [](auto& v) { master(v).exdates.push_back("20260304T100000Z"); },
       {},
       [](const auto& v) {
         // Additions from both sides are kept. The order is the base's date, then mine's, then
         // theirs', and not by date: the 6th stands before the 4th.
         EXPECT_EQ(v[0].exdates,
                   (std::vector<std::string>{"20260305T100000Z", "20260306T100000Z", "20260304T100000Z"}));
       }},
      {"an override removed here, untouched there", [](auto& v) { v.pop_back(); }, none, {},
       [](const auto& v) { EXPECT_EQ(v.size(), 1u); }},
      {"an override removed here, changed there", [](auto& v) { v.pop_back(); },
       [](auto& v) { late(v).location = "Hall"; },
       {"removal of s-1 20260303T100000Z"},
       [](const auto&) {}},
      {"an override removed there, changed here", [](auto& v) { late(v).location = "Hall"; },
       [](auto& v) { v.pop_back(); },
       {},
       [](const auto& v) {
         // A change here outlives a removal there and nothing is reported, while a removal here
         // against a change there is contested in the case above. Theirs leaves no EXDATE in this
         // case; where it does, ASeriesIsMergedAsAWhole expects the same clash to be contested.
         ASSERT_EQ(v.size(), 2u);
         EXPECT_EQ(v[1].location, "Hall");
       }},
      {"an override new there", none,
       [](auto& v) {
         // Copied by value, because push_back may move the records and leave a reference into the
         // vector dangling. The new recurrence_id makes it an override that the base does not
         // have.
         CalEvent added = late(v);
         added.recurrence_id = "20260304T100000Z";
         added.title = "Theirs new";
         v.push_back(added);
       },
       {},
       [](const auto& v) {
         ASSERT_EQ(v.size(), 3u);
         EXPECT_EQ(v[2].title, "Theirs new");
       }},
      {"the alarm here, an acknowledgement there", [](auto& v) { master(v).alarm_offset_seconds = -600; },
       [](auto& v) {
         // Edits the text alone, inside the VALARM, and leaves the parsed alarm fields as they
         // are. insert throws std::out_of_range if END:VALARM is not found, so the series has to
         // keep its alarm.
         std::string& t = master(v).ics;
         t.insert(t.find("END:VALARM"), "ACKNOWLEDGED:20260302T095500Z\r\n");
       },
       {},
       [](const auto& v) {
         // The base's trigger of -PT5M is -300 seconds. Mine's -600 has to arrive together with
         // the line theirs added to the same alarm, so neither side's alarm may replace the
         // other's whole.
         EXPECT_EQ(v[0].alarm_offset_seconds, -600);
         EXPECT_NE(v[0].ics.find("ACKNOWLEDGED"), std::string::npos);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CalEvent> mine = series(), theirs = series();
    c.mine(mine);
    c.theirs(theirs);
    // The false is mine_wins: where both sides changed a field differently, the result holds
    // theirs' value. The title case therefore ends as "Theirs" and is also listed as contested.
    EventMerge merged = cal_merge_events(series(), mine, theirs, false);
    EXPECT_EQ(merged.contested, c.contested);
    c.expect(merged.events);
  }
}

// The merged records written into the server's text keep its lines and
// read back as merged; merged again with the same change, it is unchanged.
TEST(EventMerge, WrittenIntoTheServersTextAndSettledOnceWritten) {
  std::vector<CalEvent> mine = series(), theirs = series();
  master(mine).title = "Mine";
  // The base has no SEQUENCE, which reads as 0. Both sides raise it to 1, so it is the same change
  // made twice: it is not contested, and the merge gives 1, not 2.
  master(mine).sequence_no = 1;
  master(theirs).location = "Room 9";
  master(theirs).sequence_no = 1;
  std::string server = ics_build_resource(theirs);
  // find stops at the first END:VEVENT, so the line lands in the first event of the text. It is
  // looked for again after the write, to show that writing into an existing text keeps lines the
  // merge had no part in.
  server.insert(server.find("END:VEVENT"), "CATEGORIES:WORK\r\n");
  EventMerge merged = cal_merge_events(series(), mine, ics_parse_events(server, "", ""), false);
  ASSERT_TRUE(merged.contested.empty());
  std::string written = ics_build_resource(merged.events, server);
  std::vector<CalEvent> back = ics_parse_events(written, "", "");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].title, "Mine");
  EXPECT_EQ(back[0].location, "Room 9");
  EXPECT_EQ(back[0].sequence_no, 1);
  EXPECT_NE(written.find("CATEGORIES:WORK"), std::string::npos) << written;

  // The written result now stands as the server's side, while base and mine stay as they were. The
  // title is then the same change on both sides and the location a change of theirs alone, so
  // nothing is contested and the sequence number does not count up.
  EventMerge again = cal_merge_events(series(), mine, back, false);
  EXPECT_TRUE(again.contested.empty());
  // Writing the result into the text it came from must replace components, not add them: there is
  // still one master and one override.
  EXPECT_EQ(ics_parse_events(ics_build_resource(again.events, written), "", "").size(), 2u);
  EXPECT_EQ(again.events[0].title, "Mine");
  EXPECT_EQ(again.events[0].sequence_no, 1);
}

// With mine_wins a field both changed takes mine's value, and a component
// removed here goes though the other side changed it.
TEST(EventMerge, MineWinsWhatBothChanged) {
  std::vector<CalEvent> mine = series(), theirs = series();
  master(mine).title = "Mine";
  master(theirs).title = "Theirs";
  master(theirs).location = "Room 9";
  mine.pop_back();
  late(theirs).location = "Hall";
  // Mine wins both clashes, so the title is "Mine" and the override goes. The two are still listed
  // as contested: mine_wins settles the value but does not hide the clash. The location stays
  // theirs, since mine left it alone.
  EventMerge merged = cal_merge_events(series(), mine, theirs, true);
  ASSERT_EQ(merged.events.size(), 1u);
  EXPECT_EQ(merged.events[0].title, "Mine");
  EXPECT_EQ(merged.events[0].location, "Room 9");
  EXPECT_EQ(merged.contested.size(), 2u);
}

// A record as a client gave it is compared as read back from its text: a
// value the writer spells otherwise (a line break, a lower-case status) is
// no change of the user's, and the other side's change of it stands.
TEST(EventMerge, RecordsAreComparedAsTheirTextReadsBack) {
  std::vector<CalEvent> given = series();
  master(given).description = "line one\r\nline two";
  master(given).status = "tentative";
  // The reader gives a status in upper case, so the raw "tentative" would look like an edit of
  // mine and clash with theirs' CANCELLED. Base and mine are both read back from text here and
  // come out equal, which leaves theirs as the one side with changes.
  std::vector<CalEvent> base = cal_events_as_read(given);
  std::vector<CalEvent> theirs = base;
  master(theirs).description = "Theirs";
  master(theirs).status = "CANCELLED";
  EventMerge merged = cal_merge_events(base, cal_events_as_read(given), theirs, false);
  EXPECT_TRUE(merged.contested.empty());
  EXPECT_EQ(merged.events[0].description, "Theirs");
  EXPECT_EQ(merged.events[0].status, "CANCELLED");
}

// What each side does to one occurrence of the series (daily at 10:00 UTC
// from 2 March, five of them, the fourth excluded, the second overridden).
void delete_occurrence(std::vector<CalEvent>& v, const std::string& rid) {
  master(v).exdates.push_back(rid);
  // Removes the override of that occurrence as well, if there is one. rid must not be empty: the
  // master's own recurrence_id is empty, so the master would be erased.
  std::erase_if(v, [&](const CalEvent& e) { return e.recurrence_id == rid; });
}

CalEvent occurrence(const std::vector<CalEvent>& v, const std::string& rid, const std::string& title) {
  // Built from the master, so v[0] must still be it. The title "Standup" is the master's own and
  // gives an override that changes nothing the engine reads. The text is rebuilt last, so that it
  // carries the title just set.
  CalEvent o = series_occurrence_record(v[0], rid);
  o.title = title;
  o.ics = ics_merge_vevent(o);
  return o;
}

// The master's start moved by an hour, its overrides along, as an edit
// here moves them.
void move_series(std::vector<CalEvent>& v) {
  // Parsed records come with an empty id, so each gets a distinct one before the series functions
  // see them.
  for (size_t i = 0; i < v.size(); ++i) v[i].id = "r" + std::to_string(i);
  CalEvent now = master(v);
  now.start_epoch += 3600;
  now.end_epoch += 3600;
  // The raw values still spell 10:00 and would contradict the epochs just moved to 11:00, so they
  // are emptied.
  now.start_raw.clear();
  now.end_raw.clear();
  // The edit is made in a copy so that the old and the new master can both be passed, the old one
  // first. The expected lists below show the effect: the EXDATE 20260305T100000Z becomes
  // 20260305T110000Z, and the override of 20260303T100000Z becomes that of 20260303T110000Z.
  series_move_master(master(v), now);
  series_change_records(master(v), now, v);
}

std::vector<std::string> overrides(const std::vector<CalEvent>& v) {
  std::vector<std::string> out;
  for (const CalEvent& e : v) {
    if (!e.recurrence_id.empty()) out.push_back(e.recurrence_id + " " + e.title);
  }
  return out;
}

// The merged series read as a whole: no override is left beside an EXDATE
// of its occurrence or past the series' end. An override one side made or
// changed of an occurrence the other side removed is contested, and each
// way of settling it (the server's copy winning, or the user's version)
// is a series that says one thing; one that changes nothing of the
// occurrence goes with it. Overrides the other side added to a series
// whose start one side moved move along.
TEST(EventMerge, ASeriesIsMergedAsAWhole) {
  // The third occurrence has neither an EXDATE nor an override in the base. The fifth is the last
  // that COUNT=5 gives, and falls away when a side shortens the rule to COUNT=3 or to
  // UNTIL=20260304T100000Z.
  const std::string third = "20260304T100000Z", fifth = "20260306T100000Z";
  const struct Case {
    const char* name;
    Change mine;
    Change theirs;
    std::vector<std::string> contested;
    std::vector<std::string> exdates_theirs_way, overrides_theirs_way;  // mine_wins false
    std::vector<std::string> exdates_mine_way, overrides_mine_way;      // mine_wins true
    // Compared only when mine wins. The default is the base's rule, which also fits the UNTIL
    // case: mine's edit of the fifth occurrence can stand only if the longer rule is kept.
    std::string rule_mine_way = "FREQ=DAILY;COUNT=5";
  } cases[] = {
      {"an occurrence deleted here, overridden there", [&](auto& v) { delete_occurrence(v, third); },
       [&](auto& v) { v.push_back(occurrence(v, third, "Theirs")); },
       {"removal of s-1 " + third},
       {"20260305T100000Z"}, {"20260303T100000Z Standup late", third + " Theirs"},
       {"20260305T100000Z", third}, {"20260303T100000Z Standup late"}},
      {"an occurrence deleted here, overridden there in nothing the engine reads",
       [&](auto& v) { delete_occurrence(v, third); },
       [&](auto& v) { v.push_back(occurrence(v, third, "Standup")); },
       {},
       {"20260305T100000Z", third}, {"20260303T100000Z Standup late"},
       {"20260305T100000Z", third}, {"20260303T100000Z Standup late"}},
      {"an overridden occurrence deleted here, edited there", [](auto& v) { delete_occurrence(v, "20260303T100000Z"); },
       [](auto& v) { late(v).title = "Theirs late"; },
       {"removal of s-1 20260303T100000Z"},
       {"20260305T100000Z"}, {"20260303T100000Z Theirs late"},
       {"20260305T100000Z", "20260303T100000Z"}, {}},
      {"an overridden occurrence edited here, deleted there", [](auto& v) { late(v).title = "Mine late"; },
       [](auto& v) { delete_occurrence(v, "20260303T100000Z"); },
       {"removal of s-1 20260303T100000Z"},
       {"20260305T100000Z", "20260303T100000Z"}, {},
       {"20260305T100000Z"}, {"20260303T100000Z Mine late"}},
      {"an occurrence edited here, deleted there", [&](auto& v) { v.push_back(occurrence(v, third, "Mine")); },
       [&](auto& v) { delete_occurrence(v, third); },
       {"removal of s-1 " + third},
       {"20260305T100000Z", third}, {"20260303T100000Z Standup late"},
       {"20260305T100000Z"}, {"20260303T100000Z Standup late", third + " Mine"}},
      {"the series shortened here, the last occurrence overridden there",
       [](auto& v) { master(v).rrule = "FREQ=DAILY;COUNT=3"; },
       [&](auto& v) { v.push_back(occurrence(v, fifth, "Theirs")); },
       {"removal of s-1 " + fifth},
       {"20260305T100000Z"}, {"20260303T100000Z Standup late", fifth + " Theirs"},
       {"20260305T100000Z"}, {"20260303T100000Z Standup late"}, "FREQ=DAILY;COUNT=3"},
      {"the series ended there by an UNTIL, its last occurrence edited here",
       [&](auto& v) { v.push_back(occurrence(v, fifth, "Mine")); },
       [](auto& v) { master(v).rrule = "FREQ=DAILY;UNTIL=20260304T100000Z"; },
       {"removal of s-1 " + fifth},
       {"20260305T100000Z"}, {"20260303T100000Z Standup late"},
       {"20260305T100000Z"}, {"20260303T100000Z Standup late", fifth + " Mine"}},
      {"the start moved here, an occurrence overridden there", move_series,
       [&](auto& v) { v.push_back(occurrence(v, third, "Theirs")); },
       {},
       {"20260305T110000Z"}, {"20260303T110000Z Standup late", "20260304T110000Z Theirs"},
       {"20260305T110000Z"}, {"20260303T110000Z Standup late", "20260304T110000Z Theirs"}},
      {"the start moved there, an occurrence overridden here",
       [&](auto& v) { v.push_back(occurrence(v, third, "Mine")); }, move_series,
       {},
       {"20260305T110000Z"}, {"20260303T110000Z Standup late", "20260304T110000Z Mine"},
       {"20260305T110000Z"}, {"20260303T110000Z Standup late", "20260304T110000Z Mine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CalEvent> mine = series(), theirs = series();
    c.mine(mine);
    c.theirs(theirs);
    for (const bool mine_wins : {false, true}) {
      SCOPED_TRACE(mine_wins ? "mine wins" : "theirs win");
      // The edits change fields without bringing each record's text into line, an added EXDATE for
      // example, so both sides are read back from their text first. The base comes straight from a
      // parse. Contested entries must be the same whichever side wins.
      EventMerge merged = cal_merge_events(series(), cal_events_as_read(mine), cal_events_as_read(theirs), mine_wins);
      EXPECT_EQ(merged.contested, c.contested);
      ASSERT_FALSE(merged.events.empty());
      EXPECT_EQ(master(merged.events).exdates, mine_wins ? c.exdates_mine_way : c.exdates_theirs_way);
      EXPECT_EQ(overrides(merged.events), mine_wins ? c.overrides_mine_way : c.overrides_theirs_way);
      if (mine_wins) EXPECT_EQ(master(merged.events).rrule, c.rule_mine_way);
      // Whatever wins reads as one series: every override replaces an
      // occurrence it has.
      for (const CalEvent& e : merged.events) {
        if (e.recurrence_id.empty()) continue;
        const CalEvent& m = master(merged.events);
        // This also guards the rule where rrule is not compared: with theirs winning, an override
        // of the fifth occurrence beside COUNT=3 would fail here. EXDATEs are compared as strings,
        // which works because the dates are all written in the same UTC form.
        EXPECT_TRUE(series_occurs_at(m, e.recurrence_epoch)) << e.recurrence_id;
        for (const std::string& x : m.exdates) EXPECT_NE(x, e.recurrence_id);
      }
    }
  }
}

}  // namespace
}  // namespace orvane
