// The calendar sync and read commands through the engine program's socket,
// against Radicale and Xandikos: what a sync brings in and announces, the
// expanded listing (also of series begun decades ago), search, hidden
// calendars, changes made on the server with curl, a refused login, a
// contacts sync asked for while a calendar sync runs (owed, and run after
// it) and the reverse, and runs that fail: their counts, and answers that
// are no listing.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "commands/tests/account_daemon.h"
#include "commands/tests/contact_peers.h"
#include "commands/tests/dav_peers.h"
#include "dav/tests/canned_http.h"
#include "peers/dav_fault_proxy.h"
#include "peers/loopback_listener.h"
#include "peers/peers_env.h"
#include "store/base/clock.h"

namespace orvane {
namespace {

using testing::calendar_text;
using testing::DavServer;

// Start and end of the window the listings of this suite ask for, 31 days apart (2678400 seconds).
// The dated events of series_text and single_text fall on 2 to 10 March, so a test that moves them
// out of March must widen the window too.
const int64_t kMarch2026 = 1772323200;  // 2026-03-01T00:00:00Z
const int64_t kApril2026 = 1775001600;  // 2026-04-01T00:00:00Z

// A daily series of five from 2 March 10:00, the third occurrence moved to
// 11:00 and renamed, the fourth excluded.
std::string series_text(const std::string& uid) {
  // Both VEVENTs carry the same UID in one resource: the second is no event of its own but
  // replaces the occurrence its RECURRENCE-ID names by the original start, 10:00 on 4 March. The
  // excluded day still uses up one of COUNT=5, so the series ends on 6 March and leaves four
  // occurrences: 2, 3, 4 (at 11:00) and 6 March.
  return calendar_text(
      "BEGIN:VEVENT\r\nUID:" + uid +
      "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260302T100000Z\r\nDURATION:PT1H\r\n"
      "RRULE:FREQ=DAILY;COUNT=5\r\nEXDATE:20260305T100000Z\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:" + uid +
      "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20260304T100000Z\r\n"
      "DTSTART:20260304T110000Z\r\nDURATION:PT1H\r\nSUMMARY:Standup moved\r\nEND:VEVENT\r\n");
}

// Every event made here has the same hour, 10 March 15:00 to 16:00, so two of them tie in a
// listing sorted by start. The attendee's name stands in no title, which lets a search for it show
// that attendees are searched as well.
std::string single_text(const std::string& uid, const std::string& summary) {
  return calendar_text("BEGIN:VEVENT\r\nUID:" + uid +
                       "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260310T150000Z\r\nDTEND:20260310T160000Z\r\n"
                       "SUMMARY:" + summary +
                       "\r\nATTENDEE;CN=Dana Quill;PARTSTAT=ACCEPTED:mailto:dana.quill@example.org\r\n"
                       "END:VEVENT\r\n");
}

// Runs each test once per DAV server, the parameter being the index into dav_peers(). A test gets
// an engine of its own with one account that can sign in; log is the state shared between the
// helpers: sync() fills it and logged() reads it, so logged() speaks of the latest run that filled
// it.
class CalendarCommands : public ::testing::TestWithParam<int> {
 protected:
  // A fatal failure here keeps googletest from running the test body, so no test goes on with an
  // engine that did not start.
  void SetUp() override {
    peer = testing::dav_peers()[GetParam()];
    ASSERT_TRUE(engine.started());
    account_id = add_account(peer.password);
  }

  // Takes the password as an argument so that a test can add a second account of the same user
  // with a wrong one. Gives an empty id when the reply holds none.
  std::string add_account(const std::string& password) {
    json account = engine.add_account({{"email", peer.user + "@example.org"},
                                       {"username", peer.user},
                                       {"password", password},
                                       {"dav_base_url", peer.url + "/"}});
    return account.value("id", "");
  }

  // Runs a calendar sync of the account to its end; the sync_finished data.
  // The events that came meanwhile are left in log, in order.
  json sync(const std::string& id) {
    // Events are dropped before the request, not after it: the sync may announce its start as soon
    // as it is asked for, and forgetting later could lose that event.
    forget_events(client());
    json receipt = client().result("sync_calendars", {{"account_id", id}});
    EXPECT_EQ(receipt["type"], "calendar_sync");
    json data = wait_sync_finished(client(), receipt.value("op_id", ""));
    // With no end to report, log keeps what the run before left in it, so a caller should check
    // the returned data before it reads logged().
    if (data.is_null()) return data;
    // The events are copied out before the client forgets them, so the next wait for an event
    // cannot be met by one that belongs to this sync.
    log.assign(client().events().begin(), client().events().end());
    forget_events(client());
    return data;
  }

  // Keeps the order of arrival and gives an empty list when no event of that name came, which the
  // tests use to show that something was not announced.
  std::vector<json> logged(const std::string& name) {
    std::vector<json> out;
    for (const json& e : log) {
      if (e["event"] == name) out.push_back(e["data"]);
    }
    return out;
  }

  // Finds the id by the calendar's path on the server, among the calendars of the fixture's own
  // account. The failure it records is not fatal, since ASSERT macros cannot be used in a function
  // that returns a value, so the test goes on with an empty id.
  std::string calendar_id(const std::string& path) {
    json list = client().result("list_calendars", {{"account_id", account_id}});
    for (const json& c : list["calendars"]) {
      if (c["path"] == path) return c["id"];
    }
    ADD_FAILURE() << "no calendar " << path << " in " << list;
    return "";
  }

