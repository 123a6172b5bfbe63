/*
 * Checks the store's calendars and their events, including the full-text rows that go with the
 * events. The fixture opens a store in a temporary directory with two accounts, and the tests add
 * calendars first because an event needs an existing one. They write through the store's methods
 * and read back through its getters and lists, or by SQL where a row count matters. Much of this
 * concerns identity: storing the same calendar or event again must keep its first id, and each
 * event must keep exactly one full-text row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/fts_text.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

class CalendarsTest : public testing::Test {
 protected:
  void SetUp() override {
    // An error while opening the store would make the later checks meaningless, so SetUp stops on
    // it.
    ASSERT_EQ(store.store_error, "");
    std::string err;
    // Calendars can't be stored for an unknown account, so both accounts must exist before a test
    // adds any.
    for (const char* id : {"acc-1", "acc-2"}) {
      Account a;
      a.id = id;
      a.email = std::string(id) + "@example.org";
      ASSERT_TRUE(store.add_account(a, err)) << err;
    }
  }

  // Stores a calendar and returns its id.
  std::string add_calendar(const std::string& account, const std::string& path,
                           const std::string& name = "", int sort_order = 0) {
    CalendarInfo c;
    c.account_id = account;
    c.path = path;
    c.name = name;
    c.sort_order = sort_order;
    EXPECT_TRUE(store.upsert_calendar(c));
    CalendarInfo got;
    // The record carries no id, so the one the store chose is read back by account and path.
    EXPECT_TRUE(store.get_calendar_by_path(account, path, got));
    return got.id;
  }

  // Builds an event without storing it. It has no id, so the store makes one, and it belongs to
  // acc-1 whatever the calendar. The shared title "Meeting" lets a full-text query hit all events
  // that keep it.
  CalEvent event(const std::string& calendar_id, const std::string& href, const std::string& uid,
                 const std::string& recurrence_id = "") {
    CalEvent e;
    e.calendar_id = calendar_id;
    e.account_id = "acc-1";
    e.href = href;
    e.icsuid = uid;
    e.recurrence_id = recurrence_id;
    e.title = "Meeting";
    return e;
  }

  // Returns the first column of the first row, or -1 without a row, which can't be mistaken for a
  // count of 0.
  int64_t count(const std::string& sql) {
    Statement st(store.db, sql);
    return st.next_row() ? st.int64(0) : -1;
  }

  // Ids of the events whose full-text row matches the query.
  std::vector<std::string> fts_hits(const std::string& query) {
    std::vector<std::string> out;
    Statement st(store.db, "SELECT event_id FROM cal_fts WHERE cal_fts MATCH ? ORDER BY event_id");
    // Goes through fts_build_query instead of binding raw text, because MATCH expects a query
    // expression.
    st.bind_all(fts_build_query(query));
    while (st.next_row()) out.push_back(st.text(0));
    return out;
  }

  // For calendars that should hold a single event. A wrong number fails the test, and an empty
  // list gives an empty id instead of reading past the end.
  std::string only_event_id(const std::string& calendar_id) {
    std::vector<CalEvent> events = store.list_cal_events(calendar_id);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? "" : events[0].id;
  }

  // Must stay above store: members are built in the order of declaration, and the store's
  // initializer calls dir.file. They are destroyed in reverse, so the store goes before the
  // directory.
  TempDir dir;
  Store store{dir.file("calendars.db")};
};

// Account and path identify a calendar. A second upsert with both unchanged updates the row, but
// neither the id nor the visibility comes from the new record.
TEST_F(CalendarsTest, ReUpsertKeepsIdAndVisibilityAndRefreshesTheRest) {
  std::string id = add_calendar("acc-1", "/cal/work/");
  EXPECT_EQ(id.rfind("cal-", 0), 0u) << id;
  ASSERT_TRUE(store.set_calendar_visible(id, false));

  CalendarInfo c;
  c.id = "cal-other";
  c.account_id = "acc-1";
  c.path = "/cal/work/";
  c.name = "Work";
  c.description = "工作";
  c.color = "#FF0000FF";
  c.sort_order = 3;
  c.read_only = true;
  // The calendar was hidden above, so this value must lose: a refresh may not undo what
  // set_calendar_visible stored.
  c.visible = true;
  c.ctag = "ctag-2";
  c.sync_token = "token-2";
  ASSERT_TRUE(store.upsert_calendar(c));

  CalendarInfo got;
  ASSERT_TRUE(store.get_calendar(id, got));
  EXPECT_EQ(got.id, id);
  EXPECT_FALSE(got.visible);
  EXPECT_EQ(got.account_id, "acc-1");
  EXPECT_EQ(got.name, "Work");
  EXPECT_EQ(got.description, "工作");
  EXPECT_EQ(got.color, "#FF0000FF");
  EXPECT_EQ(got.sort_order, 3);
  EXPECT_TRUE(got.read_only);
  EXPECT_EQ(got.ctag, "ctag-2");
  EXPECT_EQ(got.sync_token, "token-2");
  // The id of the second record was dropped, not stored as an alias or a second row.
  EXPECT_FALSE(store.get_calendar("cal-other", got));
  EXPECT_EQ(store.list_calendars("acc-1").size(), 1u);
}

// The counterpart to the re-upsert: with no row for the account and path yet, the given id and
// visibility are used.
TEST_F(CalendarsTest, NewCalendarTakesTheRecordsIdAndVisibility) {
  CalendarInfo c;
  c.id = "cal-mine";
  c.account_id = "acc-1";
  c.path = "/hidden/";
  c.visible = false;
  ASSERT_TRUE(store.upsert_calendar(c));
  CalendarInfo got;
  ASSERT_TRUE(store.get_calendar("cal-mine", got));
  EXPECT_FALSE(got.visible);
}

TEST_F(CalendarsTest, UpsertRefusesAMissingAccountOrAnIdOfAnotherCalendar) {
  CalendarInfo c;
  c.account_id = "acc-missing";
  c.path = "/x/";
  EXPECT_FALSE(store.upsert_calendar(c));

  std::string id = add_calendar("acc-1", "/a/");
  // The path is new but the id belongs to "/a/". The upsert must fail rather than move or
  // overwrite that calendar.
  c.id = id;
  c.account_id = "acc-1";
  c.path = "/b/";
  EXPECT_FALSE(store.upsert_calendar(c));
  EXPECT_EQ(store.list_calendars("").size(), 1u);
}

TEST_F(CalendarsTest, ListsBySortOrderThenNameOfOneOrAllAccounts) {
  add_calendar("acc-1", "/1/", "b", 1);
  add_calendar("acc-2", "/2/", "a", 1);
  add_calendar("acc-1", "/3/", "Z", 0);
  add_calendar("acc-1", "/4/", "a", 1);

  std::vector<std::string> all;
  for (const CalendarInfo& c : store.list_calendars("")) all.push_back(c.path);
  // Sort order comes first, so "Z" with 0 leads. Among those with 1, both "a" calendars come
  // before "b", across accounts.
  EXPECT_EQ(all, (std::vector<std::string>{"/3/", "/2/", "/4/", "/1/"}));

  std::vector<std::string> one;
  for (const CalendarInfo& c : store.list_calendars("acc-1")) one.push_back(c.path);
  EXPECT_EQ(one, (std::vector<std::string>{"/3/", "/4/", "/1/"}));

  CalendarInfo got;
  // An empty account matches the path in any account, while a named one must own the calendar, as
  // the last check shows.
  EXPECT_TRUE(store.get_calendar_by_path("", "/2/", got));
  EXPECT_EQ(got.account_id, "acc-2");
  EXPECT_FALSE(store.get_calendar_by_path("acc-1", "/2/", got));
}

// The setter reports whether the write ran, not whether a row was hit, so true is no proof that
// the calendar exists.
TEST_F(CalendarsTest, SetVisibleOfAMissingCalendarIsTrueAndChangesNothing) {
  std::string id = add_calendar("acc-1", "/a/");
  EXPECT_TRUE(store.set_calendar_visible("cal-missing", false));
  CalendarInfo got;
  ASSERT_TRUE(store.get_calendar(id, got));
  EXPECT_TRUE(got.visible);
}

TEST_F(CalendarsTest, DeleteCalendarTakesItsEventsAndFullTextRowsOnly) {
  std::string gone = add_calendar("acc-1", "/gone/");
  std::string kept = add_calendar("acc-1", "/kept/");
  ASSERT_TRUE(store.upsert_cal_event(event(gone, "/gone/1.ics", "u1")));
  ASSERT_TRUE(store.upsert_cal_event(event(gone, "/gone/2.ics", "u2")));
  // Shares its uid with an event of the other calendar, so a delete that went by uid alone would
  // take it too.
  ASSERT_TRUE(store.upsert_cal_event(event(kept, "/kept/1.ics", "u1")));

  // Unlike set_calendar_visible, deleting an unknown calendar returns false.
  EXPECT_FALSE(store.delete_calendar("cal-missing"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_events"), 3);

  ASSERT_TRUE(store.delete_calendar(gone));
  CalendarInfo c;
  EXPECT_FALSE(store.get_calendar(gone, c));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_events WHERE calendar_id='" + gone + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_events"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_fts"), 1);
  // All three events had the title "Meeting", so a full-text row left over from the deleted
  // calendar would appear as an extra hit.
  EXPECT_EQ(fts_hits("Meeting"), (std::vector<std::string>{only_event_id(kept)}));
}

TEST_F(CalendarsTest, EventIdentityKeepsTheFirstIdAndRecurrenceIdMakesAnotherRow) {
  std::string cal = add_calendar("acc-1", "/c/");
  CalEvent e = event(cal, "/c/1.ics", "uid-1");
  ASSERT_TRUE(store.upsert_cal_event(e));
  std::string id = only_event_id(cal);
  EXPECT_EQ(id.rfind("evt-", 0), 0u) << id;

  // Calendar, href, uid and recurrence id stay the same, so this must update the existing row and
  // ignore the new id.
  e.id = "evt-other";
  e.etag = "\"2\"";
  e.start_epoch = 100;
  ASSERT_TRUE(store.upsert_cal_event(e));
  EXPECT_EQ(only_event_id(cal), id);
  CalEvent got;
  EXPECT_FALSE(store.get_cal_event("evt-other", got));
  ASSERT_TRUE(store.get_cal_event(id, got));
  EXPECT_EQ(got.etag, "\"2\"");
  EXPECT_EQ(got.start_epoch, 100);

  // Same href and uid as the series, but the recurrence id makes it an event of its own, with its
  // own id and full-text row.
  CalEvent override_ = event(cal, "/c/1.ics", "uid-1", "20240102T090000Z");
  override_.id = "evt-override";
  ASSERT_TRUE(store.upsert_cal_event(override_));
  EXPECT_EQ(store.list_cal_events(cal).size(), 2u);
  ASSERT_TRUE(store.get_cal_event("evt-override", got));
  EXPECT_EQ(got.recurrence_id, "20240102T090000Z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_fts"), 2);
}

TEST_F(CalendarsTest, EventRoundTripsEveryMember) {
  std::string cal = add_calendar("acc-1", "/c/");
  CalEvent e;
  e.id = "evt-full";
  e.calendar_id = cal;
  e.account_id = "acc-1";
  e.icsuid = "uid-full";
  e.href = "/c/full.ics";
  e.etag = "\"e1\"";
  e.ics = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  e.title = "评审会议";
  e.description = "desc";
  e.location = "Room 1";
  e.status = "";
  e.organizer_name = "Ann";
  e.organizer_email = "ann@example.org";
  // The second attendee has an empty partstat, which must come back empty and still appear in the
  // stored JSON.
  e.attendees = {{"Ann", "a@x", "ACCEPTED"}, {"Bo", "b@x", ""}};
  // One day before 1970 began, so negative times must survive.
  e.start_epoch = -86400;
  // Above 4294967295, so the value would be damaged anywhere it passed through 32 bits.
  e.end_epoch = 5000000000;
  e.all_day = true;
  e.tzid = "Europe/Berlin";
  e.start_raw = "19691231";
  e.end_raw = "21280611";
  e.rrule = "FREQ=WEEKLY";
  e.exdates = {"19700107", "19700114"};
  e.rdates = {"19700120"};
  e.recurrence_id = "";
  e.recurrence_epoch = 0;
  e.has_alarm = true;
  e.alarm_offset_seconds = -900;
  e.sequence_no = 7;
  ASSERT_TRUE(store.upsert_cal_event(e));

  CalEvent got;
  ASSERT_TRUE(store.get_cal_event("evt-full", got));
  EXPECT_EQ(got.calendar_id, cal);
  EXPECT_EQ(got.icsuid, "uid-full");
  EXPECT_EQ(got.ics, e.ics);
  EXPECT_EQ(got.title, "评审会议");
  EXPECT_EQ(got.status, "");  // an empty status stays empty
  EXPECT_EQ(got.organizer_email, "ann@example.org");
  ASSERT_EQ(got.attendees.size(), 2u);
  EXPECT_EQ(got.attendees[0].name, "Ann");
  EXPECT_EQ(got.attendees[0].partstat, "ACCEPTED");
  EXPECT_EQ(got.attendees[1].email, "b@x");
  EXPECT_EQ(got.attendees[1].partstat, "");
  EXPECT_EQ(got.start_epoch, -86400);
  EXPECT_EQ(got.end_epoch, 5000000000);
  EXPECT_TRUE(got.all_day);
  EXPECT_EQ(got.tzid, "Europe/Berlin");
  EXPECT_EQ(got.start_raw, "19691231");
  EXPECT_EQ(got.end_raw, "21280611");
  EXPECT_EQ(got.rrule, "FREQ=WEEKLY");
  EXPECT_EQ(got.exdates, e.exdates);
  EXPECT_EQ(got.rdates, e.rdates);
  EXPECT_TRUE(got.has_alarm);
  EXPECT_EQ(got.alarm_offset_seconds, -900);
  EXPECT_EQ(got.sequence_no, 7);

  // Pins the stored text itself, not just the round trip: the keys are in alphabetical order and
  // the attendees in the order given.
  Statement st(store.db, "SELECT attendees_json FROM cal_events WHERE id='evt-full'");
  ASSERT_TRUE(st.next_row());
  EXPECT_EQ(st.text(0), R"([{"email":"a@x","name":"Ann","partstat":"ACCEPTED"},)"
                        R"({"email":"b@x","name":"Bo","partstat":""}])");
}

TEST_F(CalendarsTest, TitleChangeLeavesOneFullTextRowWithTheNewText) {
  std::string cal = add_calendar("acc-1", "/c/");
  CalEvent e = event(cal, "/c/1.ics", "uid-1");
  e.title = "Budget review";
  e.organizer_name = "Ann";
  e.attendees = {{"Bo", "bo@example.org", "ACCEPTED"}};
  ASSERT_TRUE(store.upsert_cal_event(e));
  std::string id = only_event_id(cal);
  EXPECT_EQ(fts_hits("budget"), (std::vector<std::string>{id}));
  // "bo" is in no title here, only in an attendee, so the full-text row covers more than the
  // title.
  EXPECT_EQ(fts_hits("bo"), (std::vector<std::string>{id}));

  e.title = "季度计划";
  ASSERT_TRUE(store.upsert_cal_event(e));
  // An upsert that only added the new text would leave 2 rows here, and the old title could still
  // be found.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_fts WHERE event_id='" + id + "'"), 1);
  EXPECT_TRUE(fts_hits("budget").empty());
  // The query is the second half of an unbroken Chinese title, so a match doesn't depend on spaces
  // between words.
  EXPECT_EQ(fts_hits("计划"), (std::vector<std::string>{id}));
}

TEST_F(CalendarsTest, EventOfAMissingCalendarOrATakenIdIsRefusedWithoutFullTextRow) {
  // The refused event must leave nothing in either table, or search would return an id without an
  // event.
  EXPECT_FALSE(store.upsert_cal_event(event("cal-missing", "/x.ics", "u")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_fts"), 0);

  std::string cal = add_calendar("acc-1", "/c/");
  CalEvent first = event(cal, "/c/1.ics", "u1");
  first.id = "evt-taken";
  ASSERT_TRUE(store.upsert_cal_event(first));
  // Another href and uid make this a new event, but its id is taken. Neither the row nor its
  // full-text entry may be written.
  CalEvent clash = event(cal, "/c/2.ics", "u2");
  clash.id = "evt-taken";
  clash.title = "Clash";
  EXPECT_FALSE(store.upsert_cal_event(clash));
  EXPECT_TRUE(fts_hits("clash").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_fts"), 1);
}

TEST_F(CalendarsTest, ResourceListEtagAndDeleteCoverMasterAndOverrides) {
  std::string cal = add_calendar("acc-1", "/c/");
  std::string other = add_calendar("acc-1", "/o/");
  CalEvent master = event(cal, "/c/series.ics", "s");
  master.start_epoch = 300;
  CalEvent late = event(cal, "/c/series.ics", "s", "R2");
  late.start_epoch = 900;
  CalEvent early = event(cal, "/c/series.ics", "s", "R1");
  early.start_epoch = 100;
  CalEvent single = event(cal, "/c/single.ics", "x");
  single.start_epoch = 200;
  // Same href and uid in another calendar, to show that the calls by href stay within the calendar
  // they are given.
  CalEvent elsewhere = event(other, "/c/series.ics", "s");
  for (const CalEvent& e : {master, late, early, single, elsewhere}) {
    ASSERT_TRUE(store.upsert_cal_event(e));
  }

  std::vector<std::string> ids;
  for (const CalEvent& e : store.list_cal_events_by_href(cal, "/c/series.ics")) {
    ids.push_back(e.recurrence_id);
  }
  // Sorted by start: R1 at 100, the master with its empty recurrence id at 300, R2 at 900. The
  // master doesn't come first by rule.
  EXPECT_EQ(ids, (std::vector<std::string>{"R1", "", "R2"}));

  ASSERT_TRUE(store.set_cal_etag_by_href(cal, "/c/series.ics", "\"new\""));
  for (const CalEvent& e : store.list_cal_events(cal)) {
    // The new etag reaches the master and both overrides, while the single event keeps its empty
    // one.
    EXPECT_EQ(e.etag, e.href == "/c/series.ics" ? "\"new\"" : "") << e.recurrence_id;
  }
  EXPECT_EQ(store.list_cal_events(other)[0].etag, "");

  ASSERT_TRUE(store.delete_cal_events_by_href(cal, "/c/series.ics"));
  EXPECT_EQ(store.list_cal_events(cal).size(), 1u);
  EXPECT_EQ(store.list_cal_events(other).size(), 1u);
  // Five events were stored and three deleted; the single event and the one in the other calendar
  // remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_fts"), 2);

  // An href without rows is no error for the delete or for the etag setter.
  EXPECT_TRUE(store.delete_cal_events_by_href(cal, "/c/none.ics"));
  EXPECT_TRUE(store.set_cal_etag_by_href(cal, "/c/none.ics", "\"e\""));
}

TEST_F(CalendarsTest, RefreshCarryingIdsOverLeavesOneFullTextRowPerEvent) {
  // A changed resource is refreshed by deleting its rows and storing the
  // parsed events again under their old ids.
  std::string cal = add_calendar("acc-1", "/c/");
  CalEvent master = event(cal, "/c/s.ics", "s");
  master.title = "Standup";
  CalEvent override_ = event(cal, "/c/s.ics", "s", "R1");
  override_.title = "Standup moved";
  ASSERT_TRUE(store.upsert_cal_event(master));
  ASSERT_TRUE(store.upsert_cal_event(override_));
  std::vector<CalEvent> old = store.list_cal_events_by_href(cal, "/c/s.ics");
  ASSERT_EQ(old.size(), 2u);

  ASSERT_TRUE(store.delete_cal_events_by_href(cal, "/c/s.ics"));
  // Works on a copy, which keeps the old id but gets a new title; old itself stays unchanged for
  // the check below.
  for (CalEvent e : old) {
    e.title = e.recurrence_id.empty() ? "Retro" : "Retro moved";
    ASSERT_TRUE(store.upsert_cal_event(e));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_fts"), 2);
  for (const CalEvent& e : old) {
    // Checked for each id as well, since a total of 2 could also come from one event with two rows
    // and one with none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cal_fts WHERE event_id='" + e.id + "'"), 1) << e.id;
  }
  EXPECT_TRUE(fts_hits("standup").empty());
  EXPECT_EQ(fts_hits("retro").size(), 2u);
}

}  // namespace
}  // namespace orvane
