/*
 * Runs caldav_sync_account against live Radicale and Xandikos servers, through a fault proxy and
 * against scripted HTTP answers, and checks the returned CalSyncOutcome together with what the
 * Store holds afterwards. The fixtures pair a fresh store and account with helpers that change the
 * server directly, so a test alters the server first, syncs, then compares. State passes from one
 * sync to the next through the stored calendar's sync_token and ctag, and many tests plant or
 * compare those two. The live tests show whole behaviour, while the scripted ones at the end pin
 * down exact request bodies, request counts and the order of answers.
 */
#include "dav/caldav_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "canned_http.h"
#include "peers/dav_fault_proxy.h"
#include "dav_server.h"
#include "radicale.h"
#include "removed_while_syncing.h"
#include "xandikos.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

using peers::DavFaultProxy;
using testing::CannedHttp;
using Fault = DavFaultProxy::Fault;

// The window handed to every sync, in epoch seconds at UTC midnight: 1798761600 - 1767225600 =
// 31536000, which is 365 days. Events given dates in these tests are placed relative to it, so
// moving the window means moving them too.
const int64_t kFrom = 1767225600;  // 2026-01-01
const int64_t kTo = 1798761600;    // 2027-01-01

// Takes the text after the last colon and lets atoi stop at the first non-digit, so a URL ending
// in ":5232/" gives 5232. A URL without a port gives 0, because what follows the scheme's colon
// starts with slashes.
int port_of(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

// The outcome names calendars by their local store id, so callers pass cal.id here and not the
// server path.
bool listed(const CalSyncOutcome& o, const std::string& id) {
  return std::find(o.changed_calendars.begin(), o.changed_calendars.end(), id) != o.changed_calendars.end();
}

// Local id of each stored event by "title@recurrence-id".
std::map<std::string, std::string> ids_by_title(Store& store, const std::string& calendar_id) {
  // A series master has an empty recurrence id, so its key ends in "@" as in "Series@", while an
  // override reads "Moved@20260303T100000Z". Two events with the same title and recurrence id
  // would fall onto one key, so tests that check size() need distinct titles.
  std::map<std::string, std::string> out;
  for (const CalEvent& e : store.list_cal_events(calendar_id)) out[e.title + "@" + e.recurrence_id] = e.id;
  return out;
}

// Fixture for the shared Radicale user. Each test gets a new store, but the server's home is
// shared with other tests, which is why counts over the whole home are compared with "at least".
// The dav client writes straight to the server and leaves the store alone, so the store learns of
// a change only from the next sync().
class CaldavSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store.store_error, "");
    account.id = "acc-1";
    account.email = "someone@example.org";
    account.username = peers::value("RADICALE_USER");
    account.dav_base_url = testing::radicale_url() + "/";
    std::string err;
    ASSERT_TRUE(store.add_account(account, err)) << err;
  }

  // The password travels beside the account instead of inside it. An empty cancel function means
  // that the run cannot be cancelled.
  CalSyncOutcome sync(const std::function<bool()>& cancel = {}) {
    return caldav_sync_account(store, account, peers::value("RADICALE_PASSWORD"), kFrom, kTo, cancel);
  }

  // Creating a resource and overwriting one are both accepted (201 or 204), so the same helper
  // serves for new events and for changes. A failed ASSERT returns from this helper only; the test
  // is marked failed but goes on.
  void put(const std::string& href, const std::string& ics) {
    DavResponse r = dav.request("PUT", dav.resolve(href), ics, "text/calendar; charset=utf-8", {});
    ASSERT_TRUE(r.ok && (r.status == 201 || r.status == 204)) << r.status << r.body;
  }

  void remove(const std::string& href) {
    DavResponse r = dav.request("DELETE", dav.resolve(href), "", "", {});
    ASSERT_EQ(r.status, 200);
  }

  // Uses EXPECT because ASSERT needs a function returning void. If the path is not stored, the
  // test is marked failed and the caller gets a default CalendarInfo with an empty id.
  CalendarInfo stored(const std::string& path) {
    CalendarInfo c;
    EXPECT_TRUE(store.get_calendar_by_path(account.id, path, c)) << path;
    return c;
  }

  // Stores an event the server had once but has no longer, starting at start.
  void add_local_only(const CalendarInfo& cal, const std::string& href, int64_t start) {
    CalEvent e;
    e.calendar_id = cal.id;
    e.account_id = account.id;
    e.href = href;
    e.icsuid = href;
    e.title = "local only";
    // The etag must not be empty. An event without one counts as never written to a server, and a
    // window refresh would keep it instead of removing it.
    e.etag = "\"gone from the server\"";
    e.start_epoch = start;
    e.end_epoch = start + 3600;
    ASSERT_TRUE(store.upsert_cal_event(e));
  }

  // The order matters: dir must exist before store opens its file in it, and since members are
  // destroyed in reverse, the store goes before the directory does.
  TempDir dir;
  Store store{dir.file("store.db")};
  Account account;
  CalDav dav = testing::radicale_client();
};