  // Lists March 2026 whatever the calendar holds besides. include_hidden is sent each time, so its
  // false is an explicit one; the listing of the whole account further down leaves it out to check
  // the default.
  json instances(const std::string& cal, bool include_hidden = false) {
    return client().result("list_calendar_events", {{"calendar_id", cal},
                                                    {"from_epoch", kMarch2026},
                                                    {"to_epoch", kApril2026},
                                                    {"include_hidden", include_hidden}})["events"];
  }

  // The titles of the account's search matches within calendar cal.
  std::vector<std::string> found(const std::string& query, const std::string& cal,
                                 bool include_hidden = false) {
    // The search covers the whole account, which may hold other calendars with matches of their
    // own, so the answers are narrowed to cal here and not by the command.
    json r = client().result("search_calendar_events", {{"account_id", account_id},
                                                        {"query", query},
                                                        {"include_hidden", include_hidden}});
    std::vector<std::string> titles;
    for (const json& e : r["events"]) {
      if (e["calendar_id"] == cal) titles.push_back(e["title"]);
    }
    return titles;
  }

  EngineClient& client() { return engine.client(); }

  DavServer peer;
  AccountDaemon engine;
  std::string account_id;
  std::vector<json> log;
};

TEST_P(CalendarCommands, SyncBringsEventsThatTheReadCommandsShow) {
  // The path goes into the UIDs below, so that events of different calendars on the same server do
  // not share one.
  std::string path = testing::make_calendar(peer, "cmds");
  testing::curl_put(peer, path + "series.ics", series_text("series-" + path));
  testing::curl_put(peer, path + "single.ics", single_text("single-" + path, "Budget review"));
  testing::curl_put(peer, path + "gone.ics", single_text("gone-" + path, "Soon deleted"));

  json done = sync(account_id);
  EXPECT_EQ(done["result"], "succeeded") << done;
  EXPECT_EQ(done["type"], "calendar_sync");
  // Three resources give four events, because series.ics holds the series and its moved occurrence
  // as two VEVENTs. It is a lower bound since the sync takes in the whole account, not this
  // calendar alone.
  EXPECT_GE(done["counts"]["events_fetched"].get<int>(), 4);
  std::string cal = calendar_id(path);

  // Progress, the calendar's change and the end, in that order.
  std::vector<std::string> order;
  // Changes of other calendars are skipped, as the account may hold more than this one. Progress
  // events go in with their phase, so that start and end can be told apart in one list of strings.
  for (const json& e : log) {
    std::string name = e["event"];
    if (name == "calendar_sync_progress") order.push_back(name + ":" + e["data"]["phase"].get<std::string>());
    if (name == "calendar_changed" && e["data"]["calendar_id"] == cal) order.push_back(name);
  }
  // The done phase comes before the calendar's change. As the lists must be equal, a second
  // announcement for the same calendar would fail the test too.
  std::vector<std::string> expected{"calendar_sync_progress:started", "calendar_sync_progress:done",
                                    "calendar_changed"};
  EXPECT_EQ(order, expected);
  std::vector<json> started = logged("calendar_sync_progress");
  ASSERT_FALSE(started.empty());
  EXPECT_TRUE(started[0]["from_epoch"].is_number_integer());
  // The two terms are 183 and 366 days in seconds, 549 days together. The width of the synced
  // window is checked, not where it begins.
  EXPECT_EQ(started[0]["to_epoch"].get<int64_t>() - started[0]["from_epoch"].get<int64_t>(),
            15811200 + 31622400);

  // Four occurrences of the series (one excluded, one moved) and the single
  // event, by start.
  json list = instances(cal);
  // The size is asserted, not just expected, because the lines below index list[2] and sort from
  // the fifth entry on. Six is made of four occurrences and the two single events.
  ASSERT_EQ(list.size(), 6u) << list;
  std::vector<std::string> seen;
  for (const json& i : list) seen.push_back(i["title"].get<std::string>() + "@" + i["start"].get<std::string>());
  std::vector<std::string> want{"Standup@2026-03-02T10:00:00Z", "Standup@2026-03-03T10:00:00Z",
                                "Standup moved@2026-03-04T11:00:00Z", "Standup@2026-03-06T10:00:00Z",
                                "Budget review@2026-03-10T15:00:00Z", "Soon deleted@2026-03-10T15:00:00Z"};
  // The last two events start at the same instant, so their order is left open and they are sorted
  // by text, which puts Budget before Soon. The first four stay as they came, so their order by
  // start is still checked.
  std::vector<std::string> sorted_seen = seen;
  std::sort(sorted_seen.begin() + 4, sorted_seen.end());
  EXPECT_EQ(sorted_seen, want);
  EXPECT_TRUE(list[2]["is_override"].get<bool>());
  // The moved occurrence is identified by its original slot at 10:00, not by the 11:00 at which it
  // now starts. That keeps its identity stable however often it is moved.
  EXPECT_EQ(list[2]["instance_id"], "20260304T100000Z");

  // The event_id of an occurrence leads to the series itself, with its rule, its excluded dates
  // and the calendar text it came in.
  json full = client().result("get_calendar_event", {{"event_id", list[0]["event_id"]}});
  EXPECT_EQ(full["rrule"], "FREQ=DAILY;COUNT=5");
  EXPECT_EQ(full["exdates"], json::array({"20260305T100000Z"}));
  EXPECT_NE(full["ics"].get<std::string>().find("SUMMARY:Standup"), std::string::npos);

  EXPECT_EQ(found("Budget", cal), std::vector<std::string>{"Budget review"});
  // Both single events name the attendee and neither title does, so two matches mean that the
  // attendee was searched.
  EXPECT_EQ(found("Quill", cal).size(), 2u);

  // A hidden calendar is left out of listings and searches unless asked for.
  json hidden = client().result("set_calendar_visibility", {{"calendar_id", cal}, {"visible", false}});
  EXPECT_EQ(hidden, (json{{"calendar_id", cal}, {"visible", false}}));
  // The source is part of the condition because a sync announces calendar_changed as well; the one
  // awaited here is caused by the visibility command.
  std::optional<json> changed = client().wait_event("calendar_changed", 5000, [&](const json& d) {
    return d["calendar_id"] == cal && d["source"] == "visibility";
  });
  EXPECT_TRUE(changed);
  EXPECT_TRUE(instances(cal).empty());
  EXPECT_EQ(instances(cal, true).size(), 6u);
  json everything = client().result("list_calendar_events", {{"account_id", account_id},
                                                             {"from_epoch", kMarch2026},
                                                             {"to_epoch", kApril2026}});
  for (const json& i : everything["events"]) EXPECT_NE(i["calendar_id"], cal);
  EXPECT_TRUE(found("Budget", cal).empty());
  EXPECT_EQ(found("Budget", cal, true).size(), 1u);
  // Left out, visible counts as true: the listing that closes this block gives six occurrences
  // again without asking for hidden ones.
  client().result("set_calendar_visibility", {{"calendar_id", cal}});
  // Named with another account, the calendar is none of that account's.
  EXPECT_EQ(client().result("list_calendar_events", {{"calendar_id", cal},
                                                     {"account_id", "acc-other"},
                                                     {"from_epoch", kMarch2026},
                                                     {"to_epoch", kApril2026}}),
            (json{{"count", 0}, {"events", json::array()}}));
  EXPECT_EQ(instances(cal).size(), 6u);

  // A change and a deletion made on the server arrive with the next sync.
  testing::curl_put(peer, path + "single.ics", single_text("single-" + path, "Budget review moved"));
  testing::CurlReply removed = testing::curl(peer, "DELETE", path + "gone.ics");
  // Either status is a success for a DELETE, and the servers need not agree on which one they
  // send.
  EXPECT_TRUE(removed.status == 200 || removed.status == 204) << removed.status;
  done = sync(account_id);
  EXPECT_EQ(done["result"], "succeeded") << done;
  EXPECT_GE(done["counts"]["events_deleted"].get<int>(), 1);
  seen.clear();
  for (const json& i : instances(cal)) seen.push_back(i["title"]);
  // No sorting is needed this time: with gone.ics deleted, a single event is left on 10 March and
  // no two starts are equal.
  EXPECT_EQ(seen, (std::vector<std::string>{"Standup", "Standup", "Standup moved", "Standup",
                                            "Budget review moved"}));
}

// Series begun decades ago without an end still show their occurrences
// today and years ahead: a daily one from 1960, one on weekdays from 1975.
TEST_P(CalendarCommands, SeriesBegunLongAgoShowToday) {
  std::string path = testing::make_calendar(peer, "long");
  // The name serves as file name, as part of the UID and as title, so the counts made by
  // titles_between can be looked up under it.
  auto series = [&](const std::string& name, const std::string& start, const std::string& rule) {
    testing::curl_put(peer, path + name + ".ics",
                      calendar_text("BEGIN:VEVENT\r\nUID:" + name + "-" + path +
                                    "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + start +
                                    "\r\nDURATION:PT1H\r\nRRULE:" + rule + "\r\nSUMMARY:" + name +
                                    "\r\nEND:VEVENT\r\n"));
  };
  // A start in 1960 lies before the epoch, so its time is a negative number. Both series also
  // begin on a Monday, and the second one's rule is a daily one narrowed by BYDAY, not a weekly
  // one.
  series("daily", "19600104T090000Z", "FREQ=DAILY");
  series("weekdays", "19750106T083000Z", "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR");
  ASSERT_EQ(sync(account_id)["result"], "succeeded");
  std::string cal = calendar_id(path);

  // Counts occurrences per title. A series with none in the window has no entry at all, so
  // comparing whole maps also catches a missing series or an unexpected one.
  auto titles_between = [&](int64_t from, int64_t to) {
    std::map<std::string, int> count;
    json listed = client().result("list_calendar_events",
                                  {{"calendar_id", cal}, {"from_epoch", from}, {"to_epoch", to}})["events"];
    for (const json& i : listed) count[i["title"]] += 1;
    return count;
  };
  // Rounded down to midnight UTC. A week begun there cuts through no occurrence, as they run from
  // 08:30 and 09:00 for an hour, and it holds seven days and five weekdays on whatever day the
  // test runs.
  const int64_t today = now_epoch() / 86400 * 86400;
  EXPECT_EQ(titles_between(today, today + 7 * 86400), (std::map<std::string, int>{{"daily", 7}, {"weekdays", 5}}));
  const int64_t monday_2030 = 1893974400;  // 2030-01-07T00:00:00Z
  EXPECT_EQ(titles_between(monday_2030, monday_2030 + 7 * 86400),
            (std::map<std::string, int>{{"daily", 7}, {"weekdays", 5}}));
}

int port_of(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

// A server that refuses the account is named with its status, for
// calendars and contacts alike. A refused password asks the user to sign
// in again, until it is set right; access refused to a password it took
// (another user's home) does not.
TEST_P(CalendarCommands, RefusalsNameTheServerAndOnlyAWrongPasswordAsksForANewOne) {
  // Like the fixture's sync(), but for either command, as contacts must be refused in the same
  // way. The events stay with the client afterwards; the next run drops them before its request.
  auto run = [&](const char* cmd, const std::string& id) {
    forget_events(client());
    json receipt = client().result(cmd, {{"account_id", id}});
    json done = wait_sync_finished(client(), receipt.value("op_id", ""));
    log.assign(client().events().begin(), client().events().end());
    return done;
  };
  // An account that is not listed gives a null value, whose fields equal none of the expected
  // texts, so the checks fail without a crash.
  auto listed = [&](const std::string& id) {
    json accounts = client().result("list_accounts")["accounts"];
    for (const json& a : accounts) {
      if (a["id"] == id) return a;
    }
    return json();
  };
  const struct {
    const char* cmd;
    const char* what;
  } kinds[] = {{"sync_calendars", "calendar discovery"}, {"sync_contacts", "contacts discovery"}};

  // Radicale answers in HTTP/1.0; the proxy in front of Xandikos in 1.1.
  const std::string status_line = (peer.name == "Radicale" ? "HTTP/1.0" : "HTTP/1.1") + std::string(" 401 Unauthorized");
  // Adding the account goes through with the wrong password; the refusal shows when a sync signs
  // in.
  const std::string wrong = add_account("not-the-password");
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.cmd);
    json done = run(kind.cmd, wrong);
    const std::string message = std::string(kind.what) +
                                " refused: the server did not accept the user name and password (127.0.0.1 "
                                "answered: " + status_line + ")";
    EXPECT_EQ(done["result"], "failed") << done;
    // The whole error is compared: category auth, the message, not retryable since trying again
    // with the same password cannot help, and the account it concerns.
    EXPECT_EQ(done["error"], refusal("auth", message, false, wrong));
    json account = listed(wrong);
    EXPECT_EQ(account["status"], "needs_reauth");
    EXPECT_EQ(account["status_category"], "auth");
    EXPECT_EQ(account["status_reason"], message);
    EXPECT_EQ(account["last_sync"]["result"], "failed");
    // Exactly one event per run. In the second round the account already needs to sign in again,
    // and yet the contacts sync announces it once more, with the reason in its own words.
    EXPECT_EQ(logged("needs_reauth"), (std::vector<json>{{{"account_id", wrong}, {"reason", message}}}));
  }
  // A run refused at discovery still reports all its counts, as zeros, and does not leave them
  // out.
  EXPECT_EQ(run("sync_calendars", wrong)["counts"],
            (json{{"calendars", 0}, {"events_deleted", 0}, {"events_fetched", 0}}));
  std::vector<json> progress = logged("calendar_sync_progress");
  // Asserted because progress[1] is read next. A failed run has two progress events like a
  // successful one, the second with the phase failed in place of done.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1]["phase"], "failed");
  // Set right, the account syncs again.
  client().result("update_account", {{"account_id", wrong}, {"password", peer.password}});
  EXPECT_EQ(run("sync_calendars", wrong)["result"], "succeeded");
  EXPECT_EQ(listed(wrong)["status"], "connected");

