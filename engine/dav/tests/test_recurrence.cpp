/*
 * Checks how calendar events and their recurrence rules are turned into concrete instances inside
 * a time window. Small builders make a master event and overrides that share its calendar and uid;
 * a list of these goes through expand_events, and the results are compared as floating start
 * texts, ids or counts. The rule table covers how single rules unfold, and the later tests cover
 * what surrounds a rule: exclusions, additions, moved or cancelled occurrences, several series in
 * one list, and the limits on work. Expected dates are written out by hand, so a changed result
 * means a changed rule of expansion.
 */
#include "dav/recurrence.h"

#include <gtest/gtest.h>

#include <limits>

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"

namespace orvane {
namespace {

// As the end of a window this leaves the series open, so just the rule's own end or the step caps
// can stop it. It also makes careless additions to an epoch overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Reads the written clock digits without any zone, so 19700101 gives 0. Texts turned into epochs
// this way can be turned back by epoch_to_ical_local with the same digits.
int64_t at(const char* ical) { return ical_dt_to_epoch(ical); }

// A timed floating master of one hour.
CalEvent master(const char* start_raw, const char* rrule, const char* uid = "u") {
  // The uid goes into both id and icsuid. Two masters built with the default uid therefore fall
  // into one series, and a test that needs separate series has to pass its own.
  CalEvent e;
  e.id = std::string("m-") + uid;
  e.calendar_id = "cal-1";
  e.icsuid = uid;
  e.start_raw = start_raw;
  e.start_epoch = at(start_raw);
  e.end_epoch = e.start_epoch + 3600;
  // A start without a T is a bare date and makes the event all-day. The one-hour end set above is
  // then replaced by a full day of 86400 seconds.
  e.all_day = std::string(start_raw).find('T') == std::string::npos;
  if (e.all_day) e.end_epoch = e.start_epoch + 86400;
  e.rrule = rrule;
  return e;
}

// Copying the master gives the override the same calendar_id and icsuid, which is what ties it to
// the series. The rule is cleared so that it doesn't start a series of its own, recurrence_id
// names the occurrence it replaces, and new_start says where that one now lies. Exdates, rdates
// and tzid set on the master before the call are copied too.
CalEvent override_of(const CalEvent& m, const char* recurrence_id, const char* new_start, const char* id) {
  CalEvent o = m;
  o.id = id;
  o.rrule.clear();
  o.recurrence_id = recurrence_id;
  o.recurrence_epoch = at(recurrence_id);
  o.start_raw = new_start;
  o.start_epoch = at(new_start);
  o.end_epoch = o.start_epoch + 3600;
  return o;
}

// Starts of the instances as floating texts, in result order.
std::vector<std::string> starts(const std::vector<CalInstance>& instances) {
  std::vector<std::string> out;
  // All-day instances come out with a time as well, so 19700101 reads 19700101T000000 here.
  for (const CalInstance& i : instances) out.push_back(epoch_to_ical_local(i.instance_start));
  return out;
}

// Suits tests with one master and no overrides; the window bounds are read the same way as the
// event's start.
std::vector<std::string> expand_starts(const CalEvent& m, const char* from, const char* to) {
  return starts(expand_events({m}, at(from), at(to)));
}

// An instance is listed when it starts before the window's end and ends after the window's start.
// For the event from 09:00 to 10:00, a window opening at 10:00 gives nothing, and one closing at
// 09:00:01 gives one.
TEST(ExpandEvents, SingleEventWindowEdges) {
  CalEvent e = master("20240301T090000", "");
  struct Case {
    const char* from;
    const char* to;
    size_t n;
  } cases[] = {
      {"20240301T093000", "20240301T094000", 1},  // inside
      {"20240301T100000", "20240302", 0},         // ends exactly at from
      {"20240301", "20240301T090000", 0},         // starts exactly at to
      {"20240301", "20240301T090001", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_events({e}, at(c.from), at(c.to)).size(), c.n) << c.from;
  auto one = expand_events({e}, 0, kMax);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(one[0].is_override);
  // An event without a rule gets an id too, made from its start text just like an occurrence of a
  // series.
  EXPECT_EQ(one[0].instance_id, "20240301T090000");
  EXPECT_EQ(one[0].instance_end, one[0].instance_start + 3600);
  EXPECT_EQ(one[0].event->id, "m-u");

  CalEvent zero = e;
  zero.end_epoch = zero.start_epoch;
  // The start lies in the window, but an end equal to the window's start isn't after it, so an
  // event without length is dropped at that edge.
  EXPECT_TRUE(expand_events({zero}, zero.start_epoch, zero.start_epoch + 10).empty());
  CalEvent negative = e;  // an end before the start counts as zero length
  negative.end_epoch = negative.start_epoch - 100;
  // The end is raised to the start rather than kept 100 seconds before it. The event is still
  // listed because this window opens long before it.
  EXPECT_EQ(expand_events({negative}, 0, kMax)[0].instance_end, negative.start_epoch);
  EXPECT_TRUE(expand_events({}, 0, kMax).empty());
}

// Each row expands one master through one window. Days that a month lacks are skipped, not
// shifted: BYMONTHDAY=31 from January goes on to March, and a yearly 29 February goes from 2024 to
// 2028. Parts of one rule combine, so INTERVAL=2 with BYMONTH=1,7 takes both months of 2024 and
// then January 2026.
TEST(ExpandEvents, RuleTable) {
  using V = std::vector<std::string>;
  // Odd rules still have a defined result. INTERVAL=0 steps like 1, while COUNT=0 and an unknown
  // frequency leave the start alone. With byhour=7 and a 09:00 start, 07:00 on 1 March is already
  // past, so the second occurrence is 07:00 on 2 March.
  struct Case {
    const char* start;
    const char* rrule;
    // The window cuts the result after the rule has been counted. With COUNT=3 from 1 March and a
    // window from noon on 2 March, the first two occurrences use up the count unseen and 3 March
    // alone remains.
    const char* from;
    const char* to;
    V want;
  } cases[] = {
      {"20240301T090000", "FREQ=DAILY;COUNT=3", "20240101", "20250101",
       {"20240301T090000", "20240302T090000", "20240303T090000"}},
      // COUNT counts from the series start, not the window.
      {"20240301T090000", "FREQ=DAILY;COUNT=3", "20240302T120000", "20250101", {"20240303T090000"}},
      {"20240301T090000", "FREQ=DAILY;INTERVAL=10;UNTIL=20240325T090000Z", "20240101", "20250101",
       {"20240301T090000", "20240311T090000", "20240321T090000"}},
      {"20240306T090000", "FREQ=WEEKLY;BYDAY=MO,WE,FR", "20240101", "20240316",
       {"20240306T090000", "20240308T090000", "20240311T090000", "20240313T090000", "20240315T090000"}},
      {"20240306T090000", "FREQ=WEEKLY;INTERVAL=2", "20240101", "20240410",
       {"20240306T090000", "20240320T090000", "20240403T090000"}},
      // Repeated days count once.
      {"20240304T090000", "FREQ=WEEKLY;BYDAY=MO,MO,TU;COUNT=3", "20240101", "20250101",
       {"20240304T090000", "20240305T090000", "20240311T090000"}},
      {"20240131T090000", "FREQ=MONTHLY;BYMONTHDAY=31", "20240101", "20250101",
       {"20240131T090000", "20240331T090000", "20240531T090000", "20240731T090000", "20240831T090000",
        "20241031T090000", "20241231T090000"}},
      {"20240131T090000", "FREQ=MONTHLY;BYMONTHDAY=-1;COUNT=4", "20240101", "20250101",
       {"20240131T090000", "20240229T090000", "20240331T090000", "20240430T090000"}},
      {"20240329T090000", "FREQ=MONTHLY;BYDAY=-1FR;COUNT=2", "20240101", "20250101",
       {"20240329T090000", "20240426T090000"}},
      // The series start is the first occurrence, and counts, even where
      // the rule would not give it.
      {"20240301T090000", "FREQ=MONTHLY;BYDAY=-1FR;COUNT=2", "20240101", "20250101",
       {"20240301T090000", "20240329T090000"}},
      {"20240312T090000", "FREQ=MONTHLY;BYDAY=2TU;COUNT=2", "20240101", "20250101",
       {"20240312T090000", "20240409T090000"}},
      {"20240129T090000", "FREQ=MONTHLY;BYDAY=5MO", "20240101", "20250101",
       {"20240129T090000", "20240429T090000", "20240729T090000", "20240930T090000", "20241230T090000"}},
      {"20240106T090000", "FREQ=MONTHLY;BYDAY=SA,SU;COUNT=3", "20240101", "20250101",
       {"20240106T090000", "20240107T090000", "20240113T090000"}},
      // The last and the first day of a month are taken in calendar order.
      {"20240101T090000", "FREQ=MONTHLY;BYMONTHDAY=-1,1;COUNT=3", "20240101", "20250101",
       {"20240101T090000", "20240131T090000", "20240201T090000"}},
      {"20240115T090000", "FREQ=MONTHLY;BYMONTHDAY=-1,1", "20240101", "20240220",
       {"20240115T090000", "20240131T090000", "20240201T090000"}},
      {"20240229T090000", "FREQ=YEARLY", "20240101", "20330101",
       {"20240229T090000", "20280229T090000", "20320229T090000"}},
      {"20240110T090000", "FREQ=YEARLY;BYMONTH=1,7;BYMONTHDAY=10;INTERVAL=2;COUNT=3", "20240101", "20300101",
       {"20240110T090000", "20240710T090000", "20260110T090000"}},
      {"20240302T090000", "FREQ=DAILY;BYMONTH=3;BYDAY=SA;COUNT=3", "20240101", "20250101",
       {"20240302T090000", "20240309T090000", "20240316T090000"}},
      {"20240301T090000", "FREQ=HOURLY;COUNT=3", "20240101", "20250101",
       {"20240301T090000", "20240301T100000", "20240301T110000"}},
      {"20240301T090000", "FREQ=FORTNIGHTLY;COUNT=5", "20240101", "20250101", {"20240301T090000"}},
      {"20240301T090000", "FREQ=DAILY;INTERVAL=0;COUNT=2", "20240101", "20250101",
       {"20240301T090000", "20240302T090000"}},
      {"20240301T090000", "FREQ=DAILY;COUNT=0", "20240101", "20250101", {"20240301T090000"}},
      {"20240301T090000", "freq=daily;count=2;wkst=MO;byhour=7", "20240101", "20250101",
       {"20240301T090000", "20240302T070000"}},
      // A timed series with a bare-date UNTIL ends at 00:00 of that day.
      {"20240301T090000", "FREQ=DAILY;UNTIL=20240303", "20240101", "20250101",
       {"20240301T090000", "20240302T090000"}},
      // A window cutting a long series.
      {"20200101T090000", "FREQ=WEEKLY;BYDAY=TU", "20240301", "20240315",
       {"20240305T090000", "20240312T090000"}},
  };
  for (const Case& c : cases) {
    // Start and rule are printed together because several rows share a start and some rules appear
    // with more than one.
    EXPECT_EQ(expand_starts(master(c.start, c.rrule), c.from, c.to), c.want) << c.start << " " << c.rrule;
  }
}

// For a date-valued series a date-valued UNTIL includes its own day, giving 1, 2 and 3 March. The
// timed row with the same UNTIL in the table above stops on 2 March, since 09:00 on 3 March lies
// after 00:00.
TEST(ExpandEvents, AllDaySeries) {
  CalEvent m = master("20240301", "FREQ=DAILY;UNTIL=20240303");
  auto inst = expand_events({m}, at("20240101"), at("20250101"));
  ASSERT_EQ(inst.size(), 3u);  // the UNTIL day itself counts
  // The id keeps the bare-date form of the master's start, although starts() would show the same
  // instant with a time.
  EXPECT_EQ(inst[2].instance_id, "20240303");
  EXPECT_EQ(inst[2].instance_end - inst[2].instance_start, 86400);
}

// An id has to match the way a RECURRENCE-ID would be written for its series. A start ending in Z
// without a zone gives ids in Z; a floating start, or one with a tzid, gives plain digits. The
// three uids differ so that no master replaces another.
TEST(ExpandEvents, InstanceIdsInTheMastersForm) {
  CalEvent floating = master("20240301T090000", "FREQ=DAILY;COUNT=2");
  CalEvent utc = master("20240301T090000Z", "FREQ=DAILY;COUNT=2", "v");
  CalEvent zoned = master("20240301T090000Z", "FREQ=DAILY;COUNT=2", "w");
  // The raw start still ends in Z here, so this shows that a set zone decides the form of the id
  // before the Z does.
  zoned.tzid = "Europe/Berlin";
  auto inst = expand_events({floating, utc, zoned}, 0, kMax);
  ASSERT_EQ(inst.size(), 6u);
  for (const CalInstance& i : inst) {
    if (i.event->icsuid == "v") {
      EXPECT_EQ(i.instance_id, epoch_to_ical_utc(i.instance_start));
    } else {
      EXPECT_EQ(i.instance_id, epoch_to_ical_local(i.instance_start));
    }
  }
}

// The rule gives 1 to 5 March. The exdate takes away the 2nd, the rdate on the 3rd merges with the
// generated one, and the rdate on the 10th is added. The 4th moves to 15:00, the cancelled 5th
// disappears, and the override of the excluded 2nd brings that day back at 17:00, which makes
// five.
TEST(ExpandEvents, ExdatesRdatesAndOverrides) {
  CalEvent m = master("20240301T090000", "FREQ=DAILY;COUNT=5");
  m.exdates = {"20240302T090000"};
  m.rdates = {"20240303T090000", "20240310T090000"};  // one already generated, one extra
  CalEvent moved = override_of(m, "20240304T090000", "20240304T150000", "o-moved");
  moved.title = "moved";
  CalEvent cancelled = override_of(m, "20240305T090000", "20240305T090000", "o-cancel");
  // Lower case here and upper case in the orphan test below: the status has to be recognised in
  // both.
  cancelled.status = "cancelled";
  CalEvent excluded = override_of(m, "20240302T090000", "20240302T170000", "o-excluded");
  auto inst = expand_events({m, moved, cancelled, excluded}, at("20240101"), at("20250101"));
  EXPECT_EQ(starts(inst), (std::vector<std::string>{"20240301T090000", "20240302T170000", "20240303T090000",
                                                    "20240304T150000", "20240310T090000"}));
  // Stops the test before the indexed checks if the count is off, since those would read past the
  // end of the result.
  ASSERT_EQ(inst.size(), 5u);
  EXPECT_TRUE(inst[1].is_override);  // the override of an excluded instant is still listed
  EXPECT_EQ(inst[1].event->id, "o-excluded");
  EXPECT_TRUE(inst[3].is_override);
  EXPECT_EQ(inst[3].event->title, "moved");
  // The id stays that of the replaced occurrence at 09:00 and not the new start at 15:00, so a
  // moved occurrence can still be found under its old id.
  EXPECT_EQ(inst[3].instance_id, "20240304T090000");
  EXPECT_EQ(inst[3].instance_end - inst[3].instance_start, 3600);
  EXPECT_FALSE(inst[4].is_override);
  EXPECT_EQ(inst[4].instance_end - inst[4].instance_start, 3600);  // master's duration
}

// An override is placed by its own start, while the occurrence it names is taken out wherever that
// lies. The daily rule gives 10 and 11 March in this window; the 11th has moved away, and two
// others have moved in from before and after it.
TEST(ExpandEvents, OverridesMovedAcrossTheWindow) {
  CalEvent m = master("20240301T090000", "FREQ=DAILY");
  // The 1 March occurrence moved into a window that starts on 10 March.
  CalEvent in = override_of(m, "20240301T090000", "20240310T200000", "o-in");
  // The 11 March occurrence moved out of it.
  CalEvent out = override_of(m, "20240311T090000", "20240401T090000", "o-out");
  // An occurrence moved into the window from after its end.
  CalEvent later = override_of(m, "20240420T090000", "20240311T200000", "o-later");
  auto inst = expand_events({m, in, out, later}, at("20240310"), at("20240312"));
  EXPECT_EQ(starts(inst), (std::vector<std::string>{"20240310T090000", "20240310T200000", "20240311T200000"}));
  EXPECT_EQ(inst[1].event->id, "o-in");
  EXPECT_EQ(inst[2].event->id, "o-later");
}

TEST(ExpandEvents, AUtcRecurrenceIdOfAZonedSeriesNamesItsInstant) {
  CalEvent m = master("20240301T090000", "FREQ=DAILY;COUNT=3");
  m.tzid = "Europe/Berlin";
  // 08:00 UTC is the 09:00 occurrence in Berlin, whatever the stored epoch
  // of an override read before zones were known says.
  CalEvent o = override_of(m, "20240302T080000Z", "20240302T100000", "o");
  // This epoch holds the digits 08:00 and so matches no 09:00 occurrence. The override can replace
  // one only if its recurrence_id text is read again in the master's zone.
  o.recurrence_epoch = at("20240302T080000");
  EXPECT_EQ(starts(expand_events({m, o}, 0, kMax)),
            (std::vector<std::string>{"20240301T090000", "20240302T100000", "20240303T090000"}));
  // 09:00 UTC is 10:00 there: no occurrence, so both are listed.
  CalEvent stray = override_of(m, "20240302T090000Z", "20240302T100000", "o");
  // Three occurrences plus the unmatched override make four instances; nothing is taken out for an
  // override that names no occurrence.
  EXPECT_EQ(starts(expand_events({m, stray}, 0, kMax)),
            (std::vector<std::string>{"20240301T090000", "20240302T090000", "20240302T100000",
                                      "20240303T090000"}));
  // A floating series has no zone to read a UTC value in.
  m.tzid.clear();
  // The override still carries the tzid copied from the master earlier, yet it no longer matches.
  // The zone of the master is the one that counts.
  EXPECT_EQ(starts(expand_events({m, o}, 0, kMax)).size(), 4u);
}

// A series is keyed by calendar and uid, not by event id. The later master with a repeated key
// replaces the earlier, while the same uid in another calendar stays separate. An override whose
// master isn't in the list is still shown, unless it is cancelled.
TEST(ExpandEvents, SeriesKeysAndOrphans) {
  CalEvent first = master("20240301T090000", "", "same");
  first.title = "first";
  CalEvent second = master("20240305T090000", "", "same");
  second.id = "m-same-2";
  CalEvent other_cal = master("20240301T090000", "", "same");
  other_cal.id = "m-other";
  other_cal.calendar_id = "cal-2";
  // The master built here is a temporary that never enters the list, which is what makes the
  // override an orphan.
  CalEvent orphan = override_of(master("20240301T090000", "", "gone"), "20240301T090000", "20240302T090000", "o");
  CalEvent orphan_cancelled = orphan;
  orphan_cancelled.id = "o2";
  orphan_cancelled.status = "CANCELLED";
  auto inst = expand_events({first, second, other_cal, orphan, orphan_cancelled}, 0, kMax);
  ASSERT_EQ(inst.size(), 3u);
  EXPECT_EQ(inst[0].event->id, "m-other");
  EXPECT_EQ(inst[1].event->id, "o");
  EXPECT_EQ(inst[2].event->id, "m-same-2");  // only the later master of a key
}

// A cancelled status removes an override but not a master: both occurrences of the series are
// still returned.
TEST(ExpandEvents, CancelledMasterStillExpands) {
  CalEvent m = master("20240301T090000", "FREQ=DAILY;COUNT=2");
  m.status = "CANCELLED";
  EXPECT_EQ(expand_events({m}, 0, kMax).size(), 2u);
}

TEST(ExpandEvents, AnUnreadableStartGivesOnlyRdates) {
  CalEvent m = master("20240301T090000", "FREQ=DAILY;COUNT=3");
  // Zero alone can't signal a failed read, as it is also the valid epoch of 19700101. The raw text
  // has to be checked as well; otherwise this rule would list three days in January 1970.
  m.start_epoch = 0;
  m.start_raw = "soon";
  m.end_epoch = 3600;
  m.rdates = {"20240310T090000"};
  EXPECT_EQ(starts(expand_events({m}, 0, kMax)), std::vector<std::string>{"20240310T090000"});
  // The epoch itself is a start like any other.
  CalEvent epoch = master("19700101", "FREQ=YEARLY;COUNT=2");
  EXPECT_EQ(starts(expand_events({epoch}, 0, kMax)),
            (std::vector<std::string>{"19700101T000000", "19710101T000000"}));
}

TEST(ExpandEvents, CapsBoundTheWork) {
  // A daily series is followed for 20,000 steps however wide the window.
  auto daily = expand_events({master("19900101T090000", "FREQ=DAILY")}, 0, kMax);
  ASSERT_EQ(daily.size(), 20000u);
  EXPECT_EQ(daily.back().instance_start, at("19900101T090000") + 19999LL * 86400);
  // 1 January 1990 is a Monday, so each week followed gives two starts, and 10400 instances mean a
  // cap of 5200 weeks. The cap is on periods, not on instances.
  EXPECT_EQ(expand_events({master("19900101T090000", "FREQ=WEEKLY;BYDAY=MO,TU")}, 0, kMax).size(), 10400u);
  EXPECT_EQ(expand_events({master("19900101T090000", "FREQ=MONTHLY")}, 0, kMax).size(), 12000u);
  EXPECT_EQ(expand_events({master("19900101T090000", "FREQ=YEARLY")}, 0, kMax).size(), 2000u);

  // Rules that can never yield, or never end, or ask for absurd numbers:
  // bounded, no overflow, the first occurrence where one exists.
  const char* rules[] = {
      "FREQ=MONTHLY;BYMONTHDAY=32;COUNT=5",
      "FREQ=MONTHLY;BYMONTHDAY=-2147483648,2147483647",
      "FREQ=MONTHLY;BYDAY=2147483647MO,-2147483648FR",
      "FREQ=YEARLY;BYMONTH=13,0,-1;COUNT=2147483647",
      "FREQ=DAILY;BYMONTH=2;BYDAY=XX",
      "FREQ=DAILY;INTERVAL=2147483647;COUNT=2147483647",
      "FREQ=WEEKLY;INTERVAL=2147483647",
      "FREQ=MONTHLY;INTERVAL=2147483647",
      "FREQ=YEARLY;INTERVAL=2147483647",
      "FREQ=DAILY;UNTIL=19000101",
      "FREQ=WEEKLY;COUNT=-5;BYDAY=;BYMONTHDAY=,",
      ";;=;FREQ;INTERVAL=;=DAILY",
  };
  for (const char* rule : rules) {
    auto inst = expand_events({master("20240301T090000", rule)}, 0, kMax);
    // Only an upper bound is checked, because these rules differ in how much they give. Returning
    // at all is half of the test, as a loop without a cap would hang here.
    EXPECT_LE(inst.size(), 12000u) << rule;
  }
  // The second step would land more than two billion years on, so the start stands alone.
  EXPECT_EQ(expand_events({master("20240301T090000", "FREQ=YEARLY;INTERVAL=2147483647")}, 0, kMax).size(), 1u);

  // Starts and ends at the ends of the number range.
  for (const char* rule : {"", "FREQ=DAILY", "FREQ=WEEKLY", "FREQ=MONTHLY", "FREQ=YEARLY"}) {
    CalEvent m = master("20240301T090000", rule);
    m.start_epoch = kMax - 10;
    // Taking this start from this end doesn't fit in 64 bits, so a length worked out by plain
    // subtraction would overflow. The result is unused; the call just has to come back.
    m.end_epoch = std::numeric_limits<int64_t>::min();
    expand_events({m}, std::numeric_limits<int64_t>::min(), kMax);
    m.start_epoch = 1;
    m.end_epoch = kMax;
    auto inst = expand_events({m}, std::numeric_limits<int64_t>::min(), 86400);
    ASSERT_FALSE(inst.empty()) << rule;
    // The length is kMax - 1, and adding it to the start of 1 gives exactly kMax. For an
    // occurrence one day later the same sum would overflow.
    EXPECT_EQ(inst[0].instance_end, kMax) << rule;
  }
}

// The later series is passed first, so the order has to come from sorting all instances together
// and not from the order of the input. The two series alternate, 08:00 and 12:00 on each of three
// days.
TEST(ExpandEvents, SortedByStartAcrossSeries) {
  CalEvent a = master("20240301T120000", "FREQ=DAILY;COUNT=3", "a");
  CalEvent b = master("20240301T080000", "FREQ=DAILY;COUNT=3", "b");
  auto inst = expand_events({a, b}, 0, kMax);
  ASSERT_EQ(inst.size(), 6u);
  for (size_t i = 1; i < inst.size(); ++i) EXPECT_LE(inst[i - 1].instance_start, inst[i].instance_start);
  EXPECT_EQ(inst[0].event->icsuid, "b");
}

}  // namespace
}  // namespace orvane