// Builds one resource holding a daily series of five, 2 to 6 March 2026 at 10:00 UTC, plus one
// override per given day. The day "03" moves the occurrence 20260303T100000Z to 11:00. Days need
// two digits from "02" to "06" to match an occurrence. All parts share one UID, so a single href
// yields several stored events.
std::string series(const std::vector<std::string>& override_days) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:series-1\r\n"
                     "DTSTAMP:20260101T000000Z\r\nDTSTART:20260302T100000Z\r\nDURATION:PT1H\r\n"
                     "RRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Series\r\nEND:VEVENT\r\n";
  for (const std::string& day : override_days) {
    text += "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:202603" + day +
            "T100000Z\r\nDTSTART:202603" + day + "T110000Z\r\nDURATION:PT1H\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

// Takes one calendar through three syncs: the first without a token, a quiet one, and one with a
// deletion, an addition and a change. The ids saved in before are what show later that unchanged
// events were kept in place and not stored anew.
TEST_F(CaldavSyncTest, FirstSyncThenChangesThroughTheToken) {
  std::string path = testing::make_calendar("sync", "Sync me");
  put(path + "a.ics", testing::vevent_text("a-1", "A"));
  put(path + "series.ics", series({"03"}));
  // A calendar known locally that the server does not list. The first sync must drop it, since a
  // listing that does name calendars is taken as complete.
  CalendarInfo vanished;
  vanished.account_id = account.id;
  vanished.path = testing::radicale_home() + "vanished-calendar/";
  ASSERT_TRUE(store.upsert_calendar(vanished));

  CalSyncOutcome first = sync();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_FALSE(first.no_caldav);
  EXPECT_FALSE(first.used_token_fallback);
  EXPECT_GE(first.calendar_count, 1);
  CalendarInfo cal = stored(path);
  EXPECT_EQ(cal.name, "Sync me");
  EXPECT_FALSE(cal.sync_token.empty());
  EXPECT_TRUE(listed(first, cal.id));
  EXPECT_FALSE(store.get_calendar_by_path(account.id, vanished.path, vanished));
  std::map<std::string, std::string> before = ids_by_title(store, cal.id);
  // Two resources give three stored events: A, the series master and its moved override.
  ASSERT_EQ(before.size(), 3u);
  ASSERT_TRUE(before.count("A@"));
  ASSERT_TRUE(before.count("Series@"));
  ASSERT_TRUE(before.count("Moved@20260303T100000Z"));
  for (const CalEvent& e : store.list_cal_events(cal.id)) {
    EXPECT_EQ(e.account_id, account.id);
    EXPECT_FALSE(e.etag.empty());
    // rfind with position 0 can match only at the start, so this is a test that the href begins
    // with the calendar's path.
    EXPECT_EQ(e.href.rfind(path, 0), 0u) << e.href;
  }

  // Nothing changed: the calendar isn't reported.
  CalSyncOutcome quiet = sync();
  ASSERT_TRUE(quiet.ok) << quiet.error;
  EXPECT_FALSE(listed(quiet, cal.id));
  // Compares the local ids as well as the titles, so a sync that deleted and stored the same
  // events again would fail here.
  EXPECT_EQ(ids_by_title(store, cal.id), before);

  // A deletion, a new resource, and a series whose override moved.
  remove(path + "a.ics");
  put(path + "b.ics", testing::vevent_text("b-1", "B"));
  // Overwrites the series so that the override for the 3rd is gone and one for the 4th takes its
  // place. The sync has to drop the old override although the resource itself still exists.
  put(path + "series.ics", series({"04"}));
  CalSyncOutcome second = sync();
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_FALSE(second.used_token_fallback);
  EXPECT_TRUE(listed(second, cal.id));
  EXPECT_GE(second.deleted, 1);
  // Only b.ics and series.ics changed, yet at least three are expected: B, the series master and
  // its override. The count is of events, not of resources.
  EXPECT_GE(second.fetched, 3);
  std::map<std::string, std::string> after = ids_by_title(store, cal.id);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_FALSE(after.count("A@"));
  EXPECT_TRUE(after.count("B@"));
  // The master is recognised across the rewrite and keeps its local id. The override for the 4th
  // has another recurrence id than the one for the 3rd, so it is a different event and must get an
  // id of its own.
  EXPECT_EQ(after["Series@"], before["Series@"]);
  ASSERT_TRUE(after.count("Moved@20260304T100000Z"));
  EXPECT_NE(after["Moved@20260304T100000Z"], before["Moved@20260303T100000Z"]);
  EXPECT_NE(stored(path).sync_token, cal.sync_token);
}

// A resource the store refuses fails the run, named, and must come again:
// the calendar keeps its old token until every change of a round is stored.
TEST_F(CaldavSyncTest, AChangeTheStoreRefusedFailsTheRunAndComesAgain) {
  std::string path = testing::make_calendar("refused", "Refused");
  put(path + "a.ics", testing::vevent_text("a-1", "A"));
  ASSERT_TRUE(sync().ok);
  // Kept to show two things: the refused run must leave exactly this token, and the repeated run
  // must move past it. Were the token advanced too early, the server would no longer report b.ics
  // as a change.
  const std::string token = stored(path).sync_token;

  put(path + "b.ics", testing::vevent_text("b-1", "B"));
  std::string err;
  // Makes SQLite abort the insert of any event whose href ends in "b.ics", so the failure arises
  // in the store while the server's answers stay good. Being a TEMP trigger, it belongs to this
  // database connection and is not written to the store's file.
  ASSERT_TRUE(store.exec("CREATE TEMP TRIGGER refuse_b BEFORE INSERT ON cal_events "
                         "WHEN NEW.href LIKE '%b.ics' BEGIN SELECT RAISE(ABORT,'refused'); END",
                         err))
      << err;
  CalSyncOutcome refused = sync();
  EXPECT_FALSE(refused.ok);
  // A store failure is reported as "local", apart from the "network" and "auth" categories that
  // failures on the server's side get in the tests below.
  EXPECT_EQ(refused.category, "local");
  EXPECT_NE(refused.error.find("calendar resource could not be stored: " + path + "b.ics"), std::string::npos)
      << refused.error;
  EXPECT_FALSE(ids_by_title(store, stored(path).id).count("B@"));
  EXPECT_EQ(stored(path).sync_token, token);

  ASSERT_TRUE(store.exec("DROP TRIGGER refuse_b", err)) << err;
  CalSyncOutcome again = sync();
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(ids_by_title(store, stored(path).id).count("B@"));
  EXPECT_NE(stored(path).sync_token, token);
}

// Shows the two ways on from a refused token. The stored ctag decides: if it equals the server's,
// nothing changed and a new token is enough; if it differs, the window has to be read again. The
// orphan event tells which way was taken, since only the window query can remove it.
TEST_F(CaldavSyncTest, RejectedTokenFallsBackToWindowOnlyWhenCtagMoved) {
  std::string path = testing::make_calendar("fallback");
  put(path + "a.ics", testing::vevent_text("fa-1", "A", "20260601T090000Z"));
  ASSERT_TRUE(sync().ok);
  CalendarInfo cal = stored(path);
  std::string a_id = ids_by_title(store, cal.id)["A@"];
  ASSERT_FALSE(a_id.empty());
  // Starts one day into the window, so a window refresh is entitled to judge it. The etag set by
  // the helper marks it as once seen on the server.
  add_local_only(cal, path + "orphan.ics", kFrom + 86400);

  // Same ctag: only a fresh token is fetched; the local-only resource, which
  // only the window query could show gone, stays.
  CalendarInfo bad = cal;
  // Only the token is spoiled here; the ctag copied from cal still agrees with the server, which
  // is what selects the short way.
  bad.sync_token = "http://radicale.org/ns/sync/not-a-token";
  ASSERT_TRUE(store.upsert_calendar(bad));
  CalSyncOutcome same_ctag = sync();
  ASSERT_TRUE(same_ctag.ok) << same_ctag.error;
  EXPECT_TRUE(same_ctag.used_token_fallback);
  EXPECT_TRUE(listed(same_ctag, cal.id));
  EXPECT_EQ(store.list_cal_events_by_href(cal.id, path + "orphan.ics").size(), 1u);
  // Nothing changed on the server in between, so the fresh token equals the one stored before it
  // was spoiled.
  EXPECT_EQ(stored(path).sync_token, cal.sync_token);

  // A moved ctag: the window query runs and removes it.
  bad.ctag = "stale";
  ASSERT_TRUE(store.upsert_calendar(bad));
  CalSyncOutcome moved_ctag = sync();
  ASSERT_TRUE(moved_ctag.ok) << moved_ctag.error;
  EXPECT_TRUE(moved_ctag.used_token_fallback);
  EXPECT_TRUE(store.list_cal_events_by_href(cal.id, path + "orphan.ics").empty());
  EXPECT_GE(moved_ctag.deleted, 1);
  // The reload covers A as well and must find the existing event again: its local id stays the
  // same.
  EXPECT_EQ(ids_by_title(store, cal.id)["A@"], a_id);
  CalendarInfo now = stored(path);
  EXPECT_EQ(now.sync_token, cal.sync_token);
  EXPECT_EQ(now.ctag, cal.ctag);
}

TEST_F(CaldavSyncTest, CancelStopsBetweenCalendars) {
  testing::make_calendar("cancel-1");
  testing::make_calendar("cancel-2");
  int asked = 0;
  // The callback answers false the first time and true the second. One calendar is synced in
  // between, so the run stops before the next with a count of 1 and one calendar stored. A
  // cancelled run is not ok, yet it carries no error text.
  CalSyncOutcome out = sync([&] { return ++asked == 2; });
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.cancelled);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.calendar_count, 1);
  EXPECT_EQ(store.list_calendars(account.id).size(), 1u);
}