  // Radicale refuses another user's home itself; Xandikos, which keeps no
  // rights, through a proxy answering 403.
  std::unique_ptr<peers::DavFaultProxy> proxy;
  // This account signs in with its right password but starts from a home that belongs to another
  // user. The Xandikos branch replaces the address.
  std::string base = peer.url + "/" + peers::value("RADICALE_OTHER_USER") + "/";
  if (peer.name == "Xandikos") {
    // The proxy is held by a pointer declared outside this block because it has to keep answering
    // through the loop below. The rule names no method and no path, so it is not tied to one kind
    // of request.
    proxy = std::make_unique<peers::DavFaultProxy>(port_of(peer.url));
    proxy->add({.fault = peers::DavFaultProxy::Fault::forbidden});
    base = proxy->url() + "/";
  }
  const std::string denied = engine.add_dav_account(peer.user, peer.password, base);
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.cmd);
    json done = run(kind.cmd, denied);
    EXPECT_EQ(done["result"], "failed") << done;
    EXPECT_EQ(done["error"]["category"], "server");
    EXPECT_EQ(done["error"]["retryable"], false);
    const std::string message = done["error"].value("message", "");
    // The expected text stops at "HTTP/1." because the servers differ in the minor version they
    // answer with.
    EXPECT_TRUE(message.starts_with(std::string(kind.what) +
                                    " refused: the server denies this account access (127.0.0.1 answered: "
                                    "HTTP/1."))
        << message;
    // The password was accepted, so a new one would not help: the account stays connected and
    // nobody is asked to sign in again.
    EXPECT_EQ(listed(denied)["status"], "connected");
    EXPECT_TRUE(logged("needs_reauth").empty());
  }
}

// The account's calendar and contact syncs share one slot: one of them
// asked for while the other runs is owed, never lost in the running one.
// Its receipt says so, with an op of its own that a second request of its
// kind joins, and it runs once the other ends, bringing what another
// client wrote meanwhile.
TEST_P(CalendarCommands, ASyncOfTheOtherKindWaitsForTheRunningOneAndThenRuns) {
  // The engine reaches the server through this proxy, while the test writes to the server
  // directly. That is how the writes below get through while the engine's request is held.
  peers::DavFaultProxy proxy(port_of(peer.url), 79);
  const std::string id = engine.add_dav_account(peer.user, peer.password, proxy.url() + "/");
  const std::string cal_path = testing::make_calendar(peer, "owed");
  const std::string book_path = testing::make_book(peer, "owed");
  const std::string event_href = cal_path + "owed.ics";
  const std::string card_href = book_path + "owed.vcf";
  // The UID stays the same for every name, so a later PUT to the same address changes this contact
  // and adds none.
  auto card = [&](const std::string& fn) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:owed-" + book_path + "\r\nFN:" + fn + "\r\nN:" + fn +
           ";;;;\r\nEND:VCARD\r\n";
  };
  testing::curl_put(peer, event_href, single_text("owed-" + cal_path, "As it was"));
  testing::put_new_card(peer, card_href, card("As it was"));
  const struct {
    const char* running;  // the command of the sync held on its listing
    const char* held_path_of;
    const char* owed;
    const char* owed_type;
  } cases[] = {{"sync_contacts", "book", "sync_calendars", "calendar_sync"},
               {"sync_calendars", "calendar", "sync_contacts", "contacts_sync"}};
  // Numbers the titles, "Theirs 1" and then "Theirs 2", so that the second round cannot pass on
  // what the first one wrote.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    const std::string title = "Theirs " + std::to_string(++round);
    // Holds one REPORT under the collection that the running sync reads. With times at 1 the
    // requests that follow, those of the owed sync among them, are not caught.
    proxy.add({.fault = peers::DavFaultProxy::Fault::hold,
               .method = "REPORT",
               .path_prefix = std::string(c.held_path_of) == "book" ? book_path : cal_path,
               .times = 1});
    forget_events(client());
    json first = client().result(c.running, {{"account_id", id}});
    // Read with a default because a sync that starts at once may leave the field out, as the
    // receipt of a joined request does further down.
    EXPECT_FALSE(first.value("owed", false)) << first;
    // Polls for up to 20 seconds (400 times 50 ms) until the request is held. Without this the
    // next command could arrive before the first sync is under way, or after it ended, and would
    // not be owed.
    for (int i = 0; i < 400 && proxy.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(proxy.held(), 1) << "the first sync is not under way";

    json owed = client().result(c.owed, {{"account_id", id}});
    EXPECT_EQ(owed["type"], c.owed_type);
    EXPECT_EQ(owed["merged"], false);
    EXPECT_EQ(owed["owed"], true);
    EXPECT_NE(owed["op_id"], first["op_id"]);
    json joined = client().result(c.owed, {{"account_id", id}});
    EXPECT_EQ(joined["merged"], true);
    EXPECT_EQ(joined["owed"], true);
    EXPECT_EQ(joined["op_id"], owed["op_id"]);
    // Asking again for the running kind joins the running sync even though another one waits
    // behind it, and such a receipt has no owed field at all.
    json again = client().result(c.running, {{"account_id", id}});
    EXPECT_EQ(again["merged"], true);
    EXPECT_EQ(again["op_id"], first["op_id"]);
    EXPECT_FALSE(again.contains("owed"));

    // Another client writes while the first sync is held.
    testing::curl_put(peer, event_href, single_text("owed-" + cal_path, title));
    // Dividing by 100 accepts any success status: 201 and 204 both give 2. It must succeed, or the
    // owed contacts sync would have nothing new to bring.
    ASSERT_EQ(testing::curl(peer, "PUT", card_href, card(title), {}, testing::kVcardType).status / 100, 2);
    // The release has to come before the waits: the first sync cannot end while its request is
    // held, and the owed one runs after it.
    proxy.release();
    EXPECT_EQ(wait_sync_finished(client(), first.value("op_id", ""))["result"], "succeeded");
    json done = wait_sync_finished(client(), owed.value("op_id", ""));
    EXPECT_EQ(done["result"], "succeeded") << done;
    EXPECT_EQ(done["type"], c.owed_type);
    // Looks at the data of the owed kind alone. Round one checks the event for "Theirs 1", round
    // two the contact for "Theirs 2". The ids are looked up here because calendar_id() searches
    // the fixture's account, not this one.
    if (std::string(c.owed_type) == "calendar_sync") {
      std::string cal;
      const json calendars = client().result("list_calendars", {{"account_id", id}});
      for (const json& listed : calendars["calendars"])
        if (listed["path"] == cal_path) cal = listed["id"];
      const json events = instances(cal);
      ASSERT_EQ(events.size(), 1u) << events;
      EXPECT_EQ(events[0]["title"], title);
    } else {
      std::string book;
      const json books = client().result("list_address_books", {{"account_id", id}});
      for (const json& listed : books["books"])
        if (listed["path"] == book_path) book = listed["id"];
      const json listed = client().result("list_contacts", {{"book_id", book}});
      // One entry, not two: the other client's write replaced the contact that was there.
      ASSERT_EQ(listed["contacts"].size(), 1u) << listed;
      EXPECT_EQ(listed["contacts"][0]["fn"], title);
    }
  }
}