TEST_F(CaldavSyncTest, AccountsWithoutCalendarService) {
  // This account has an id but no server address or user name. That counts as having no calendar
  // service, which is a normal result and not a failure.
  Account bare;
  bare.id = account.id;
  CalSyncOutcome none = caldav_sync_account(store, bare, "x", kFrom, kTo, {});
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.no_caldav);

  // Discovery finds nothing: calendars stored earlier are kept.
  CalendarInfo old;
  old.account_id = account.id;
  old.path = "/somewhere/";
  ASSERT_TRUE(store.upsert_calendar(old));
  // Shares the local account id with account but logs in as another user, whose discovery finds no
  // calendars. The stored "/somewhere/" then has to survive, unlike the vanished calendar in the
  // first test, where discovery did find calendars.
  Account bob = account;
  bob.username = peers::value("RADICALE_OTHER_USER");
  CalSyncOutcome empty = caldav_sync_account(store, bob, peers::value("RADICALE_OTHER_PASSWORD"), kFrom, kTo, {});
  EXPECT_TRUE(empty.ok) << empty.error;
  EXPECT_TRUE(empty.no_caldav);
  EXPECT_EQ(store.list_calendars(account.id).size(), 1u);

  // The right user with a wrong password. A refusal must come back as "auth" and be told apart
  // from the empty discovery above, which is ok.
  CalSyncOutcome refused = caldav_sync_account(store, account, "wrong", kFrom, kTo, {});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "calendar discovery refused: the server did not accept the user name and password (127.0.0.1 answered: "
            "HTTP/1.0 401 Unauthorized)");
  EXPECT_EQ(refused.category, "auth");
}

// ---- Xandikos --------------------------------------------------------------

class CaldavXandikos : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store.store_error, "");
    account.id = "acc-x";
    account.email = "carol@example.org";
    account.username = peers::value("XANDIKOS_USER");
    account.dav_base_url = testing::xandikos_url() + "/";
    std::string err;
    ASSERT_TRUE(store.add_account(account, err)) << err;
  }

  CalSyncOutcome sync() {
    return caldav_sync_account(store, account, peers::value("XANDIKOS_PASSWORD"), kFrom, kTo, {});
  }

  void put(const std::string& href, const std::string& ics) {
    DavResponse r = dav.request("PUT", dav.resolve(href), ics, "text/calendar; charset=utf-8", {});
    ASSERT_TRUE(r.ok && (r.status == 201 || r.status == 204)) << r.status << r.body;
  }

  CalendarInfo stored(const std::string& path) {
    CalendarInfo c;
    EXPECT_TRUE(store.get_calendar_by_path(account.id, path, c)) << path;
    return c;
  }

  TempDir dir;
  Store store{dir.file("store.db")};
  Account account;
  CalDav dav = testing::xandikos_client();
};

// One test, its steps in turn: a calendar whose REPORTs fail makes the sync
// of the home fail while it does (for the user the proxy fails them for).
TEST_F(CaldavXandikos, FailedFirstSyncWritableCalendarsAndUnknownTokens) {
  std::string path = testing::make_xandikos_collection("first");
  put(path + "a.ics", testing::vevent_text("xa-1", "A"));
  put(path + "b.ics", testing::vevent_text("xb-1", "B", "20260601T090000Z"));

  // The first sync fails after the listing named the calendar and its token.
  const std::string marker = peers::value("XANDIKOS_DIR") + path.substr(0, path.size() - 1) + ".fail-reports";
  // The temporary stream is closed at the end of this statement, so the marker is on disk before
  // the sync starts.
  std::ofstream(marker).put('x');
  // Only the sync runs as the failing user. The user name is put back and the marker removed right
  // afterwards, so the later steps meet a healthy server.
  account.username = peers::value("XANDIKOS_FAILING_USER");
  CalSyncOutcome failed = sync();
  account.username = peers::value("XANDIKOS_USER");
  std::remove(marker.c_str());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "calendar-query failed with HTTP 503");
  // The failed calendar is stored nevertheless, but with empty token and ctag. Had either been
  // taken from the listing, the next run could believe that it already held the events.
  CalendarInfo cal = stored(path);
  EXPECT_EQ(cal.sync_token, "");
  EXPECT_EQ(cal.ctag, "");
  EXPECT_FALSE(cal.read_only) << "Xandikos grants the all privilege";

  // The next run fetches everything.
  CalSyncOutcome healthy = sync();
  ASSERT_TRUE(healthy.ok) << healthy.error;
  // An empty token is a first sync and not a refused one, so fetching everything does not count as
  // a fallback.
  EXPECT_FALSE(healthy.used_token_fallback);
  EXPECT_TRUE(listed(healthy, cal.id));
  EXPECT_EQ(ids_by_title(store, cal.id).size(), 2u);
  cal = stored(path);
  EXPECT_FALSE(cal.sync_token.empty());
  EXPECT_FALSE(cal.ctag.empty());

  // A token the server does not know is answered 500: a full reload, then
  // a fresh token.
  put(path + "c.ics", testing::vevent_text("xc-1", "C", "20260701T090000Z"));
  CalendarInfo unknown = cal;
  unknown.sync_token = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_TRUE(store.upsert_calendar(unknown));
  CalSyncOutcome fallback = sync();
  ASSERT_TRUE(fallback.ok) << fallback.error;
  EXPECT_TRUE(fallback.used_token_fallback);
  EXPECT_TRUE(listed(fallback, cal.id));
  std::map<std::string, std::string> titles = ids_by_title(store, cal.id);
  EXPECT_EQ(titles.size(), 3u);
  EXPECT_TRUE(titles.count("C@"));
  EXPECT_NE(stored(path).sync_token, unknown.sync_token);
  EXPECT_FALSE(stored(path).sync_token.empty());
}

// Faults drawn at random from a fixed seed over several runs: a run that
// meets one fails, keeps the calendar's token and deletes nothing; the
// first whole run leaves the store as the server is.
TEST_F(CaldavXandikos, RandomFaultsNeitherLoseNorFakeAChange) {
  // The sync goes through the proxy, while dav keeps talking to Xandikos directly. The rules can
  // therefore disturb a sync but not the writes that set up the test.
  DavFaultProxy proxy(port_of(testing::xandikos_url()), 2026);
  account.dav_base_url = proxy.url() + "/";
  std::string path = testing::make_xandikos_collection("random");
  std::map<std::string, std::string> on_server;  // href -> title
  auto write = [&](int i, const std::string& title) {
    std::string href = path + "e" + std::to_string(i) + ".ics";
    // The path is part of the UID, so events of this collection cannot share a UID with those of
    // another one.
    put(href, testing::vevent_text("e" + std::to_string(i) + "-" + path, title));
    on_server[href] = title;
  };
  // Runs before any rule is added, so the store starts whole with e0 to e23. Afterwards e0 to e5
  // are deleted, e6 to e11 rewritten and e24 to e31 added, which leaves 24 - 6 + 8 = 26 events on
  // the server.
  for (int i = 0; i < 24; ++i) write(i, "first " + std::to_string(i));
  ASSERT_TRUE(sync().ok);
  std::set<std::string> removed;
  for (int i = 0; i < 6; ++i) {
    std::string href = path + "e" + std::to_string(i) + ".ics";
    ASSERT_EQ(dav.request("DELETE", dav.resolve(href), "", "", {}).status / 100, 2);
    on_server.erase(href);
    removed.insert(href);
  }
  for (int i = 6; i < 12; ++i) write(i, "second " + std::to_string(i));
  for (int i = 24; i < 32; ++i) write(i, "new " + std::to_string(i));

  // Any REPORT to the calendar: an answer cut at 40 %, the request dropped,
  // or a 503.
  for (auto [fault, chance] : {std::pair{Fault::cut, 0.35}, {Fault::drop, 0.15}, {Fault::unavailable, 0.15}}) {
    DavFaultProxy::Rule rule;
    rule.fault = fault;
    rule.method = "REPORT";
    rule.path_prefix = path;
    rule.fraction = 0.4;
    rule.chance = chance;
    proxy.add(rule);
  }
  int failed = 0;
  bool whole = false;
  // Each run is judged by its own outcome. A failed one must leave the token it started with,
  // whether it comes before or after a whole run.
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    std::string token = stored(path).sync_token;
    CalSyncOutcome out = sync();
    if (out.ok) {
      whole = true;
      continue;
    }
    failed += 1;
    EXPECT_EQ(stored(path).sync_token, token);
    // Once a run has succeeded, the deletions have rightly been applied, so the check that the
    // removed events are still there holds only before that.
    if (whole) continue;
    for (const std::string& href : removed) EXPECT_EQ(store.list_cal_events_by_href(stored(path).id, href).size(), 1u);
  }
  // Makes sure that the faults really struck. With other chances or another seed all six runs
  // might succeed, and the loop would have shown nothing.
  EXPECT_GT(failed, 0);

  proxy.clear();
  CalSyncOutcome out = sync();
  ASSERT_TRUE(out.ok) << out.error;
  std::map<std::string, std::string> local;
  for (const CalEvent& e : store.list_cal_events(stored(path).id)) local[e.href] = e.title;
  // Each resource holds one event, so href to title describes the whole calendar. Comparing the
  // maps finds lost deletions, stale titles and events that were never fetched, all at once.
  EXPECT_EQ(local, on_server);
}