// A calendar server whose certificate has expired is told so, in the words
// every connection's check uses; the engine trusts the test authority
// through ORVANE_TLS_CA_FILE already, and is not told to set it.
TEST(CalendarSyncTls, AnExpiredCertificateIsToldAsExpired) {
  AccountDaemon engine;
  ASSERT_TRUE(engine.started());
  // The host is given as a name, which the message repeats in its words on the failed check.
  const std::string url = "https://localhost:" + std::to_string(peers::port("TLS_PORT_EXPIRED")) + "/";
  const std::string id = engine.add_account({{"email", "ann@example.org"},
                                             {"password", "pw"},
                                             {"dav_base_url", url}})["id"];
  // The command itself is accepted; that the server cannot be used is learned from the sync's end,
  // so the error is read from there.
  json receipt = engine.client().result("sync_calendars", {{"account_id", id}});
  json done = wait_sync_finished(engine.client(), receipt.value("op_id", ""));
  EXPECT_EQ(done["result"], "failed") << done;
  const std::string message = done["error"]["message"];
  EXPECT_TRUE(message.starts_with("calendar discovery transport failed: PROPFIND " + url)) << message;
  // Matching the end of the message leaves no room for advice after it. For an unknown authority,
  // advice on the variable does follow, as the test on the URL tried shows.
  EXPECT_TRUE(message.ends_with(": TLS certificate verification failed for localhost: the server "
                                "certificate has expired; connection refused"))
      << message;
  EXPECT_EQ(message.find("ORVANE_TLS_CA_FILE"), std::string::npos) << message;
}

// Two kinds of refusal: protocol for arguments that are missing or of the wrong type, with an
// empty id, and local for an id that names nothing, with that id. The case with both a bad visible
// and an unknown calendar gives the protocol one, so arguments are checked before the calendar is
// looked up.
TEST(CalendarCommandRefusals, NamesOfNothing) {
  AccountDaemon engine;
  ASSERT_TRUE(engine.started());
  EngineClient& client = engine.client();
  struct Case {
    const char* cmd;
    json args;
    json error;
  } cases[] = {
      {"sync_calendars", {{"account_id", "acc-none"}}, refusal("local", "account not found", false, "acc-none")},
      {"get_calendar_event", {{"event_id", "evt-none"}},
       refusal("local", "calendar event not found", false, "evt-none")},
      {"search_calendar_events", json::object(), refusal("protocol", "query is required", false, "")},
      {"list_calendar_events", {{"from_epoch", "2024-01-01"}},
       refusal("protocol", "from_epoch must be an integer", false, "")},
      {"set_calendar_visibility", {{"calendar_id", "cal-none"}, {"visible", "no"}},
       refusal("protocol", "visible must be a boolean", false, "")},
      {"set_calendar_visibility", {{"calendar_id", "cal-none"}},
       refusal("local", "calendar not found", false, "cal-none")},
  };
  for (const Case& c : cases) {
    // Uses call() and not result(), since the refusal is read from the error field of the reply as
    // a whole.
    json reply = client.call(c.cmd, c.args);
    EXPECT_EQ(reply["error"], c.error) << c.cmd;
  }
  // Names that match nothing give empty lists, not refusals.
  EXPECT_EQ(client.result("list_calendar_events", {{"calendar_id", "cal-none"}}),
            (json{{"count", 0}, {"events", json::array()}}));
  EXPECT_EQ(client.result("list_calendars", {{"account_id", "acc-none"}}),
            (json{{"calendars", json::array()}, {"count", 0}}));
}

// A listing far longer than one write of the socket, with an occurrence
// bigger than one, and a title that is no valid UTF-8: every occurrence
// arrives, in order, whole and repaired, and the engine goes on answering.
TEST(CalendarListing, ALongListingArrivesWhole) {
  const int64_t first = 1772323200;  // 2026-03-01T00:00:00Z
  const std::string long_text(150000, 'd');
  // The store is filled directly through this callback, with no DAV server involved, which allows
  // sizes and bytes that are awkward to bring in by a sync. The account and the calendar go in
  // before the events that name them.
  AccountDaemon engine([&](Store& store) {
    std::string err;
    Account a;
    a.id = "acc-long";
    a.email = "me@example.org";
    store.add_account(a, err);
    CalendarInfo c;
    c.id = "cal-long";
    c.account_id = a.id;
    store.upsert_calendar(c);
    // Events 0, 100 and 200 repeat three times and the other 297 occur once, which makes 297 + 9 =
    // 306 occurrences. Number 150 has the description of 150000 characters, and number 7 the
    // broken title.
    for (int n = 0; n < 300; ++n) {
      CalEvent e;
      e.calendar_id = c.id;
      e.account_id = a.id;
      e.icsuid = "long-" + std::to_string(n);
      e.href = "/long/" + e.icsuid + ".ics";
      // The byte FF occurs nowhere in valid UTF-8. It should come back as the replacement
      // character, the three bytes EF BF BD, with the text around it unchanged.
      e.title = n == 7 ? std::string("bad \xFF title") : "Event " + std::to_string(n);
      e.description = n == 150 ? long_text : std::string(500, 'x');
      // One event an hour, so a daily repeat meets another event: the second occurrence of event 0
      // starts together with event 24. Neighbours in the listing may therefore have equal starts.
      e.start_epoch = first + n * 3600;
      e.end_epoch = e.start_epoch + 1800;
      e.rrule = n % 100 == 0 ? "FREQ=DAILY;COUNT=3" : "";
      store.upsert_cal_event(e);
    }
  });
  ASSERT_TRUE(engine.started());
  json list = engine.client().result("list_calendar_events", {{"calendar_id", "cal-long"}});
  ASSERT_EQ(list["count"], 306);
  ASSERT_EQ(list["events"].size(), 306u);
  for (size_t i = 1; i < list["events"].size(); ++i)
    EXPECT_LE(list["events"][i - 1]["start_epoch"], list["events"][i]["start_epoch"]);
  // Counted because the checks inside the loop say nothing if the event is absent; the count shows
  // that the long one arrived, and once.
  size_t long_ones = 0;
  for (const json& e : list["events"]) {
    if (e["icsuid"] == "long-150") {
      EXPECT_EQ(e["description"], long_text);
      ++long_ones;
    }
    if (e["icsuid"] == "long-7") {
      EXPECT_EQ(e["title"], "bad \xEF\xBF\xBD title");
    }
  }
  EXPECT_EQ(long_ones, 1u);
  EXPECT_EQ(engine.client().call("status").value("ok", false), true);
}