// ---- Large calendars ----------------------------------------------------
// 2,000 events with 10 KB descriptions: with their data inline, the
// sync-collection answer would be 24 MB, past the 16 MiB an answer may
// hold. Listed by tag and fetched by multiget, the calendar syncs whole.
// Each server gets an instance of its own for these (Xandikos takes tens
// of milliseconds per member of a multiget, and a Radicale upload holds its
// storage lock for seconds), filled as fast as it allows.

const int kBulkEvents = 2000;
// The descriptions alone come to 2000 * 10240 = 20,480,000 bytes, more than the 16,777,216 bytes
// of 16 MiB. Lowering either constant may let everything fit into one answer, and the tests would
// no longer show what they are for.
const int kBulkDescription = 10240;

// Syncs into an empty store of its own and checks that nothing was lost, doubled or shortened. The
// fetched count must be exactly kBulkEvents, so the user's home may hold no other events inside
// the window.
void expect_whole_calendar(const std::string& base_url, const std::string& user, const std::string& password,
                           const std::string& path) {
  TempDir dir;
  Store store{dir.file("store.db")};
  Account account;
  account.id = "acc-bulk";
  account.email = "bulk@example.org";
  account.username = user;
  account.dav_base_url = base_url + "/";
  std::string err;
  ASSERT_TRUE(store.add_account(account, err)) << err;

  CalSyncOutcome out = caldav_sync_account(store, account, password, kFrom, kTo, {});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.fetched, kBulkEvents);
  CalendarInfo cal;
  ASSERT_TRUE(store.get_calendar_by_path(account.id, path, cal));
  EXPECT_FALSE(cal.sync_token.empty());
  std::vector<CalEvent> events = store.list_cal_events(cal.id);
  ASSERT_EQ(events.size(), static_cast<size_t>(kBulkEvents));
  // As many distinct UIDs as stored events means that no event stands in for another, for example
  // when two batches of the multiget overlap.
  std::set<std::string> uids;
  for (const CalEvent& e : events) {
    uids.insert(e.icsuid);
    EXPECT_EQ(e.description.size(), static_cast<size_t>(kBulkDescription)) << e.href;
  }
  EXPECT_EQ(uids.size(), static_cast<size_t>(kBulkEvents));
}

TEST(CaldavBulk, TwoThousandLargeEventsOnXandikos) {
  // The seeding writes into the server's data directory, whereas the Radicale test uploads over
  // HTTP. The sync itself is the same for both.
  testing::seed_xandikos(peers::value("XANDIKOS_BULK_DIR_1"), testing::kXandikosDefaultCalendar, "event",
                         kBulkEvents, "bulk", "v1", kBulkDescription);
  expect_whole_calendar(peers::value("XANDIKOS_BULK_URL_1"), "", "", testing::kXandikosDefaultCalendar);
}

TEST(CaldavBulk, TwoThousandLargeEventsOnRadicale) {
  testing::RadicaleUser user = testing::radicale_own_user("bulk");
  testing::DavServer bulk{"Radicale", peers::value("RADICALE_BULK_URL_1"), user.name, user.password};
  std::string path = user.home() + "bulk/";
  testing::upload_collection(bulk, path, "event", kBulkEvents, "bulk", kBulkDescription);
  expect_whole_calendar(bulk.url, user.name, user.password, path);
}

// A resource too large for any answer fails by itself, named; the rest of
// its calendar and the other calendars are synchronised, run after run.
// Written straight into Xandikos, which serves it as fast as any other.
TEST(CaldavBulk, AResourceLargerThanTheCapFailsAlone) {
  const std::string url = peers::value("XANDIKOS_BULK_URL_2");
  const std::string data = peers::value("XANDIKOS_BULK_DIR_2");
  const std::string big_cal = std::string(testing::kXandikosCalendars) + "big/";
  const std::string other_cal = std::string(testing::kXandikosCalendars) + "other/";
  for (const std::string& path : {big_cal, other_cal})
    testing::create_collection(url, path, "", "", "MKCALENDAR", testing::mkcalendar_body("x"));
  testing::seed_xandikos(data, big_cal, "event", 1, "small", "v1");
  // The description alone is 4096 bytes longer than the largest answer accepted, so even a
  // multiget for this single resource cannot succeed.
  testing::seed_xandikos(data, big_cal, "event", 1, "huge", "v1", static_cast<int>(kMaxDavResponseBytes) + 4096);
  testing::seed_xandikos(data, other_cal, "event", 1, "other", "v1");
  TempDir dir;
  Store store{dir.file("store.db")};
  Account account;
  account.id = "acc-big";
  account.email = "big@example.org";
  account.dav_base_url = url + "/";
  std::string err;
  ASSERT_TRUE(store.add_account(account, err)) << err;
  // Hands the calendar back through cal as well, so that the caller can look at its token after
  // checking the titles. An unknown calendar gives an empty list.
  auto titles = [&](const std::string& path, CalendarInfo& cal) {
    std::vector<std::string> out;
    if (!store.get_calendar_by_path(account.id, path, cal)) return out;
    for (const CalEvent& e : store.list_cal_events(cal.id)) out.push_back(e.title);
    return out;
  };

  // The second run repeats the first: without a token the big calendar starts over and meets the
  // same resource again. The result must neither get worse nor quietly turn into a success.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    CalSyncOutcome out = caldav_sync_account(store, account, "", kFrom, kTo, {});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "calendar resource larger than 16 MiB: " + big_cal + "huge-0.ics");
    // The test made two calendars, and the server lists one more. The count includes the one that
    // failed.
    EXPECT_EQ(out.calendar_count, 3);
    CalendarInfo big, other;
    EXPECT_EQ(titles(big_cal, big), std::vector<std::string>{"Event 0 v1"});
    EXPECT_EQ(big.sync_token, "") << "no token while a resource is missing";
    EXPECT_EQ(titles(other_cal, other), std::vector<std::string>{"Event 0 v1"});
    EXPECT_NE(other.sync_token, "");
  }
}

// ---- Answers cut short, dropped or refused ------------------------------
// A fault proxy stands before the server; the calendars belong to a user of
// the test's own, so that no other test lists them.

class CaldavFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store.store_error, "");
    account.id = "acc-f";
    account.email = "faults@example.org";
    account.username = user.name;
    account.dav_base_url = proxy.url() + "/";
    std::string err;
    ASSERT_TRUE(store.add_account(account, err)) << err;
  }

  std::string make_calendar(const std::string& name) {
    std::string path = user.home() + name + "/";
    testing::create_collection(testing::radicale_url(), path, user.name, user.password, "MKCALENDAR",
                               testing::mkcalendar_body(name));
    return path;
  }

  CalSyncOutcome sync() { return caldav_sync_account(store, account, user.password, kFrom, kTo, {}); }

  void put(const std::string& href, const std::string& ics) {
    DavResponse r = dav.request("PUT", dav.resolve(href), ics, "text/calendar; charset=utf-8", {});
    ASSERT_TRUE(r.ok && r.status / 100 == 2) << r.status << r.error << r.body;
  }

  void remove(const std::string& href) { ASSERT_EQ(dav.request("DELETE", dav.resolve(href), "", "", {}).status, 200); }

  // What the store holds of the calendar at path: its token and ctag, and
  // each event's href and title.
  std::string snapshot(const std::string& path) {
    // The map sorts by href, so two snapshots compare equal whatever order the store lists events
    // in. The layout matters to the test below: the token ends at the first space and the events
    // begin at the first newline.
    CalendarInfo cal;
    if (!store.get_calendar_by_path(account.id, path, cal)) return "no calendar";
    std::map<std::string, std::string> titles;
    for (const CalEvent& e : store.list_cal_events(cal.id)) titles[e.href] = e.title;
    std::string out = cal.sync_token + " " + cal.ctag;
    for (const auto& [href, title] : titles) out += "\n" + href + " " + title;
    return out;
  }

  testing::RadicaleUser user = testing::radicale_own_user("faults");
  DavFaultProxy proxy{port_of(testing::radicale_url()), 7};
  CalDav dav{testing::radicale_url(), user.name, user.password, false};
  TempDir dir;
  Store store{dir.file("store.db")};
  Account account;
};

// Whatever part of a run's answers is cut short, dropped or refused, the
// run fails and leaves the calendars, their events, tokens and ctags as
// they were; the next whole run brings every change.
TEST_F(CaldavFaults, AnAnswerCutDroppedOrRefusedChangesNothing) {
  std::string path = make_calendar("cal");
  for (const char* name : {"a", "b", "c"}) put(path + name + ".ics", testing::vevent_text(name, name));
  ASSERT_TRUE(sync().ok);
  const std::string before = snapshot(path);
  // One deletion, one change and one addition are waiting while the faults are tried, so a partly
  // applied run would show in the snapshot whichever kind it applied first.
  remove(path + "a.ics");
  put(path + "b.ics", testing::vevent_text("b", "b changed"));
  put(path + "d.ics", testing::vevent_text("d", "d"));

  // Each case names the rule and the exact error it must cause. The faults hit different stages of
  // a run, from listing the home through the sync-collection to the multiget, because data from an
  // earlier stage must not be kept when a later one fails.
  struct Case {
    const char* what;
    DavFaultProxy::Rule rule;
    std::string error;  // empty: the transfer library's text
  } cases[] = {
      {"the sync-collection answer cut in half",
       {.fault = Fault::cut, .method = "REPORT", .path_prefix = path, .body_has = "<sync-collection", .status = 207},
       "sync-collection answer cut short"},
      {"the multiget answer cut just before its end",
       {.fault = Fault::cut, .method = "REPORT", .path_prefix = path, .body_has = "<calendar-multiget",
        .status = 207, .fraction = 0.97},
       "calendar-multiget answer cut short"},
      {"the listing of the calendar home cut in half",
       {.fault = Fault::cut, .method = "PROPFIND", .path_prefix = user.home(), .body_has = "<resourcetype/>",
        .status = 207},
       "calendar collection listing answer cut short"},
      {"the multiget dropped",
       {.fault = Fault::drop, .method = "REPORT", .path_prefix = path, .body_has = "<calendar-multiget"},
       ""},
      {"the sync-collection refused",
       {.fault = Fault::unavailable, .method = "REPORT", .path_prefix = path, .body_has = "<sync-collection"},
       "sync-collection failed with HTTP 503"},
  };
  int hits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing first leaves exactly one rule in force, so each error can be put down to its own
    // fault.
    proxy.clear();
    proxy.add(c.rule);
    CalSyncOutcome out = sync();
    // The hit count runs on across clear(), so it must be 1 after the first case and 5 after the
    // last. This shows that each rule struck, and struck once; a pattern that matched no request
    // would fail here.
    EXPECT_EQ(proxy.hits(), ++hits);
    EXPECT_FALSE(out.ok);
    if (c.error.empty()) {
      EXPECT_NE(out.error, "");
    } else {
      EXPECT_EQ(out.error, c.error);
    }
    EXPECT_EQ(out.category, "network");
    EXPECT_EQ(snapshot(path), before);
  }

  proxy.clear();
  CalSyncOutcome out = sync();
  ASSERT_TRUE(out.ok) << out.error;
  std::string after = snapshot(path);
  // Compares the text before the first space, which is the token. The five failed runs left it
  // alone, and the whole run has to replace it.
  EXPECT_NE(after.substr(0, after.find(' ')), before.substr(0, before.find(' '))) << "the token moved on";
  // From the first newline on there are only events: a is gone, b has its new title, c is
  // unchanged and d has arrived.
  EXPECT_EQ(after.substr(after.find('\n')),
            "\n" + path + "b.ics b changed\n" + path + "c.ics c\n" + path + "d.ics d");
}

// A calendar another client removes while a sync runs, after the listing
// named it (its sync-collection then answers 404) or after its
// sync-collection listed a change (the multiget answers 404), is gone as
// at the next listing: the sync succeeds, the calendar and its events go,
// and the other calendar is synced beside it. Radicale answers the
// removed calendar's PROPFIND with a 404, Xandikos with a multistatus
// saying 404.
TEST(CaldavRemovedCalendar, ACalendarRemovedWhileASyncRunsIsGoneNotAFailure) {
  // Covers each removal moment on both servers, since the two say "gone" in different ways. The
  // proxy and client live for one server, while the store and the calendars are made anew for each
  // moment.
  for (bool on_xandikos : {false, true}) {
    testing::DavServer server = on_xandikos ? testing::xandikos_server() : testing::radicale_own_server("cal-gone");
    SCOPED_TRACE(server.name);
    const std::string home = on_xandikos ? testing::kXandikosCalendars : "/" + server.user + "/";
    DavFaultProxy proxy{port_of(server.url), 7};
    CalDav dav{server.url, server.user, server.password, false};
    for (const testing::RemovalMoment& moment : testing::kRemovalMoments) {
      SCOPED_TRACE(moment.what);
      TempDir dir;
      Store store{dir.file("store.db")};
      Account account;
      account.id = "acc-gone";
      account.email = "gone@example.org";
      account.username = server.user;
      account.dav_base_url = proxy.url() + "/";
      std::string err;
      ASSERT_TRUE(store.add_account(account, err)) << err;
      auto make_calendar = [&](const std::string& stem) {
        // The server outlives the loop, so a fixed name would clash with the calendar that the
        // previous moment left behind.
        std::string path = home + testing::unique_name(stem) + "/";
        testing::create_collection(server.url, path, server.user, server.password, "MKCALENDAR",
                                   testing::mkcalendar_body(stem));
        return path;
      };
      auto put = [&](const std::string& href, const std::string& uid) {
        DavResponse r = dav.request("PUT", dav.resolve(href), testing::vevent_text(uid, uid),
                                    "text/calendar; charset=utf-8", {});
        ASSERT_TRUE(r.ok && r.status / 100 == 2) << r.status << r.error << r.body;
      };
      // The titles of the calendar's events, or "no calendar".
      auto titles = [&](const std::string& path) {
        CalendarInfo cal;
        if (!store.get_calendar_by_path(account.id, path, cal)) return std::string("no calendar");
        // The set gives a fixed order and each title is followed by a space, so the titles k and
        // k2 come out as "k k2 " with the space at the end.
        std::set<std::string> sorted;
        for (const CalEvent& e : store.list_cal_events(cal.id)) sorted.insert(e.title);
        std::string out;
        for (const std::string& t : sorted) out += t + " ";
        return out;
      };
      auto sync = [&] { return caldav_sync_account(store, account, server.password, kFrom, kTo, {}); };

      std::string kept = make_calendar("kept");
      std::string gone = make_calendar("gone");
      proxy.list_only({kept, gone});
      put(kept + "k.ics", "k");
      put(gone + "g.ics", "g");
      // A whole sync first, so that both calendars have a token and the next run asks for changes.
      // It also puts g into the store, which gives the removal something to take away.
      ASSERT_TRUE(sync().ok);
      ASSERT_EQ(titles(gone), "g ");
      // Both calendars need a waiting change. Without g2 there would be no multiget for the
      // removed calendar to answer with a 404, and without k2 nothing would show that the kept one
      // was synced in the same run.
      put(kept + "k2.ics", "k2");
      put(gone + "g2.ics", "g2");

      // The run to be disturbed is passed in as a function, so the helper can have the calendar
      // removed at the chosen moment inside it.
      CalSyncOutcome out = testing::sync_while_removed(proxy, moment, home, dav, gone, sync);

      EXPECT_TRUE(out.ok) << out.error;
      EXPECT_EQ(titles(gone), "no calendar");
      EXPECT_EQ(titles(kept), "k k2 ");
    }
  }
}

// ---- Corners shown with a scripted server --------------------------------

std::string answer(int status, const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Declares the prefixes d, c and cs, which the fragments in the tests rely on. A fragment with
// another prefix would not be well-formed here.
std::string multistatus(const std::string& inner) {
  return answer(207, "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
                     "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:cs=\"http://calendarserver.org/ns/\">" +
                         inner + "</d:multistatus>");
}

// The etag is the href in double quotes, which lets a test foretell the stored value. With an
// empty ics the data element is left out, as in a listing that gives tags only. Both texts are
// pasted in as they are, so the caller must escape them for XML, as in "x&amp;y.ics".
std::string resource(const std::string& href, const std::string& ics) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>\"" + href +
         "\"</d:getetag>" + (ics.empty() ? "" : "<c:calendar-data>" + ics + "</c:calendar-data>") +
         "</d:prop></d:propstat></d:response>";
}

// The probe of /cal and the listing of the home it names: one calendar,
// /home/c1/, with ctag "ct1".
std::vector<std::string> discovery() {
  // The scripts start with these two answers, so in a server's recorded requests index 0 and 1 are
  // discovery and the calendar's own requests start at index 2. Tests that need another listing
  // replace element 1.
  return {multistatus("<d:response><d:href>/cal/</d:href><d:propstat><d:prop><c:calendar-home-set>"
                      "<d:href>/home/</d:href></c:calendar-home-set></d:prop></d:propstat></d:response>"),
          multistatus("<d:response><d:href>/home/c1/</d:href><d:propstat><d:prop><d:displayname>C1"
                      "</d:displayname><d:resourcetype><c:calendar/></d:resourcetype><cs:getctag>ct1"
                      "</cs:getctag></d:prop></d:propstat></d:response>")};
}

// Skips the four characters of the blank line that ends the headers. The request must contain one.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// Fixture for scripted servers: the answers are given in the order of the requests, so a script
// also fixes the steps that a sync takes. A changed order of requests in the sync shows up here
// first.
class CaldavSyncCanned : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store.store_error, "");
    account.id = "acc-1";
    account.email = "me@example.org";
    std::string err;
    ASSERT_TRUE(store.add_account(account, err)) << err;
  }

  CalSyncOutcome run(CannedHttp& server) {
    // Set for each run because every CannedHttp has its own address. Calendars are stored under
    // their path, so a later run against a second server still finds what the earlier one stored
    // as /home/c1/.
    account.dav_base_url = server.url() + "/cal/";
    return caldav_sync_account(store, account, "pw", kFrom, kTo, {});
  }

  // The calendar as a previous run left it.
  CalendarInfo prior(const std::string& token, const std::string& ctag = "ct1") {
    // The default ctag equals the one in discovery(), so the calendar looks unchanged unless a
    // test passes another. It is read back after storing so that the returned copy carries the id
    // under which the store keeps it.
    CalendarInfo c;
    c.account_id = account.id;
    c.path = "/home/c1/";
    c.sync_token = token;
    c.ctag = ctag;
    EXPECT_TRUE(store.upsert_calendar(c));
    EXPECT_TRUE(store.get_calendar_by_path(account.id, c.path, c));
    return c;
  }

  // A local event as a server once gave it (etag set), or as made here and
  // never written to a server (etag empty).
  CalEvent local(const CalendarInfo& cal, const std::string& href, int64_t start,
                 const std::string& etag = "\"seen\"") {
    CalEvent e;
    e.calendar_id = cal.id;
    e.account_id = account.id;
    e.href = href;
    // The href doubles as UID, which keeps the events made here distinct from one another.
    e.icsuid = href;
    e.etag = etag;
    e.start_epoch = start;
    EXPECT_TRUE(store.upsert_cal_event(e));
    return e;
  }

  TempDir dir;
  Store store{dir.file("store.db")};
  Account account;
};