// A calendar sync that cannot reach its server names the URL it tried, but
// never the credentials it holds, and what to check.
TEST(CalendarSyncFailures, NameTheUrlTriedWithoutItsCredentials) {
  // Set just while the engine is created and removed right after, so that it does not carry over
  // to tests that run later in this program. The value 1 overwrites one that was set before.
  setenv("ORVANE_TLS_CA_FILE", peers::value("CA_FILE").c_str(), 1);
  AccountDaemon engine;
  unsetenv("ORVANE_TLS_CA_FILE");
  ASSERT_TRUE(engine.started());
  // Takes a port the system has free and closes the listener at once, so that a connection to that
  // port finds nobody and is refused.
  int refused = 0;
  ::close(peers::listen_loopback(refused));
  const std::string closed = "127.0.0.1:" + std::to_string(refused);
  const std::string untrusted = "127.0.0.1:" + std::to_string(peers::port("TLS_PORT_UNKNOWNCA"));
  // For each case the address given to the account, the part of it the message must show, and the
  // advice it must end with. The shown part is the server with a slash, so it matches whichever
  // path was tried.
  const struct {
    std::string base_url, shown, way_out;
  } cases[] = {
      {"http://" + closed + "/dav/", "http://" + closed + "/",
       "; check the port and that the server is running"},
      {"https://" + untrusted + "/dav/?token=url-secret", "https://" + untrusted + "/",
       ": TLS certificate verification failed for 127.0.0.1: the server certificate is not "
       "trusted (self-signed or issued by an unknown authority); connection refused (a private "
       "certificate authority is trusted once ORVANE_TLS_CA_FILE names its certificate file)"},
  };
  for (const auto& c : cases) {
    std::string id = engine.add_account({{"email", "alice@example.org"},
                                         {"username", "alice"},
                                         {"password", "pw-secret"},
                                         {"dav_base_url", c.base_url}})
                         .value("id", "");
    json receipt = engine.client().result("sync_calendars", {{"account_id", id}});
    json done = wait_sync_finished(engine.client(), receipt.value("op_id", ""));
    EXPECT_EQ(done["result"], "failed") << done;
    const std::string message = done["error"].value("message", "");
    EXPECT_NE(message.find(c.shown), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(c.way_out)) << message;
    // Looks for the token from the address, the password, and the user name with a colon, the form
    // in which a name and password stand in a URL or a decoded login.
    for (const char* secret : {"url-secret", "pw-secret", "alice:"})
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
  // Syncs that failed are the accounts' trouble, and the engine as a whole still reports itself
  // healthy.
  EXPECT_EQ(engine.client().result("status")["healthy"], true);
}

// Through a proxy to Radicale, as a user of its own with two calendars of
// three and two events. A run whose second calendar fails counts what it
// stored of the first. A discovery or home listing that is no whole
// listing (cut before its multistatus, empty, a web page, a server in
// trouble) fails the run, and every calendar and event stays.
TEST(CalendarSyncFailures, NoListingFailsTheRunAndAFailedRunCountsWhatItStored) {
  using peers::DavFaultProxy;
  using Fault = DavFaultProxy::Fault;
  const DavServer server = testing::radicale_own_server("garbled");
  const std::string home = "/" + server.user + "/", a = home + "a/", b = home + "b/";
  for (const std::string& path : {a, b})
    testing::create_collection(server.url, path, server.user, server.password, "MKCALENDAR", testing::mkcalendar_body(path));
  // Events 0 to 2 go to calendar a with the title A, 3 and 4 to b with the title B, so the sorted
  // titles show which calendar's events are stored.
  for (int n = 0; n < 5; ++n) {
    const std::string& path = n < 3 ? a : b;
    testing::curl_put(server, path + std::to_string(n) + ".ics", testing::vevent_text(path + std::to_string(n), n < 3 ? "A" : "B"));
  }
  // Placed between the engine and the server. The calendars and events above were made on the
  // server directly, so no rule added below touches them.
  DavFaultProxy proxy(port_of(server.url), 54);
  AccountDaemon engine;
  ASSERT_TRUE(engine.started());
  EngineClient& client = engine.client();
  std::string id = engine.add_account({{"email", server.user + "@example.org"},
                                       {"username", server.user},
                                       {"password", server.password},
                                       {"dav_base_url", proxy.url() + "/"}})
                       .value("id", "");
  auto sync = [&] {
    json receipt = client.result("sync_calendars", {{"account_id", id}});
    return wait_sync_finished(client, receipt.value("op_id", ""));
  };
  // Reads back through the commands what the engine holds, over all calendars of the account.
  // Sorted, since the order of the calendars is not what is tested.
  auto stored = [&] {
    std::vector<std::string> titles;
    json calendars = client.result("list_calendars", {{"account_id", id}})["calendars"];
    for (const json& c : calendars) {
      json listed = client.result("list_calendar_events",
                                  {{"calendar_id", c["id"]}, {"from_epoch", kMarch2026}, {"to_epoch", kApril2026}});
      for (const json& e : listed["events"]) titles.push_back(e["title"]);
    }
    std::sort(titles.begin(), titles.end());
    return titles;
  };

  // Fails just the REPORT on calendar b. Both calendars are still found, so the run counts 2
  // calendars, with the 3 events of a.
  proxy.add({.fault = Fault::unavailable, .method = "REPORT", .path_prefix = b});
  json done = sync();
  EXPECT_EQ(done["result"], "failed") << done;
  EXPECT_EQ(done["counts"], (json{{"calendars", 2}, {"events_deleted", 0}, {"events_fetched", 3}})) << done;
  EXPECT_EQ(stored(), (std::vector<std::string>{"A", "A", "A"}));
  proxy.clear();
  done = sync();
  EXPECT_EQ(done["result"], "succeeded") << done;
  // Two and not five: the three events of a were kept from the failed run and, being unchanged,
  // are not fetched again.
  EXPECT_EQ(done["counts"]["events_fetched"], 2) << done;
  const std::vector<std::string> all{"A", "A", "A", "B", "B"};
  ASSERT_EQ(stored(), all);

  // Both requests are PROPFINDs, and the text in their bodies tells them apart: one property is
  // asked for by the home listing, the other by the discovery probe.
  const std::string listing = "<resourcetype/>";
  const std::string probe = "<current-user-principal/>";
  // Each case is a rule for the proxy and the exact error it must lead to. A fraction of 0.01 lets
  // a hundredth of the answer through, 0 none of it. The last rule has no path, so it meets the
  // probe wherever it is sent.
  const struct {
    const char* what;
    DavFaultProxy::Rule rule;
    const char* error;
  } cases[] = {
      {"the home listing cut before its multistatus",
       {.fault = Fault::cut, .method = "PROPFIND", .path_prefix = home, .body_has = listing, .fraction = 0.01},
       "calendar collection listing answer is not a DAV listing"},
      {"the home listing empty",
       {.fault = Fault::cut, .method = "PROPFIND", .path_prefix = home, .body_has = listing, .fraction = 0},
       "calendar collection listing answer is not a DAV listing"},
      {"the home listing a web page",
       {.fault = Fault::page, .method = "PROPFIND", .path_prefix = home, .body_has = listing},
       "calendar collection listing answer is not a DAV listing"},
      {"the home listing unavailable",
       {.fault = Fault::unavailable, .method = "PROPFIND", .path_prefix = home, .body_has = listing},
       "calendar collection listing failed with HTTP 503"},
      {"every discovery probe a web page", {.fault = Fault::page, .method = "PROPFIND", .body_has = probe},
       "calendar discovery answer is not a DAV listing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the rule of the case before, so that each error has one cause.
    proxy.clear();
    proxy.add(c.rule);
    done = sync();
    EXPECT_EQ(done["result"], "failed") << done;
    EXPECT_EQ(done["error"]["message"], c.error) << done;
    EXPECT_EQ(done["error"]["retryable"], true);
    // The point of the test: an answer that is no listing must not be read as a listing of
    // nothing, or the engine would take the calendars for deleted and drop their events.
    EXPECT_EQ(stored(), all);
  }
}

// A peer whose every answer sends the engine to another host: calendars and
// contacts fail naming where to, instead of a calendar sync that succeeds
// with nothing.
TEST(DavSyncRedirects, EveryAnswerElsewhereFailsNamingTheRedirect) {
  // A port with no listener behind it. A redirect followed against expectation would end in a
  // connection error, and the message compared below would differ.
  int port = 0;
  ::close(peers::listen_loopback(port));
  const std::string elsewhere = "http://127.0.0.2:" + std::to_string(port) + "/dav/";
  // Four answers, one connection each. The redirect carries a query that the expected message
  // leaves out, so a session value in it is not repeated to the user.
  testing::CannedHttp server(std::vector<std::string>(
      4, "HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "?session=abc\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  AccountDaemon engine;
  ASSERT_TRUE(engine.started());
  EngineClient& client = engine.client();
  const std::string id = engine.add_dav_account("alice", "pw", server.url());
  const std::string answered = " (127.0.0.1 answered: HTTP/1.1 302 Found, Location: " + elsewhere + ")";
  // The two kinds word the refusal differently, but both end with the same clause: who answered,
  // with which status, and where it pointed.
  const struct {
    const char* cmd;
    std::string message;
  } cases[] = {
      {"sync_calendars",
       "calendar discovery was redirected to another server and not followed: the account's credentials go only "
       "to its own; set the DAV address to the server that holds the calendars" + answered},
      {"sync_contacts",
       "DAV 服务入口被重定向到网页登录页（服务器前置了登录网关），桌面端无法直达 CardDAV 服务。" + answered},
  };
  for (const auto& c : cases) {
    json receipt = client.result(c.cmd, {{"account_id", id}});
    json done = wait_sync_finished(client, receipt.value("op_id", ""));
    EXPECT_EQ(done["result"], "failed") << done;
    EXPECT_EQ(done["error"], refusal("server", c.message, false, id)) << c.cmd;
  }
  // Both syncs together used up exactly the four answers, so neither went on asking the server
  // after it had been sent elsewhere.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(client.result("list_calendars", {{"account_id", id}})["count"], 0);
}

// The values are indexes into dav_peers(), and the names below assume its order, Radicale first.
// The name ends the test's full name, as in
// Peers/CalendarCommands.SeriesBegunLongAgoShowToday/Radicale, which a filter can pick out; the
// tests themselves go by peer.name.
INSTANTIATE_TEST_SUITE_P(Peers, CalendarCommands, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Radicale") : std::string("Xandikos");
                         });

}  // namespace
}  // namespace orvane