TEST_F(CaldavSyncCanned, FirstSyncWithoutCollectionSyncUsesTheWindow) {
  std::vector<std::string> script = discovery();
  // A 501 to the sync-collection says that the server has no such report. The sync then lists the
  // window by calendar-query and fetches what it found by multiget.
  script.push_back(answer(501));
  script.push_back(multistatus(resource("/home/c1/q.ics", "")));
  script.push_back(multistatus(resource("/home/c1/q.ics", testing::vevent_text("q-1", "Q"))));
  CannedHttp server(script);
  CalSyncOutcome out = run(server);
  ASSERT_TRUE(out.ok) << out.error;
  CalendarInfo cal;
  ASSERT_TRUE(store.get_calendar_by_path(account.id, "/home/c1/", cal));
  EXPECT_EQ(out.changed_calendars, std::vector<std::string>{cal.id});
  EXPECT_EQ(out.fetched, 1);
  // There was no token to refuse, so taking the window is the plain first sync and not a fallback.
  EXPECT_FALSE(out.used_token_fallback);
  // The listings ask for tags and lengths only; the data comes by multiget.
  std::vector<std::string> req = server.requests();
  ASSERT_EQ(req.size(), 5u);
  // Compared in full: the empty sync-token element asks for an initial listing, and the properties
  // leave the calendar data out so that the answer stays small.
  EXPECT_EQ(body_of(req[2]),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><sync-collection xmlns=\"DAV:\"><sync-token></sync-token>"
            "<sync-level>1</sync-level><prop><getetag/><getcontentlength/></prop></sync-collection>");
  EXPECT_EQ(req[3].rfind("REPORT /home/c1/ HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(req[3].find("Depth: 1\r\n"), std::string::npos);
  EXPECT_NE(body_of(req[3]).find("<d:prop><d:getetag/><d:getcontentlength/></d:prop><filter>"), std::string::npos);
  // These are kFrom and kTo written as UTC times, so the server filters by the same window as the
  // local refresh.
  EXPECT_NE(body_of(req[3]).find("<comp-filter name=\"VEVENT\"><time-range start=\"20260101T000000Z\" "
                                 "end=\"20270101T000000Z\"/></comp-filter>"),
            std::string::npos);
  EXPECT_NE(body_of(req[4]).find("<calendar-multiget"), std::string::npos);
  EXPECT_NE(body_of(req[4]).find("<d:href>/home/c1/q.ics</d:href>"), std::string::npos);
  std::vector<CalEvent> events = store.list_cal_events(cal.id);
  ASSERT_EQ(events.size(), 1u);
  // The tag is stored with its quotes, exactly as the server sent it.
  EXPECT_EQ(events[0].etag, "\"/home/c1/q.ics\"");
}

TEST_F(CaldavSyncCanned, WindowRefreshRemovesOnlyWhatStartsInsideIt) {
  // An empty token leads to a first sync, and the 403 scripted below turns it to the window query.
  // Each event that follows stands for one reason why a local event may be absent from the answer.
  CalendarInfo cal = prior("");
  local(cal, "/home/c1/inside.ics", kFrom + 3600);
  local(cal, "/home/c1/before.ics", kFrom - 3600);
  // Missing from the answer because it starts before the window on the
  // server now: asked for, it is stored as the server has it.
  local(cal, "/home/c1/moved.ics", kFrom + 3600);
  // Missing from the server's answer only because the server does not have
  // them yet: never written, or with queued changes still on their way, or
  // given up on, which stay the user's until written or dropped: the
  // server's version (here: none) is kept beside the change, for a drop of
  // it to bring back.
  local(cal, "/home/c1/new.ics", kFrom + 3600, "");
  local(cal, "/home/c1/queued.ics", kFrom + 3600);
  local(cal, "/home/c1/given-up.ics", kFrom + 3600);
  auto queue = [&](const std::string& href, const std::string& status) {
    QueueItem q;
    // Cuts off "/home/c1/", which is nine characters, so "/home/c1/queued.ics" gives the id
    // "op-queued.ics" used at the end of the test.
    q.id = "op-" + href.substr(9);
    q.account_id = account.id;
    q.kind = "cal_update";
    q.status = status;
    q.payload_json = json{{"calendar_id", cal.id}, {"href", href}, {"base_etag", "\"seen\""}}.dump();
    ASSERT_TRUE(store.enqueue(q));
  };
  queue("/home/c1/queued.ics", "pending");
  queue("/home/c1/given-up.ics", "failed");
  std::vector<std::string> script = discovery();
  script.push_back(answer(403, "<error><valid-sync-token/></error>"));
  // An empty listing: all the local events are absent from it, and what happens to each depends on
  // its start, its etag and the queue.
  script.push_back(multistatus(""));
  // What starts inside the window here and the answer left out is asked
  // for before it is taken as gone.
  std::string asked;
  for (const char* missing : {"given-up", "inside", "queued"})
    asked += "<d:response><d:href>/home/c1/" + std::string(missing) +
             ".ics</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>";
  // Starts on 1 December 2025, a month before the window. The window query could not name it, but
  // asking by href does, so it must be updated and not deleted.
  asked += resource("/home/c1/moved.ics", testing::vevent_text("moved-1", "Moved", "20251201T090000Z"));
  script.push_back(multistatus(asked));
  CannedHttp server(script);
  CalSyncOutcome out = run(server);
  ASSERT_TRUE(out.ok) << out.error;
  // Only inside.ics goes. It alone starts in the window, has an etag, has no queued change and is
  // answered with a 404.
  EXPECT_EQ(out.deleted, 1);
  EXPECT_TRUE(store.list_cal_events_by_href(cal.id, "/home/c1/inside.ics").empty());
  for (const char* kept :
       {"/home/c1/before.ics", "/home/c1/new.ics", "/home/c1/queued.ics", "/home/c1/given-up.ics"})
    EXPECT_EQ(store.list_cal_events_by_href(cal.id, kept).size(), 1u) << kept;
  std::vector<CalEvent> moved = store.list_cal_events_by_href(cal.id, "/home/c1/moved.ics");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].title, "Moved");
  EXPECT_LT(moved[0].start_epoch, kFrom);
  // The last request is the question about the absent events. before.ics is not asked for, as a
  // window answer says nothing about it, nor is new.ics, as the server never had it.
  const std::string multiget = body_of(server.requests().back());
  for (const char* href : {"given-up", "inside", "moved", "queued"})
    EXPECT_NE(multiget.find("/home/c1/" + std::string(href) + ".ics"), std::string::npos) << multiget;
  EXPECT_EQ(multiget.find("/home/c1/before.ics"), std::string::npos) << multiget;
  EXPECT_EQ(multiget.find("/home/c1/new.ics"), std::string::npos) << multiget;
  for (const char* id : {"op-given-up.ics", "op-queued.ics"}) {
    QueueItem item;
    ASSERT_TRUE(store.queue_get(id, item));
    json payload = json::parse(item.payload_json);
    // The 404 is recorded in the queued change as an empty server_ics, for the failed item as well
    // as for the pending one.
    EXPECT_EQ(payload["server_ics"], "") << id << ": the server has none";
  }
}

TEST_F(CaldavSyncCanned, HrefsWithoutDataAreFetchedByMultiget) {
  // The ampersand checks the escaping in both directions: the token and the href must be escaped
  // in requests, while the store must hold the plain "x&y.ics".
  CalendarInfo cal = prior("tok&1");
  local(cal, "/home/c1/gone.ics", kFrom);
  std::vector<std::string> script = discovery();
  // One answer carries both kinds of change: two hrefs with tags only, which have to be fetched,
  // and one with a 404, which is a deletion and must not appear in the multiget.
  script.push_back(multistatus(resource("/home/c1/x&amp;y.ics", "") + resource("/home/c1/z.ics", "") +
                               "<d:response><d:href>/home/c1/gone.ics</d:href><d:status>HTTP/1.1 404 Not Found"
                               "</d:status></d:response><d:sync-token>tok-2</d:sync-token>"));
  script.push_back(multistatus(resource("/home/c1/x&amp;y.ics", testing::vevent_text("x-1", "X")) +
                               resource("/home/c1/z.ics", testing::vevent_text("z-1", "Z"))));
  CannedHttp server(script);
  CalSyncOutcome out = run(server);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.fetched, 2);
  EXPECT_EQ(out.deleted, 1);
  EXPECT_EQ(out.changed_calendars, std::vector<std::string>{cal.id});
  std::vector<std::string> req = server.requests();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_NE(body_of(req[2]).find("<sync-token>tok&amp;1</sync-token>"), std::string::npos);
  EXPECT_EQ(body_of(req[3]),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><calendar-multiget xmlns=\"urn:ietf:params:xml:ns:caldav\" "
            "xmlns:d=\"DAV:\"><d:prop><d:getetag/><calendar-data/></d:prop><d:href>/home/c1/x&amp;y.ics</d:href>"
            "<d:href>/home/c1/z.ics</d:href></calendar-multiget>");
  EXPECT_TRUE(store.list_cal_events_by_href(cal.id, "/home/c1/gone.ics").empty());
  EXPECT_EQ(store.list_cal_events_by_href(cal.id, "/home/c1/x&y.ics").size(), 1u);
  CalendarInfo now;
  ASSERT_TRUE(store.get_calendar_by_path(account.id, "/home/c1/", now));
  // The new token came with the listing, but it may be stored only because the multiget that
  // followed brought the data for it.
  EXPECT_EQ(now.sync_token, "tok-2");
}

TEST_F(CaldavSyncCanned, LongMultigetIsSplitUnderTheSizeLimit) {
  prior("tok-1");
  std::vector<std::string> hrefs;
  std::string listing;
  for (char c : {'a', 'b', 'c'}) {
    // Each href is 9 + 25000 + 4 = 25013 characters. Two make 50026 and fit under 65535 with the
    // XML around them; three make 75039 and do not. The sync must therefore send a and b together
    // and c by itself.
    hrefs.push_back("/home/c1/" + std::string(25000, c) + ".ics");
    listing += resource(hrefs.back(), "");
  }
  std::vector<std::string> script = discovery();
  script.push_back(multistatus(listing));
  script.push_back(multistatus(resource(hrefs[0], testing::vevent_text("a", "A")) +
                               resource(hrefs[1], testing::vevent_text("b", "B"))));
  script.push_back(multistatus(resource(hrefs[2], testing::vevent_text("c", "C"))));
  CannedHttp server(script);
  CalSyncOutcome out = run(server);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.fetched, 3);
  std::vector<std::string> req = server.requests();
  ASSERT_EQ(req.size(), 5u);
  for (size_t i : {3u, 4u}) EXPECT_LE(body_of(req[i]).size(), 65535u);
  EXPECT_NE(body_of(req[3]).find(hrefs[1]), std::string::npos);
  EXPECT_NE(body_of(req[4]).find(hrefs[2]), std::string::npos);
}

TEST_F(CaldavSyncCanned, RejectedTokenWithSameCtagSkipsTheWindow) {
  prior("tok-1");
  std::vector<std::string> script = discovery();
  // A 409 with an arbitrary body also counts as a refused token, so the sync does not depend on
  // the server naming the valid-sync-token condition.
  script.push_back(answer(409, "whatever"));
  script.push_back(multistatus("<d:sync-token>tok-fresh</d:sync-token>"));
  CannedHttp server(script);
  CalSyncOutcome out = run(server);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(out.used_token_fallback);
  // The calendar is reported although no event was fetched or deleted, as in the same-ctag case
  // against Radicale.
  EXPECT_EQ(out.changed_calendars.size(), 1u);
  std::vector<std::string> req = server.requests();
  // Two requests for discovery, one with the refused token and one with an empty token. A fifth
  // would mean that the window was read although the ctag had not moved.
  ASSERT_EQ(req.size(), 4u);
  EXPECT_NE(body_of(req[3]).find("<sync-token></sync-token>"), std::string::npos);
  CalendarInfo now;
  ASSERT_TRUE(store.get_calendar_by_path(account.id, "/home/c1/", now));
  EXPECT_EQ(now.sync_token, "tok-fresh");
}

TEST_F(CaldavSyncCanned, FailuresFailTheCalendarAndKeepItsToken) {
  struct Case {
    std::string token;
    std::vector<std::string> answers;
    std::string error;
  } cases[] = {
      // A 500 to the stored token is taken as a refusal once; a 500 to the
      // fresh start that follows is the server failing.
      {"tok-1", {answer(500), answer(500)}, "sync-collection failed with HTTP 500"},
      {"", {answer(501), answer(500)}, "calendar-query failed with HTTP 500"},
      {"tok-1", {multistatus(resource("/home/c1/a.ics", "")), answer(502)}, "calendar-multiget failed with HTTP 502"},
      // A 404 that the calendar's own PROPFIND does not confirm is no
      // removal.
      {"tok-1",
       {answer(404), multistatus("<d:response><d:href>/home/c1/</d:href><d:propstat><d:prop><d:resourcetype>"
                                 "<c:calendar/></d:resourcetype></d:prop></d:propstat></d:response>")},
       "sync-collection failed with HTTP 404"},
  };
  for (const auto& c : cases) {
    // prior() is called here only to learn the id to delete. Storing the calendar anew afterwards
    // makes each case start without anything left from the one before.
    store.delete_calendar(prior(c.token).id);
    prior(c.token);
    std::vector<std::string> script = discovery();
    script.insert(script.end(), c.answers.begin(), c.answers.end());
    CannedHttp server(script);
    CalSyncOutcome out = run(server);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.category, "network");
    EXPECT_EQ(out.calendar_count, 1);
    CalendarInfo now;
    ASSERT_TRUE(store.get_calendar_by_path(account.id, "/home/c1/", now));
    EXPECT_EQ(now.sync_token, c.token) << "a failed calendar keeps its token";
  }
}

// A calendar whose first sync failed is not saved with the token of the
// listing: the next run would ask only for later changes and never fetch
// the events already there.
TEST_F(CaldavSyncCanned, FailedFirstSyncStartsAgainFromNothing) {
  std::vector<std::string> script = discovery();
  // Unlike the one in discovery(), this listing offers a sync token. That is the trap: the token
  // describes the server's present state, of which nothing has been fetched yet.
  script[1] = multistatus("<d:response><d:href>/home/c1/</d:href><d:propstat><d:prop><d:resourcetype><c:calendar/>"
                          "</d:resourcetype><cs:getctag>ct1</cs:getctag><d:sync-token>listing-token</d:sync-token>"
                          "</d:prop></d:propstat></d:response>");
  std::vector<std::string> failing = script;
  // The first 503 answers the sync-collection and the second the calendar-query tried after it,
  // which is why the error names the latter.
  failing.push_back(answer(503));
  failing.push_back(answer(503));
  CannedHttp broken(failing);
  CalSyncOutcome failed = run(broken);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "calendar-query failed with HTTP 503");
  CalendarInfo cal;
  ASSERT_TRUE(store.get_calendar_by_path(account.id, "/home/c1/", cal));
  EXPECT_EQ(cal.sync_token, "");
  EXPECT_EQ(cal.ctag, "");

  script.push_back(multistatus(resource("/home/c1/a.ics", "") + "<d:sync-token>tok-1</d:sync-token>"));
  script.push_back(multistatus(resource("/home/c1/a.ics", testing::vevent_text("a-1", "A"))));
  CannedHttp healthy(script);
  CalSyncOutcome out = run(healthy);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.fetched, 1);
  // The first request about the calendar must carry an empty token. With "listing-token" in it the
  // server would have been asked only for later changes, and a.ics would not come.
  EXPECT_NE(body_of(healthy.requests()[2]).find("<sync-token></sync-token>"), std::string::npos);
  ASSERT_TRUE(store.get_calendar_by_path(account.id, "/home/c1/", cal));
  EXPECT_EQ(cal.sync_token, "tok-1");
  // The ctag comes from the listing and is stored only now that the events it stands for are
  // there.
  EXPECT_EQ(cal.ctag, "ct1");
}

// A listing may name a calendar on another server: it is read there, but
// the account's credentials stay with its own server.
TEST_F(CaldavSyncCanned, CalendarOnAnotherOriginGetsNoCredentials) {
  // Plays the second server. It answers just the sync-collection and the multiget, since discovery
  // takes place on the account's own server.
  CannedHttp elsewhere({multistatus(resource("/c2/a.ics", "") + "<d:sync-token>tok-1</d:sync-token>"),
                        multistatus(resource("/c2/a.ics", testing::vevent_text("a-1", "A")))});
  std::vector<std::string> script = discovery();
  // An absolute URL as href takes the calendar to another port, which makes it another origin even
  // though the host is the same.
  script[1] = multistatus("<d:response><d:href>" + elsewhere.url() + "/c2/</d:href><d:propstat><d:prop>"
                          "<d:resourcetype><c:calendar/></d:resourcetype></d:prop></d:propstat></d:response>");
  CannedHttp server(script);
  CalSyncOutcome out = run(server);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.fetched, 1);
  for (const std::string& r : server.requests()) EXPECT_NE(r.find("Authorization: Basic"), std::string::npos);
  ASSERT_EQ(elsewhere.requests().size(), 2u);
  for (const std::string& r : elsewhere.requests()) {
    EXPECT_EQ(r.rfind("REPORT /c2/ ", 0), 0u);
    // Checked on both requests, because the credentials must stay out of the multiget just as out
    // of the listing before it.
    EXPECT_EQ(r.find("Authorization"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane
