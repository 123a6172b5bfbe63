// The calendar event write commands through the engine program's socket,
// against Radicale and Xandikos, the server's copy read back with curl:
// creates (one sent again naming its UID makes no second event), updates
// and deletes of series and occurrences, what an edit keeps, the conflict
// the server's copy wins, a server that is down (the retry schedule, and a
// create that waits for it), a refused login, and changes that wait through
// a reload of the calendar or a deletion on the server; another client
// writing the same resource (its lines kept, its version never taken for
// the engine's, a UID it holds, servers without strong tags), writes given
// up (kept for the user until written or dropped) or with nothing left to
// write, a change dropped before the server took it (the server's copy
// back here, or that change alone taken out of those still waiting), a
// conflict ended by the user's delete, a conflict that ended a given-up
// change kept up to date by each sync, an event made here and deleted
// there (gone at the next sync), a password refused (the change waits for
// the sign-in), a copy read cut short; another client's change merged with the
// user's (a series as a whole), and a conflict kept for the user across
// restarts; times with
// zones and offsets, all-day dates, a moved series, and times refused
// before anything is stored.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>

#include "commands/tests/account_daemon.h"
#include "commands/tests/dav_peers.h"
#include "commands/tests/lost_answer.h"
#include "commands/tests/lost_write_twins.h"
#include "commands/tests/switchable_relay.h"
#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "dav/tests/python_oracle.h"
#include "store/base/clock.h"

namespace orvane {
namespace {

using testing::calendar_text;
using testing::DavServer;
using testing::vevent_text;

std::string series_text(const std::string& uid) {
  return calendar_text("BEGIN:VEVENT\r\nUID:" + uid +
                       "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260302T100000Z\r\nDURATION:PT1H\r\n"
                       "RRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n");
}

// What another client wrote: a time zone, calendar and event extensions
// the engine does not map.
std::string rich_text(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nX-WR-CALNAME:Team\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
         "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
         "BEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20260312T100000\r\n"
         "DTEND;TZID=Europe/Berlin:20260312T110000\r\nSUMMARY:" + summary +
         "\r\nX-CLIENT-COLOR:teal\r\nCATEGORIES:WORK,PLANNING\r\nCLASS:PRIVATE\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n";
}

int port_of(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

// A second client of the server changes its copy of href: reads it, makes
// change to the text, and writes it back under the tag it read, as a
// calendar app on another device does. The new tag.
std::string other_client_writes(const DavServer& peer, const std::string& href,
                                const std::function<std::string(std::string)>& change) {
  testing::CurlReply read = testing::curl(peer, "GET", href);
  EXPECT_EQ(read.status, 200) << href;
  testing::CurlReply wrote = testing::curl(peer, "PUT", href, change(read.body), {"If-Match: " + read.etag},
                                           "text/calendar; charset=utf-8");
  EXPECT_EQ(wrote.status / 100, 2) << href << " " << wrote.body;
  return wrote.etag.empty() ? testing::curl(peer, "GET", href).etag : wrote.etag;
}

// text with lines (each ending in CRLF) put in before the end of the
// first event whose block holds `in` (the first event when empty).
std::string with_lines(std::string text, const std::string& lines, const std::string& in = "") {
  size_t at = text.find("END:VEVENT", in.empty() ? 0 : text.find(in));
  return at == std::string::npos ? text : text.insert(at, lines);
}

// Whether line is among the text's logical lines, as it stands.
bool has_line(const std::string& text, const std::string& line) {
  for (std::string l : ics_unfold(text)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (l == line) return true;
  }
  return false;
}

// Expects every line among the text's logical lines, as they stand.
void expect_lines(const std::string& text, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) EXPECT_TRUE(has_line(text, l)) << l << " missing from\n" << text;
}

// Expects none of lines among the text's logical lines.
void expect_no_lines(const std::string& text, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) EXPECT_FALSE(has_line(text, l)) << l << " still in\n" << text;
}

// text with its first `from` replaced by `to` (a test failure when it has none).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in\n" << text;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// An event as another client's calendar wrote it (rich_text), with a
// place, a guest and an alarm.
std::string event_with_alarm(const std::string& uid) {
  return with_lines(rich_text(uid, "As it was"),
                    "LOCATION:Room 1\r\nATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION:mailto:ann@example.org\r\n"
                    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n");
}

// What a phone adds when its user dismisses the alarm, and what other
// programs add of their own: nothing the engine reads.
std::string unmapped_lines_added(std::string text) {
  text = with_lines(text, "X-OTHER-CLIENT:kept\r\nCATEGORIES:FROM-PHONE\r\n");
  return text.insert(text.find("END:VALARM"), "ACKNOWLEDGED:20260312T085000Z\r\n");
}

// Syncs the account of the engine d; the id of the calendar at path.
std::string synced_calendar(AccountDaemon& d, const std::string& account, const std::string& path) {
  json receipt = d.client().result("sync_calendars", {{"account_id", account}});
  EXPECT_EQ(wait_sync_finished(d.client(), receipt.value("op_id", ""))["result"], "succeeded");
  json list = d.client().result("list_calendars", {{"account_id", account}});
  for (const json& c : list["calendars"]) {
    if (c["path"] == path) return c["id"];
  }
  ADD_FAILURE() << "no calendar " << path;
  return "";
}

// The id of the master with this UID in the engine d's store.
std::string master_id(AccountDaemon& d, const std::string& uid) {
  std::vector<std::string> ids =
      d.column("SELECT id FROM cal_events WHERE icsuid='" + uid + "' AND recurrence_id=''");
  EXPECT_EQ(ids.size(), 1u) << uid;
  return ids.empty() ? "" : ids[0];
}

class CalendarWrites : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    peer = testing::dav_peers()[GetParam()];
    ASSERT_TRUE(engine.started());
    path = testing::make_calendar(peer, "writes");
  }

  std::string add_account(const std::string& base_url, const std::string& password) {
    return engine.add_dav_account(peer.user, password, base_url);
  }

  // Syncs the account and returns what the sync reported of itself.
  json sync_details(const std::string& account_id) {
    json receipt = client().result("sync_calendars", {{"account_id", account_id}});
    std::optional<json> done = client().wait_event("sync_finished", 120000, [&](const json& d) {
      return d["op_id"] == receipt["op_id"];
    });
    EXPECT_TRUE(done && (*done)["data"]["result"] == "succeeded") << (done ? (*done)["data"] : json());
    return done ? (*done)["data"]["details"] : json::object();
  }

  // Syncs the account and returns the id of the test's calendar.
  std::string sync(const std::string& account_id) {
    sync_details(account_id);
    json list = client().result("list_calendars", {{"account_id", account_id}});
    for (const json& c : list["calendars"]) {
      if (c["path"] == path) return c["id"];
    }
    ADD_FAILURE() << "no calendar " << path;
    return "";
  }

  // The id of the stored event (master) with this UID.
  std::string event_id(const std::string& calendar, const std::string& uid) {
    json list = client().result("list_calendar_events", {{"calendar_id", calendar}});
    for (const json& i : list["events"]) {
      if (i["icsuid"] == uid) return i["event_id"];
    }
    ADD_FAILURE() << "no event " << uid;
    return "";
  }

  // The occurrences of the series uid the engine lists in the calendar,
  // as "start title".
  std::vector<std::string> occurrences(const std::string& calendar, const std::string& uid) {
    std::vector<std::string> out;
    json list = client().result("list_calendar_events", {{"calendar_id", calendar}});
    for (const json& e : list["events"]) {
      if (e["icsuid"] == uid) out.push_back(e["start"].get<std::string>() + " " + e["title"].get<std::string>());
    }
    return out;
  }

  std::string server_text(const std::string& href) {
    testing::CurlReply r = testing::curl(peer, "GET", href);
    EXPECT_EQ(r.status, 200) << href;
    return r.body;
  }

  // The server's copy as python-icalendar reads it (data/ics_times.py):
  // its "zones", and its "events" with their times.
  json server_times(const std::string& href) {
    std::vector<std::string> answer =
        testing::python_oracle("ics_times.py", {json(server_text(href)).dump()});
    return answer.empty() ? json() : json::parse(answer[0], nullptr, false);
  }

  EngineClient& client() { return engine.client(); }

  // The status queue item id settled in: "done" once it is gone.
  std::string item_status(const std::string& id) { return status_once_idle(engine, id, "processing"); }

  // The item as queue_list shows it; null when it is not listed.
  json listed_item(const std::string& id) {
    json listed = client().result("queue_list", {{"status", ""}});
    for (const json& q : listed["queue"]) {
      if (q["id"] == id) return q;
    }
    return json();
  }

  DavServer peer;
  AccountDaemon engine;
  std::string path;
};

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

json with_uid(json fields, const std::string& uid) {
  fields["icsuid"] = uid;
  return fields;
}

TEST_P(CalendarWrites, CreateUpdateAndDeletesReachTheServer) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string series_uid = "series-" + path;
  testing::curl_put(peer, path + "series.ics", series_text(series_uid));
  std::string cal = sync(account);

  // A start given at +02:00 is that instant.
  std::string uid = "made here/" + path;
  json made = client().result("create_calendar_event",
                              {{"calendar_id", cal},
                               {"event", {{"uid", uid},
                                          {"title", "Created"},
                                          {"start", "2026-03-12T09:00:00+02:00"},
                                          {"end", "2026-03-12T10:00:00+02:00"}}}});
  EXPECT_EQ(settled_status(client(), made), "done") << made;
  std::string href = made["href"];
  EXPECT_EQ(href.rfind(path, 0), 0u);
  EXPECT_EQ(href.find(' '), std::string::npos);
  testing::CurlReply created = testing::curl(peer, "GET", href);
  EXPECT_EQ(created.status, 200);
  EXPECT_TRUE(has(created.body, "SUMMARY:Created")) << created.body;
  EXPECT_TRUE(has(created.body, "DTSTART:20260312T070000Z")) << created.body;
  // The reply gives the server's tag when the write was done before it
  // answered (not when the background queue pass had taken it first).
  if (made["queue_status"] == "done") EXPECT_EQ(made["etag"], created.etag);
  EXPECT_EQ(client().result("get_calendar_event", {{"event_id", made["event_id"]}})["etag"], created.etag);

  json renamed = client().result("update_calendar_event",
                                 {{"event_id", made["event_id"]}, {"event", {{"title", "Renamed"}}}});
  EXPECT_EQ(settled_status(client(), renamed), "done") << renamed;
  EXPECT_TRUE(has(server_text(href), "SUMMARY:Renamed"));

  // One occurrence changed (named in extended form), another deleted.
  std::string master = event_id(cal, series_uid);
  json moved = client().result("update_calendar_event", {{"event_id", master},
                                                         {"scope", "instance"},
                                                         {"instance_id", "2026-03-03T10:00:00Z"},
                                                         {"event", {{"title", "Moved one"}}}});
  EXPECT_EQ(moved["instance_id"], "20260303T100000Z");
  EXPECT_EQ(settled_status(client(), moved), "done") << moved;
  json dropped = client().result("delete_calendar_event", {{"event_id", master},
                                                           {"scope", "instance"},
                                                           {"instance_id", "20260305T100000Z"}});
  EXPECT_EQ(dropped["instance_id"], "20260305T100000Z");
  EXPECT_EQ(settled_status(client(), dropped), "done") << dropped;
  std::string series = server_text(path + "series.ics");
  EXPECT_TRUE(has(series, "RECURRENCE-ID:20260303T100000Z")) << series;
  EXPECT_TRUE(has(series, "SUMMARY:Moved one")) << series;
  EXPECT_TRUE(has(series, "EXDATE:20260305T100000Z")) << series;
  EXPECT_TRUE(has(series, "RRULE:FREQ=DAILY;COUNT=5")) << series;

  // An occurrence id that is no date is refused, and nothing is queued.
  json bad = client().call("update_calendar_event",
                           {{"event_id", master}, {"scope", "instance"}, {"instance_id", "tomorrow"}});
  EXPECT_EQ(bad["error"]["category"], "protocol") << bad;
  EXPECT_TRUE(engine.column("SELECT id FROM op_queue").empty());

  json gone = client().result("delete_calendar_event", {{"event_id", made["event_id"]}});
  EXPECT_EQ(gone["deleted"], true);
  EXPECT_EQ(settled_status(client(), gone), "done") << gone;
  EXPECT_EQ(testing::curl(peer, "GET", href).status, 404);
}

// An event made here is one event on either side however many syncs
// follow, also when an earlier release stored it under the name it wrote
// beside the copy the server listed back; its edit and its delete reach
// the server's copy, which Python's icalendar reads.
TEST_P(CalendarWrites, AnEventMadeHereIsOneEventOnEitherSide) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string cal = sync(account);
  json made = client().result("create_calendar_event",
                              {{"calendar_id", cal},
                               {"event", {{"title", "Made here"},
                                          {"start", "2026-03-12T09:00:00Z"},
                                          {"end", "2026-03-12T10:00:00Z"}}}});
  ASSERT_EQ(settled_status(client(), made), "done") << made;
  std::string uid = made["icsuid"];
  std::string href = made["href"];
  EXPECT_TRUE(has(uid, "@orvane.local")) << uid;
  // Named as the server lists it.
  EXPECT_EQ(testing::member_hrefs(peer, path), std::vector<std::string>{href});
  auto here = [&] { return engine.column("SELECT href FROM cal_events WHERE icsuid='" + uid + "'"); };
  auto expect_one_copy = [&](const std::string& when) {
    EXPECT_EQ(here(), std::vector<std::string>{href}) << when;
    EXPECT_EQ(testing::member_hrefs(peer, path), std::vector<std::string>{href}) << when;
  };
  sync(account);
  expect_one_copy("after a sync");
  sync(account);
  expect_one_copy("after a second sync");

  json edited = client().result("update_calendar_event",
                                {{"event_id", made["event_id"]}, {"event", {{"title", "Edited here"}}}});
  EXPECT_EQ(settled_status(client(), edited), "done") << edited;
  EXPECT_EQ(testing::icalendar_read(server_text(href))["events"],
            json::array({{{"uid", uid}, {"summary", "Edited here"}, {"start", "2026-03-12T09:00:00+00:00"}}}));
  sync(account);
  expect_one_copy("after the edit");

  // The database as an earlier release left it: the event under the name
  // it wrote ("@" as it is) and again under the name the server listed.
  ASSERT_TRUE(engine.restart([&] {
    engine.sql("INSERT INTO cal_events(id,calendar_id,account_id,icsuid,href,etag,ics,title,start_epoch,end_epoch) "
               "SELECT 'evt-old-copy',calendar_id,account_id,icsuid,replace(href,'%40','@'),etag,ics,title,"
               "start_epoch,end_epoch FROM cal_events WHERE icsuid='" + uid + "';"
               "DELETE FROM store_meta WHERE key='hrefs_normal_form'");
  }));
  sync(account);
  expect_one_copy("after the upgrade");

  json gone = client().result("delete_calendar_event", {{"event_id", made["event_id"]}});
  EXPECT_EQ(gone["deleted"], true);
  EXPECT_EQ(settled_status(client(), gone), "done") << gone;
  EXPECT_EQ(testing::curl(peer, "GET", href).status, 404);
  sync(account);
  EXPECT_TRUE(here().empty()) << "no copy is left behind";
  EXPECT_TRUE(testing::member_hrefs(peer, path).empty());
}

// A create sent again after its reply was lost, naming its UID where the
// reference puts it (at the top of the arguments or among the event's
// fields), answers the event it made: one event on either side.
TEST_P(CalendarWrites, ACreateSentAgainNamingItsUidMakesNoSecondEvent) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string cal = sync(account);
  const json event{{"title", "Once"}, {"start", "2026-03-12T09:00:00Z"}, {"end", "2026-03-12T10:00:00Z"}};
  const struct {
    const char* where;
    json args;
  } cases[] = {
      {"icsuid beside the event", {{"calendar_id", cal}, {"event", event}, {"icsuid", "top-" + path}}},
      {"uid beside the event", {{"calendar_id", cal}, {"event", event}, {"uid", "top-uid-" + path}}},
      {"icsuid among the fields", {{"calendar_id", cal}, {"event", with_uid(event, "inner-" + path)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    json made = client().result("create_calendar_event", c.args);
    EXPECT_EQ(settled_status(client(), made), "done") << made;
    json again = client().result("create_calendar_event", c.args);
    EXPECT_EQ(again["duplicate"], true) << again;
    EXPECT_EQ(again["event_id"], made["event_id"]);
    EXPECT_EQ(again["icsuid"], made["icsuid"]);
    std::string uid = made["icsuid"];
    EXPECT_EQ(engine.column("SELECT href FROM cal_events WHERE icsuid='" + uid + "'").size(), 1u);
    int on_server = 0;
    for (const std::string& href : testing::member_hrefs(peer, path)) on_server += has(server_text(href), "UID:" + uid);
    EXPECT_EQ(on_server, 1);
  }
  json refused = client().call("create_calendar_event", {{"calendar_id", cal}, {"event", event}, {"icsuid", 7}});
  EXPECT_EQ(refused["error"], refusal("protocol", "icsuid must be a string", false, "")) << refused;
}

// A new event's UID and its name on the server are read by every invitee
// and by the server: two made one after another share no more leading
// digits than chance gives, so neither tells when the event was made.
TEST_P(CalendarWrites, TheUidAndNameOfANewEventCarryNoCreationTime) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string cal = sync(account);
  std::vector<json> made;
  for (const char* title : {"First", "Second"}) {
    made.push_back(client().result("create_calendar_event",
                                   {{"calendar_id", cal},
                                    {"event", {{"title", title},
                                               {"start", "2026-03-12T09:00:00Z"},
                                               {"end", "2026-03-12T10:00:00Z"}}}}));
    ASSERT_EQ(settled_status(client(), made.back()), "done") << made.back();
  }
  auto digits = [](const std::string& text) {
    size_t at = text.rfind("evt-") + 4;
    return text.substr(at, text.find_first_not_of("0123456789abcdef", at) - at);
  };
  for (const char* key : {"icsuid", "href"}) {
    const std::string first = digits(made[0][key]);
    const std::string second = digits(made[1][key]);
    size_t shared = 0;
    while (shared < first.size() && shared < second.size() && first[shared] == second[shared])
      ++shared;
    // Five by chance: about one pair in a million.
    EXPECT_GE(first.size(), 2u) << made[0][key];
    EXPECT_LT(shared, 5u) << made[0][key] << " " << made[1][key];
  }
}

TEST_P(CalendarWrites, AnEditKeepsWhatTheEngineDoesNotMap) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string uid = "rich-" + path;
  testing::curl_put(peer, path + "rich.ics", rich_text(uid, "Planning"));
  std::string cal = sync(account);
  json r = client().result("update_calendar_event",
                           {{"event_id", event_id(cal, uid)}, {"event", {{"title", "Planning, moved"}}}});
  EXPECT_EQ(settled_status(client(), r), "done") << r;
  std::string text = server_text(path + "rich.ics");
  for (const char* kept : {"SUMMARY:Planning\\, moved", "X-CLIENT-COLOR:teal", "CATEGORIES:WORK,PLANNING",
                           "CLASS:PRIVATE", "BEGIN:VTIMEZONE", "TZOFFSETTO:+0100", "X-WR-CALNAME:Team",
                           "DTSTART;TZID=Europe/Berlin:20260312T100000"}) {
    EXPECT_TRUE(has(text, kept)) << kept << " missing from\n" << text;
  }
}

TEST_P(CalendarWrites, AnAnswerKeepsTheAttendeesDetailsAndNewLinesPrecedeTheAlarm) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string uid = "team-" + path;
  testing::curl_put(peer, path + "team.ics",
                    calendar_text("BEGIN:VEVENT\r\nUID:" + uid +
                                  "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260312T100000Z\r\n"
                                  "DTEND:20260312T110000Z\r\nSUMMARY:Review\r\n"
                                  "ORGANIZER;CN=Dana:mailto:dana@example.org\r\n"
                                  "ATTENDEE;ROLE=CHAIR;CN=Dana;PARTSTAT=ACCEPTED:mailto:dana@example.org\r\n"
                                  "ATTENDEE;RSVP=TRUE;CUTYPE=INDIVIDUAL;CN=Eli;PARTSTAT=NEEDS-ACTION:mailto:eli@example.org\r\n"
                                  "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
                                  "END:VEVENT\r\n"));
  std::string cal = sync(account);
  // Eli accepts, Gus is invited, and the event gets a place.
  json attendees = json::array({json{{"name", "Dana"}, {"email", "dana@example.org"}, {"partstat", "ACCEPTED"}},
                                json{{"name", "Eli"}, {"email", "eli@example.org"}, {"partstat", "ACCEPTED"}},
                                json{{"name", "Gus"}, {"email", "gus@example.org"}}});
  json r = client().result("update_calendar_event", {{"event_id", event_id(cal, uid)},
                                                     {"event", {{"attendees", attendees}, {"location", "Room 4"}}}});
  EXPECT_EQ(settled_status(client(), r), "done") << r;

  std::string text = server_text(path + "team.ics");
  std::vector<std::string> lines = ics_unfold(text);
  auto line_with = [&](const std::string& a, const std::string& b = "") {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return has(l, a) && has(l, b); });
  };
  struct Want {
    const char* address;
    std::vector<const char*> parts;
  } wants[] = {{"dana@example.org", {"ROLE=CHAIR", "CN=Dana", "PARTSTAT=ACCEPTED"}},
               {"eli@example.org", {"RSVP=TRUE", "CUTYPE=INDIVIDUAL", "CN=Eli", "PARTSTAT=ACCEPTED"}},
               {"gus@example.org", {"CN=Gus", "PARTSTAT=NEEDS-ACTION"}}};
  for (const Want& w : wants) {
    auto at = line_with("ATTENDEE", w.address);
    ASSERT_NE(at, lines.end()) << w.address << " missing from\n" << text;
    for (const char* part : w.parts) EXPECT_TRUE(has(*at, part)) << part << " missing from " << *at;
  }
  EXPECT_LT(line_with("LOCATION:Room 4"), line_with("BEGIN:VALARM")) << text;
  EXPECT_NE(line_with("DESCRIPTION:Soon"), lines.end()) << text;
}

TEST_P(CalendarWrites, TheServersCopyWinsAConflict) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string uid = "contested-" + path;
  testing::curl_put(peer, path + "contested.ics", rich_text(uid, "Before"));
  std::string cal = sync(account);
  std::string id = event_id(cal, uid);
  testing::curl_put(peer, path + "contested.ics", rich_text(uid, "Changed on the server"));
  forget_events(client());

  json r = client().result("update_calendar_event",
                           {{"event_id", id},
                            {"event", {{"title", "Changed here"},
                                       {"location", "Room 9"},
                                       {"attendees", {{{"name", "Ann"}, {"email", "ann@example.org"}}}}}}});
  std::optional<json> conflict = client().wait_event("calendar_write_conflict", 5000);
  ASSERT_TRUE(conflict);
  EXPECT_EQ((*conflict)["data"]["action"], "update");
  EXPECT_EQ((*conflict)["data"]["server_summary"]["title"], "Changed on the server");
  EXPECT_EQ((*conflict)["data"]["overwritten_summary"]["title"], "Changed here");
  // The local event the server's copy replaced, whole: a client can show
  // it or write it again.
  const json& overwritten = (*conflict)["data"]["overwritten_events"];
  ASSERT_EQ(overwritten.size(), 1u) << overwritten;
  EXPECT_EQ(overwritten[0]["id"], id);
  EXPECT_EQ(overwritten[0]["title"], "Changed here");
  EXPECT_EQ(overwritten[0]["location"], "Room 9");
  EXPECT_EQ(overwritten[0]["attendees"][0]["email"], "ann@example.org");
  EXPECT_TRUE(has(overwritten[0]["ics"], "LOCATION:Room 9")) << overwritten[0]["ics"];
  std::optional<json> refreshed = client().wait_event("calendar_changed", 5000);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ((*refreshed)["data"]["source"], "conflict_refresh");
  std::optional<json> settled = client().wait_event("queue_changed", 5000);
  ASSERT_TRUE(settled);
  EXPECT_EQ((*settled)["data"], (json{{"queue_id", r["queued_op"]}, {"status", "conflict"}}));
  EXPECT_EQ(client().result("get_calendar_event", {{"event_id", id}})["title"], "Changed on the server");
  EXPECT_TRUE(has(server_text(path + "contested.ics"), "SUMMARY:Changed on the server"));
}

// An edit the server carries out but whose answer is lost (held by the
// proxy past the engine's time-out, or held while the engine is killed)
// keeps the edit made meanwhile: the event's writes go in order, and the
// retry finds its own write on the server, no one else's change. Both
// edits end up on either side, and no conflict is reported.
TEST_P(CalendarWrites, AnEditWhoseAnswerWasLostKeepsTheEditMadeMeanwhile) {
  peers::DavFaultProxy proxy(port_of(peer.url), 54);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string account = lossy.add_dav_account(peer.user, peer.password, proxy.url() + "/");
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "the engine killed while the answer is held" : "the answer held past the time-out");
    const std::string uid = std::string(kill ? "killed-" : "late-") + path;
    const std::string href = path + (kill ? "killed.ics" : "late.ics");
    testing::curl_put(peer, href, rich_text(uid, "As it was"));
    json receipt = lossy.client().result("sync_calendars", {{"account_id", account}});
    ASSERT_EQ(wait_sync_finished(lossy.client(), receipt.value("op_id", ""))["result"], "succeeded");
    std::string id = lossy.column("SELECT id FROM cal_events WHERE icsuid='" + uid + "'").at(0);

    testing::LostAnswer first(lossy, proxy, href, "update_calendar_event",
                              {{"event_id", id}, {"event", {{"title", "First edit"}}}});
    // Made while the first write's answer is on its way: it waits behind it.
    json second = lossy.client().result("update_calendar_event",
                                        {{"event_id", id}, {"event", {{"location", "Room 7"}}}});
    EXPECT_EQ(second["queue_status"], "pending") << second;
    if (kill) {
      ASSERT_TRUE(first.killed());
    } else {
      json retried = retry_settled(lossy.client(), first.given_up()["queued_op"]);
      EXPECT_EQ(retried["status"], "done") << retried;
    }
    EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty());
    EXPECT_TRUE(events_named(lossy.client(), "calendar_write_conflict").empty());
    testing::CurlReply on_server = testing::curl(peer, "GET", href);
    EXPECT_TRUE(has(on_server.body, "SUMMARY:First edit")) << on_server.body;
    EXPECT_TRUE(has(on_server.body, "LOCATION:Room 7")) << on_server.body;
    json here = lossy.client().result("get_calendar_event", {{"event_id", id}});
    EXPECT_EQ(here["title"], "First edit");
    EXPECT_EQ(here["location"], "Room 7");
    EXPECT_EQ(here["etag"], on_server.etag);
  }
}

// An edit merged with another client's change (its first write refused
// for the version it was made on) whose merged write reaches the server
// but whose answer is lost: the retry (queue_retry, the queue's own, or
// the one after the engine was killed while the answer was held) writes
// the merge again, never the edit without it. The other client's new
// place, or the override it added to a series, stays on the server and
// shows here, and nothing is reported as a conflict.
TEST_P(CalendarWrites, AMergeWhoseAnswerWasLostIsWrittenAgainWithWhatItTookIn) {
  peers::DavFaultProxy proxy(port_of(peer.url), 58);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string account = lossy.add_dav_account(peer.user, peer.password, proxy.url() + "/");
  enum class Retry { command, queue, after_kill };
  const struct {
    const char* name;
    bool series;
    Retry retry;
  } cases[] = {
      {"a moved place, retried by the user", false, Retry::command},
      {"a moved place, retried by the queue", false, Retry::queue},
      {"a moved place, the engine killed", false, Retry::after_kill},
      {"an added override, retried by the user", true, Retry::command},
      {"an added override, the engine killed", true, Retry::after_kill},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "lost-merge-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "lost-merge-" + std::to_string(n) + ".ics";
    testing::curl_put(peer, href, c.series ? series_text(uid) : event_with_alarm(uid));
    synced_calendar(lossy, account, path);
    const std::string id = master_id(lossy, uid);
    // The phone's change, made after the engine read the event.
    const std::string theirs = c.series ? "SUMMARY:Moved by phone" : "LOCATION:Room 9";
    other_client_writes(peer, href, [&](std::string t) {
      if (!c.series) return replaced(t, "LOCATION:Room 1", theirs);
      return t.insert(t.rfind("END:VCALENDAR"), "BEGIN:VEVENT\r\nUID:" + uid +
                                                    "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20260304T100000Z\r\n"
                                                    "DTSTART:20260304T150000Z\r\nDURATION:PT1H\r\n" + theirs +
                                                    "\r\nEND:VEVENT\r\n");
    });

    // The first write is refused for the version it was made on; the
    // merge, which holds the phone's change, is the write whose answer is
    // lost.
    testing::LostAnswer lost(lossy, proxy, href, "update_calendar_event",
                             {{"event_id", id}, {"event", {{"title", "Mine"}}}}, theirs);
    if (c.retry == Retry::after_kill) {
      ASSERT_TRUE(lost.killed());
    } else {
      const std::string queue_id = lost.given_up()["queued_op"];
      if (c.retry == Retry::command) {
        json retried = retry_settled(lossy.client(), queue_id);
        EXPECT_EQ(retried["status"], "done") << retried;
      } else {
        lossy.sql("UPDATE op_queue SET next_retry=0 WHERE id='" + queue_id + "'");
        for (int i = 0; i < 400 && !lossy.column("SELECT id FROM op_queue").empty(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty());
    EXPECT_TRUE(events_named(lossy.client(), "calendar_write_conflict").empty());
    testing::CurlReply there = testing::curl(peer, "GET", href);
    expect_lines(there.body, {"SUMMARY:Mine", theirs});
    json here = lossy.client().result("get_calendar_event", {{"event_id", id}});
    EXPECT_EQ(here["title"], "Mine");
    EXPECT_EQ(here["etag"], there.etag);
    if (c.series) {
      EXPECT_EQ(lossy.column("SELECT title FROM cal_events WHERE icsuid='" + uid + "' AND recurrence_id<>''"),
                std::vector<std::string>{"Moved by phone"});
    } else {
      EXPECT_EQ(here["location"], "Room 9");
    }
    forget_events(lossy.client());
  }
}

// An edit whose first write the server refused (the phone had moved the
// event to Room 9) and whose merge reached the server with its answer
// lost: the phone then changes the event again, and the retry (queue_retry,
// or the one after the engine was killed while the answer was held) takes
// the phone's change as made on the merge. The refused first text (the
// user's title with the old place) is never taken for what the server
// holds: the phone's place set back stays set back, and its new title is
// the phone's, no conflict.
TEST_P(CalendarWrites, AChangeAfterALandedMergeIsTheOtherClientsNeverTheRefusedText) {
  peers::DavFaultProxy proxy(port_of(peer.url), 59);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string account = lossy.add_dav_account(peer.user, peer.password, proxy.url() + "/");
  const struct {
    const char* name;
    std::function<std::string(std::string)> then;  // the phone's change after the merge landed
    bool kill;
    const char* title;
    const char* location;
  } cases[] = {
      {"the place set back", [](std::string t) { return replaced(t, "LOCATION:Room 9", "LOCATION:Room 1"); }, false,
       "Mine", "Room 1"},
      {"the place set back, the engine killed",
       [](std::string t) { return replaced(t, "LOCATION:Room 9", "LOCATION:Room 1"); }, true, "Mine", "Room 1"},
      {"the title renamed", [](std::string t) { return replaced(t, "SUMMARY:Mine", "SUMMARY:Theirs"); }, false,
       "Theirs", "Room 9"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "after-merge-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "after-merge-" + std::to_string(n) + ".ics";
    testing::curl_put(peer, href, event_with_alarm(uid));
    synced_calendar(lossy, account, path);
    const std::string id = master_id(lossy, uid);
    other_client_writes(peer, href, [](std::string t) { return replaced(t, "LOCATION:Room 1", "LOCATION:Room 9"); });

    testing::LostAnswer lost(lossy, proxy, href, "update_calendar_event",
                             {{"event_id", id}, {"event", {{"title", "Mine"}}}}, "LOCATION:Room 9");
    if (c.kill) {
      // The merge is on the server already: the phone changes it while
      // the answer is held, and the engine is killed.
      other_client_writes(peer, href, c.then);
      ASSERT_TRUE(lost.killed());
    } else {
      const std::string queue_id = lost.given_up()["queued_op"];
      other_client_writes(peer, href, c.then);
      json retried = retry_settled(lossy.client(), queue_id);
      EXPECT_EQ(retried["status"], "done") << retried;
    }
    EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty());
    EXPECT_TRUE(events_named(lossy.client(), "calendar_write_conflict").empty());
    testing::CurlReply there = testing::curl(peer, "GET", href);
    expect_lines(there.body, {std::string("SUMMARY:") + c.title, std::string("LOCATION:") + c.location});
    json here = lossy.client().result("get_calendar_event", {{"event_id", id}});
    EXPECT_EQ(here["title"], c.title);
    EXPECT_EQ(here["location"], c.location);
    EXPECT_EQ(here["etag"], there.etag);
    forget_events(lossy.client());
  }
}


// An edit made on a version the phone has changed since (its place moved,
// lines of its own added) while every write's answer is held past the
// engine's time-out; the phone then renames the event. The server never
// held the user's place, so it is kept in a conflict beside the phone's:
// a text that could only be refused (conditional on a version the copy
// read just before is not) is never sent to stand later for what the
// server holds, and the retry never settles "done" with the place lost.
TEST_P(CalendarWrites, AnEditOfAnOlderVersionIsKeptNeverTakenForTheServersCopy) {
  peers::DavFaultProxy proxy(port_of(peer.url), 62);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string account = lossy.add_dav_account(peer.user, peer.password, proxy.url() + "/");
  const std::string uid = "older-version-" + path;
  const std::string href = path + "older-version.ics";
  testing::curl_put(peer, href, event_with_alarm(uid));
  synced_calendar(lossy, account, path);
  const std::string id = master_id(lossy, uid);
  other_client_writes(peer, href, [](std::string t) {
    return unmapped_lines_added(replaced(t, "LOCATION:Room 1", "LOCATION:Room 9"));
  });

  proxy.add({.fault = peers::DavFaultProxy::Fault::hold, .method = "PUT", .path_prefix = href, .times = 1});
  json r = lossy.client().result("update_calendar_event", {{"event_id", id}, {"event", {{"location", "Room 7"}}}},
                                 60000);
  const std::string queue_id = r["queued_op"];
  const std::string status = status_once_idle(lossy, queue_id, r.value("queue_status", ""));
  proxy.release();
  proxy.clear();
  other_client_writes(peer, href, [](std::string t) { return replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"); });
  if (status == "pending") retry_settled(lossy.client(), queue_id);

  json kept = json();
  json listed = lossy.client().result("queue_list", {{"status", ""}});
  for (const json& q : listed["queue"])
    if (q["id"] == queue_id) kept = q;
  ASSERT_TRUE(kept.is_object()) << "the edit left the queue; the server holds\n" << server_text(href);
  ASSERT_EQ(kept["status"], "conflict") << kept;
  expect_lines(kept["payload"].value("user_ics", ""), {"LOCATION:Room 7"});
  EXPECT_EQ(kept["payload"]["contested"], json::array({"location of " + uid}));
  expect_lines(server_text(href), {"SUMMARY:Theirs", "LOCATION:Room 9"});
}

// A new event whose write got through with its answer lost, edited here
// since, whose retry is killed once the server has refused the retry's
// create (the event is there) and before the engine heard of it; the phone
// changed the event meanwhile. The version the phone changed is the first
// text the engine sent, not the last one: the retry after the restart
// merges the user's edit with the phone's change, and neither is lost.
TEST_P(CalendarWrites, ACreateRetriedAndKilledKeepsTheEditMadeSince) {
  peers::DavFaultProxy proxy(port_of(peer.url), 61);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string account = lossy.add_dav_account(peer.user, peer.password, proxy.url() + "/");
  std::string cal = synced_calendar(lossy, account, path);
  const std::string uid = "killed-create-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam());
  const std::string href = path + uid + ".ics";
  std::string create_op;
  {
    testing::LostAnswer lost(lossy, proxy, href, "create_calendar_event",
                             {{"calendar_id", cal},
                              {"event", {{"uid", uid}, {"title", "Mine"}, {"start", "2026-03-12T09:00:00Z"}}}});
    create_op = lost.given_up()["queued_op"];
  }
  const std::string id = master_id(lossy, uid);
  json edited =
      lossy.client().result("update_calendar_event", {{"event_id", id}, {"event", {{"description", "Agenda"}}}});
  EXPECT_EQ(settled_status(lossy.client(), edited), "pending") << edited;

  // The retry's create finds the event there (412): that answer is held.
  testing::LostAnswer retried(lossy, proxy, href, "queue_retry", {{"queue_id", create_op}});
  other_client_writes(peer, href, [](std::string t) { return with_lines(t, "LOCATION:Room 9\r\n"); });
  ASSERT_TRUE(retried.killed());
  EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty()) << "no conflict is kept";
  testing::CurlReply there = testing::curl(peer, "GET", href);
  expect_lines(there.body, {"SUMMARY:Mine", "DESCRIPTION:Agenda", "LOCATION:Room 9"});
  json here = lossy.client().result("get_calendar_event", {{"event_id", id}});
  EXPECT_EQ(here["description"], "Agenda");
  EXPECT_EQ(here["location"], "Room 9");
  EXPECT_EQ(here["etag"], there.etag);
}

// An event in the scenarios shared with contacts of a write whose answer
// was lost, then met by the phone: its title and its location.
const testing::DavTwin kEventTwin{
    "sync_calendars", "list_calendars", "calendars", "calendar_id", "create_calendar_event",
    "update_calendar_event", "delete_calendar_event", "event_id", "event", "title", "location", "user_ics",
    "cal_events", "icsuid", ".ics", "text/calendar; charset=utf-8", "VEVENT", "SEQUENCE",
    [](const std::string& uid, const std::string& title) {
      return json{{"uid", uid}, {"title", title}, {"start", "2026-03-12T09:00:00Z"}};
    },
    [](const std::string& uid, const std::string& title, const std::string& other) {
      return vevent_text(uid, title, "20260312T090000Z", other.empty() ? "" : "LOCATION:" + other + "\r\n");
    },
    [](const std::string& text, const std::string& title) { return has(text, "SUMMARY:" + title + "\r\n"); },
    [](const std::string& text, const std::string& other) { return has(text, "LOCATION:" + other + "\r\n"); },
    [](const std::string& uid) { return "title of " + uid; },
};

TEST_P(CalendarWrites, AWriteWhoseAnswerWasLostIsNotMadeAgainOverThePhonesDelete) {
  testing::expect_lost_write_then_phone_deletes(kEventTwin, peer, path);
}

TEST_P(CalendarWrites, AWriteWhoseAnswerWasLostIsNeverWrittenWholeOverWhatThePhoneMadeAgain) {
  testing::expect_lost_write_then_phone_makes_it_again(kEventTwin, peer, path);
}

TEST_P(CalendarWrites, AUserDeleteAfterALostChangeRemovesWhatTheChangeSentButNotThePhonesCopy) {
  testing::expect_lost_change_then_user_deletes(kEventTwin, peer, path);
}

TEST_P(CalendarWrites, ACreateMadeWhileTheServerIsDownArrivesAsMade) {
  testing::expect_create_made_while_down_arrives(kEventTwin, peer, path);
}

TEST_P(CalendarWrites, AChangeMadeDuringARefusedWriteReachesTheServer) {
  testing::expect_change_made_during_a_refused_write_reaches_the_server(kEventTwin, peer, path);
}

// The phone's copy keeps the SEQUENCE of the copy it changed, lower than
// the one the engine's unanswered text carries.
TEST_P(CalendarWrites, ATextWhoseRefusalWasLostIsNoVersionOfACopyWithALowerSequence) {
  testing::expect_a_text_is_no_version_of_a_copy_marked_earlier(kEventTwin, peer, path);
}

TEST_P(CalendarWrites, ServerDownRetriesThenFailsAndARefusedLoginFailsAtOnce) {
  testing::SwitchableRelay relay(port_of(peer.url));
  std::string account = add_account("http://127.0.0.1:" + std::to_string(relay.port()) + "/", peer.password);
  std::string cal = sync(account);
  relay.set_up(false);

  json made = client().result("create_calendar_event", {{"calendar_id", cal}, {"event", {{"title", "Lonely"}}}});
  EXPECT_EQ(settled_status(client(), made), "pending");
  EXPECT_EQ(made["etag"], "");
  std::string queue_id = made["queued_op"];
  auto item = [&] {
    return engine.column("SELECT status || ' ' || attempts || ' ' || (next_retry - " + std::to_string(now_epoch()) +
                         ") FROM op_queue WHERE id='" + queue_id + "'");
  };
  // Each attempt is made due at once; the schedule it leaves is read back.
  const int64_t delays[] = {30, 60, 120, 240};
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (attempt > 1) {
      forget_events(client());
      engine.sql("UPDATE op_queue SET next_retry=0 WHERE id='" + queue_id + "'");
      std::optional<json> changed = client().wait_event("queue_changed", 15000, [&](const json& d) {
        return d["queue_id"] == queue_id;
      });
      ASSERT_TRUE(changed) << "attempt " << attempt;
    }
    std::vector<std::string> row = item();
    ASSERT_EQ(row.size(), 1u);
    std::istringstream fields(row[0]);
    std::string status;
    int attempts = 0;
    int64_t delay = 0;
    fields >> status >> attempts >> delay;
    EXPECT_EQ(attempts, attempt);
    if (attempt < 5) {
      EXPECT_EQ(status, "pending");
      EXPECT_GE(delay, delays[attempt - 1] - 5);
      EXPECT_LE(delay, delays[attempt - 1]);
    } else {
      EXPECT_EQ(status, "failed");
    }
  }
  // Given up on, the event stays where the user left it.
  EXPECT_EQ(client().result("get_calendar_event", {{"event_id", made["event_id"]}})["title"], "Lonely");

  // A refused login is not worth another try.
  relay.set_up(true);
  client().result("update_account", {{"account_id", account}, {"password", "not-the-password"}});
  json refused = client().result("update_calendar_event",
                                 {{"event_id", made["event_id"]}, {"event", {{"title", "Still lonely"}}}});
  EXPECT_EQ(settled_status(client(), refused), "failed") << refused;
  // A failure names the server and gives the server's own words.
  json created = client().result("create_calendar_event", {{"calendar_id", cal}, {"event", {{"title", "Refused"}}}});
  EXPECT_EQ(settled_status(client(), created), "failed") << created;
  const struct {
    const json& reply;
    const char* error;  // how it begins
  } failures[] = {
      {refused, "calendar read failed with HTTP 401 (127.0.0.1 answered: "},  // the update reads first
      {created, "calendar write failed with HTTP 401 (127.0.0.1 answered: "},
  };
  for (const auto& f : failures) {
    const std::vector<std::string> error = engine.column(
        "SELECT last_error FROM op_queue WHERE id='" + f.reply.value("queued_op", "") + "'");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_TRUE(error[0].starts_with(f.error)) << error[0];
  }
}

// A password the server no longer takes (401) stops a write as it stops a
// sync: the account asks to be signed in again, and the change waits for
// that, another client's change meanwhile merged with it once it goes. A
// calendar the account may not write (403) fails the change alone: the
// account stays signed in, and signing in does not send it again.
TEST_P(CalendarWrites, ARefusedPasswordStopsTheChangeUntilTheUserSignsInAgain) {
  peers::DavFaultProxy proxy(port_of(peer.url), 77);
  const std::string base = proxy.url() + "/";
  std::string account = add_account(base, peer.password);
  const std::string uid = "sign-in-" + path;
  const std::string href = path + "sign-in.ics";
  testing::curl_put(peer, href, rich_text(uid, "As it was"));
  std::string cal = sync(account);
  const std::string id = event_id(cal, uid);
  auto account_status = [&] {
    const json listed = client().result("list_accounts");
    for (const json& a : listed["accounts"])
      if (a["id"] == account) return a.value("status", "") + " " + a.value("status_category", "");
    return std::string("missing");
  };

  client().result("update_account", {{"account_id", account}, {"password", "not-the-password"}});
  forget_events(client());
  json refused = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
  EXPECT_EQ(settled_status(client(), refused), "failed") << refused;
  const std::string queue_id = refused["queued_op"];
  EXPECT_EQ(account_status(), "needs_reauth auth");
  std::vector<json> asked = events_named(client(), "needs_reauth");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["account_id"], account);
  EXPECT_TRUE(listed_item(queue_id)["payload"].value("awaits_sign_in", false));
  other_client_writes(peer, href, [](std::string t) { return with_lines(t, "LOCATION:Their room\r\n"); });

  forget_events(client());
  client().result("update_account", {{"account_id", account}, {"password", peer.password}});
  EXPECT_EQ(item_status(queue_id), "pending");
  std::optional<json> done = client().wait_event("queue_changed", 60000, [&](const json& d) {
    return d["queue_id"] == queue_id && d["status"] != "pending";
  });
  ASSERT_TRUE(done) << "the change did not go once signed in";
  EXPECT_EQ((*done)["data"]["status"], "done") << listed_item(queue_id);
  testing::CurlReply there = testing::curl(peer, "GET", href);
  expect_lines(there.body, {"SUMMARY:Mine", "LOCATION:Their room", "X-CLIENT-COLOR:teal"});
  EXPECT_EQ(client().result("get_calendar_event", {{"event_id", id}})["etag"], there.etag);

  proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
  forget_events(client());
  json forbidden = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Not let"}}}});
  EXPECT_EQ(settled_status(client(), forbidden), "failed") << forbidden;
  EXPECT_EQ(account_status(), "connected ");
  EXPECT_TRUE(events_named(client(), "needs_reauth").empty());
  json item = listed_item(forbidden["queued_op"]);
  EXPECT_TRUE(item.value("last_error", "").starts_with("calendar write failed with HTTP 403")) << item;
  EXPECT_FALSE(item["payload"].contains("awaits_sign_in")) << item;
  client().result("update_account", {{"account_id", account}, {"password", peer.password}});
  EXPECT_EQ(item_status(forbidden["queued_op"]), "failed");
  expect_lines(testing::curl(peer, "GET", href).body, {"SUMMARY:Mine"});
}

TEST_P(CalendarWrites, ACreateMadeOfflineSurvivesASyncAndArrivesLater) {
  testing::SwitchableRelay relay(port_of(peer.url));
  std::string account = add_account("http://127.0.0.1:" + std::to_string(relay.port()) + "/", peer.password);
  std::string cal = sync(account);
  relay.set_up(false);
  json made = client().result("create_calendar_event", {{"calendar_id", cal}, {"event", {{"title", "Offline"}}}});
  ASSERT_EQ(settled_status(client(), made), "pending");

  relay.set_up(true);
  sync(account);
  EXPECT_EQ(client().result("get_calendar_event", {{"event_id", made["event_id"]}})["title"], "Offline");

  forget_events(client());
  engine.sql("UPDATE op_queue SET next_retry=0");
  std::optional<json> done = client().wait_event("queue_changed", 15000, [&](const json& d) {
    return d["queue_id"] == made["queued_op"];
  });
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["data"]["status"], "done");
  EXPECT_TRUE(has(server_text(made["href"]), "SUMMARY:Offline"));
  EXPECT_FALSE(client().result("get_calendar_event", {{"event_id", made["event_id"]}})["etag"].get<std::string>().empty());
}

// UIDs that make the same resource name, by the bytes a name cannot hold
// or non-ASCII ones of equal length, each keep a resource of their own: the
// second create neither shares nor replaces the first, and deleting one
// leaves the other.
TEST_P(CalendarWrites, UidsOfTheSameNameKeepResourcesOfTheirOwn) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string cal = sync(account);
  const std::pair<std::string, std::string> twins[] = {{"twin a", "twin_a"}, {"caf\u00e9", "caf\u00e8"}};
  for (const auto& [first_uid, second_uid] : twins) {
    SCOPED_TRACE(second_uid);
    json first = client().result("create_calendar_event",
                                 {{"calendar_id", cal}, {"event", {{"uid", first_uid}, {"title", "First"}}}});
    json second = client().result("create_calendar_event",
                                  {{"calendar_id", cal}, {"event", {{"uid", second_uid}, {"title", "Second"}}}});
    EXPECT_EQ(settled_status(client(), first), "done") << first;
    EXPECT_EQ(settled_status(client(), second), "done") << second;
    ASSERT_NE(first["href"], second["href"]);
    std::string first_text = server_text(first["href"]);
    std::string second_text = server_text(second["href"]);
    EXPECT_TRUE(has(first_text, "UID:" + first_uid) && !has(first_text, "UID:" + second_uid)) << first_text;
    EXPECT_TRUE(has(second_text, "UID:" + second_uid) && !has(second_text, "UID:" + first_uid)) << second_text;

    json gone = client().result("delete_calendar_event", {{"event_id", first["event_id"]}});
    EXPECT_EQ(settled_status(client(), gone), "done") << gone;
    EXPECT_EQ(testing::curl(peer, "GET", first["href"]).status, 404);
    EXPECT_TRUE(has(server_text(second["href"]), "SUMMARY:Second"));
    EXPECT_EQ(client().result("get_calendar_event", {{"event_id", second["event_id"]}})["title"], "Second");
  }
}

// A time with an offset is the wall clock of the event's zone at that
// instant, and the zone is defined in what the server stores.
TEST_P(CalendarWrites, ZonedTimesAreWallClocksOfTheirZoneAndTheResourceDefinesIt) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string cal = sync(account);
  const struct {
    const char* tzid;
    const char* start;
    const char* end;
    const char* server_start;
    const char* server_end;
  } cases[] = {
      // "Z" is the zone's wall clock, as the engine shows event times.
      {"Asia/Shanghai", "2027-06-01T09:00:00+08:00", "2027-06-01T10:30:00Z", "2027-06-01T09:00:00+08:00",
       "2027-06-01T10:30:00+08:00"},
      // The day New York's clocks go forward: 14:00 UTC is 10:00 there.
      {"America/New_York", "2027-03-14T14:00:00+00:00", "2027-03-14T11:00:00-04:00", "2027-03-14T10:00:00-04:00",
       "2027-03-14T11:00:00-04:00"},
      {"Europe/Berlin", "2027-10-31T01:30:00+00:00", "2027-10-31T03:00:00", "2027-10-31T02:30:00+01:00",
       "2027-10-31T03:00:00+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tzid);
    json made = client().result("create_calendar_event",
                                {{"calendar_id", cal},
                                 {"event", {{"title", "Zoned"}, {"tzid", c.tzid}, {"start", c.start}, {"end", c.end}}}});
    EXPECT_EQ(settled_status(client(), made), "done") << made;
    json times = server_times(made["href"]);
    EXPECT_EQ(times["zones"], json::array({c.tzid})) << times;
    EXPECT_EQ(times["events"][0]["start"], c.server_start) << times;
    EXPECT_EQ(times["events"][0]["end"], c.server_end) << times;
  }
}

// An all-day event moved to other days stays one: its dates say VALUE=DATE.
TEST_P(CalendarWrites, AnAllDayEventKeepsItsDates) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string uid = "holiday-" + path;
  testing::curl_put(peer, path + "holiday.ics",
                    calendar_text("BEGIN:VEVENT\r\nUID:" + uid +
                                  "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;VALUE=DATE:20270601\r\n"
                                  "DTEND;VALUE=DATE:20270602\r\nSUMMARY:Holiday\r\nEND:VEVENT\r\n"));
  std::string cal = sync(account);
  json moved = client().result("update_calendar_event", {{"event_id", event_id(cal, uid)},
                                                         {"event", {{"start", "2027-06-03"}, {"end", "2027-06-05"}}}});
  EXPECT_EQ(settled_status(client(), moved), "done") << moved;
  json times = server_times(path + "holiday.ics");
  EXPECT_EQ(times["events"][0]["start"], "2027-06-03") << times;
  EXPECT_EQ(times["events"][0]["end"], "2027-06-05") << times;
  // Said so, not left to a reader's guess from the value's length.
  for (const std::string& line : ics_unfold(server_text(path + "holiday.ics"))) {
    if (line.rfind("DTSTART", 0) == 0 || line.rfind("DTEND", 0) == 0) {
      EXPECT_TRUE(has(line, "VALUE=DATE")) << line;
    }
  }

  json made = client().result("create_calendar_event",
                              {{"calendar_id", cal}, {"event", {{"title", "Away"}, {"all_day", true}, {"start", "2027-07-01"}}}});
  EXPECT_EQ(settled_status(client(), made), "done") << made;
  times = server_times(made["href"]);
  EXPECT_EQ(times["events"][0]["start"], "2027-07-01") << times;
  EXPECT_EQ(times["events"][0]["end"], "2027-07-02") << times;
  EXPECT_EQ(times["zones"], json::array()) << times;
}

// A series whose start moves takes its excluded dates, its UNTIL and its
// override along: the excluded occurrence stays away, the overridden one
// shows once. The override's RECURRENCE-ID was written in UTC by another
// client, and names the Berlin occurrence at that instant.
TEST_P(CalendarWrites, AMovedSeriesTakesItsExceptionsAlong) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string uid = "weekly-" + path;
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  testing::curl_put(
      peer, path + "weekly.ics",
      calendar_text(zone + "BEGIN:VEVENT\r\nUID:" + uid +
                    "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART;TZID=Europe/Berlin:20270104T090000\r\n"
                    "DTEND;TZID=Europe/Berlin:20270104T100000\r\nRRULE:FREQ=WEEKLY;UNTIL=20270201T080000Z\r\n"
                    "EXDATE;TZID=Europe/Berlin:20270111T090000\r\nSUMMARY:Weekly\r\nEND:VEVENT\r\n"
                    "BEGIN:VEVENT\r\nUID:" + uid +
                    "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20270118T080000Z\r\n"
                    "DTSTART;TZID=Europe/Berlin:20270118T140000\r\nDTEND;TZID=Europe/Berlin:20270118T150000\r\n"
                    "SUMMARY:Weekly moved\r\nEND:VEVENT\r\n"));
  std::string cal = sync(account);
  EXPECT_EQ(occurrences(cal, uid),
            (std::vector<std::string>{"2027-01-04T09:00:00Z Weekly", "2027-01-18T14:00:00Z Weekly moved",
                                      "2027-01-25T09:00:00Z Weekly", "2027-02-01T09:00:00Z Weekly"}));

  json moved = client().result("update_calendar_event",
                               {{"event_id", event_id(cal, uid)},
                                {"event", {{"start", "2027-01-04T10:30:00Z"}, {"end", "2027-01-04T11:30:00Z"}}}});
  EXPECT_EQ(settled_status(client(), moved), "done") << moved;
  EXPECT_EQ(occurrences(cal, uid),
            (std::vector<std::string>{"2027-01-04T10:30:00Z Weekly", "2027-01-18T15:30:00Z Weekly moved",
                                      "2027-01-25T10:30:00Z Weekly", "2027-02-01T10:30:00Z Weekly"}));
  json times = server_times(path + "weekly.ics");
  ASSERT_EQ(times["events"].size(), 2u) << times;
  EXPECT_EQ(times["events"][0]["start"], "2027-01-04T10:30:00+01:00") << times;
  EXPECT_EQ(times["events"][0]["exdates"], json::array({"2027-01-11T10:30:00+01:00"})) << times;
  EXPECT_EQ(times["events"][1]["recurrence_id"], "2027-01-18T10:30:00+01:00") << times;
  EXPECT_EQ(times["events"][1]["start"], "2027-01-18T15:30:00+01:00") << times;
  EXPECT_TRUE(has(server_text(path + "weekly.ics"), "UNTIL=20270201T093000Z"));

  // What the server keeps reads the same after a sync.
  sync(account);
  EXPECT_EQ(occurrences(cal, uid).size(), 4u);
}

// Events given as their lines, each event's lines sorted and the events
// too: a server may write a component's properties in an order of its own.
std::vector<std::vector<std::string>> sorted_events(std::vector<std::vector<std::string>> events) {
  for (std::vector<std::string>& e : events) std::sort(e.begin(), e.end());
  std::sort(events.begin(), events.end());
  return events;
}

// The events of an iCalendar text as their logical lines (DTSTAMP, which
// every write renews, left out), sorted as sorted_events.
std::vector<std::vector<std::string>> vevents_of(const std::string& text) {
  std::vector<std::vector<std::string>> events;
  bool in_event = false;
  for (std::string line : ics_unfold(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "BEGIN:VEVENT") {
      in_event = true;
      events.emplace_back();
    } else if (line == "END:VEVENT") {
      in_event = false;
    } else if (in_event && line.rfind("DTSTAMP", 0) != 0) {
      events.back().push_back(line);
    }
  }
  return sorted_events(std::move(events));
}

// The occurrences of a resource as another calendar program shows them
// (data/ics_occurrences.py, python-icalendar and dateutil): "start title"
// in the engine's listing form.
std::vector<std::string> shown_elsewhere(const std::string& text) {
  std::vector<std::string> answer = testing::python_oracle("ics_occurrences.py", {json(text).dump()});
  json parsed = answer.empty() ? json() : json::parse(answer[0], nullptr, false);
  EXPECT_TRUE(parsed.is_array()) << text;
  return parsed.is_array() ? parsed.get<std::vector<std::string>>() : std::vector<std::string>{};
}

// The resources of the calendar at path that the server finds with an
// event in [from, to) (a calendar-query time range). Radicale expands a
// series for it; Xandikos 0.2 reads only the first occurrence.
std::vector<std::string> found_in_range(const DavServer& peer, const std::string& path, const std::string& from,
                                        const std::string& to) {
  testing::CurlReply r = testing::curl(
      peer, "REPORT", path,
      "<?xml version=\"1.0\"?><C:calendar-query xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
      "<D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\">"
      "<C:time-range start=\"" + from + "\" end=\"" + to +
          "\"/></C:comp-filter></C:comp-filter></C:filter></C:calendar-query>",
      {"Depth: 1"}, "application/xml");
  EXPECT_EQ(r.status, 207) << r.body;
  std::vector<std::string> hrefs;
  for (const std::string& block : response_blocks(r.body)) hrefs.push_back(elem_text(block, "href"));
  return hrefs;
}

const char kBerlinZone[] =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// Deleting an occurrence that another client moved (an override) takes it
// out of the series whichever id names it: the series' id with the
// occurrence's, or the id the listing gives the occurrence (with its
// occurrence id or alone). The override goes, the master excludes the
// occurrence, and nothing is written into an override: the server takes
// the write at once, and neither the engine, the server's own expansion
// nor another calendar program shows the occurrence. In a zoned series
// whose override names its occurrence in UTC, the exclusion is written on
// the series' own clock. Occurrences whose series the resource lacks go
// alone, the last one with the resource.
TEST_P(CalendarWrites, DeletingAnOverriddenOccurrenceRemovesItWhicheverIdNamesIt) {
  std::string account = add_account(peer.url + "/", peer.password);
  enum class Named { series, listed, override_alone };
  const struct {
    const char* name;
    Named named;
    bool zoned;
  } cases[] = {
      {"the series' id and the occurrence's", Named::series, false},
      {"the listed override's id and occurrence id", Named::listed, false},
      {"the listed override's id alone", Named::override_alone, false},
      {"a zoned series, its override naming the occurrence in UTC", Named::listed, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "occurrence-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "occurrence-" + std::to_string(n) + ".ics";
    // Daily at 10:00 UTC (11:00 in Berlin) from 1 March; the second
    // occurrence moved to 14:00 UTC.
    const std::string tz = c.zoned ? ";TZID=Europe/Berlin" : "";
    auto at = [&](const char* hour_utc, const char* hour_berlin) {
      return tz + ":" + std::string(c.zoned ? hour_berlin : hour_utc);
    };
    const std::string master_start = "DTSTART" + at("20270301T100000Z", "20270301T110000");
    testing::curl_put(peer, href,
                      calendar_text(std::string(c.zoned ? kBerlinZone : "") + "BEGIN:VEVENT\r\nUID:" + uid +
                                    "\r\nDTSTAMP:20260101T000000Z\r\n" + master_start +
                                    "\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=4\r\nSUMMARY:Standup\r\n"
                                    "X-OTHER-CLIENT:kept\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:" + uid +
                                    "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID" +
                                    (c.zoned ? ":20270302T100000Z" : at("20270302T100000Z", "")) + "\r\nDTSTART" +
                                    at("20270302T140000Z", "20270302T150000") +
                                    "\r\nDURATION:PT1H\r\nSUMMARY:Standup late\r\nEND:VEVENT\r\n"));
    std::string cal = sync(account);
    const std::string wall = c.zoned ? "11:00:00Z" : "10:00:00Z";
    json moved;
    json all = client().result("list_calendar_events", {{"calendar_id", cal}});
    for (const json& e : all["events"]) {
      if (e["icsuid"] == uid && e["is_override"] == true) moved = e;
    }
    ASSERT_TRUE(moved.is_object());
    const std::string series_id = event_id(cal, uid);

    json args{{"scope", "instance"}};
    args["event_id"] = c.named == Named::series ? series_id : moved["event_id"].get<std::string>();
    if (c.named != Named::override_alone) args["instance_id"] = moved["instance_id"];
    json deleted = client().result("delete_calendar_event", args);
    EXPECT_EQ(settled_status(client(), deleted), "done") << deleted;
    EXPECT_EQ(deleted["event_id"], series_id);
    const std::string excluded = c.zoned ? "20270302T110000" : "20270302T100000Z";
    EXPECT_EQ(deleted["instance_id"], excluded);
    EXPECT_TRUE(engine.column("SELECT id FROM op_queue").empty());

    const std::vector<std::string> left{"2027-03-01T" + wall + " Standup", "2027-03-03T" + wall + " Standup",
                                        "2027-03-04T" + wall + " Standup"};
    EXPECT_EQ(occurrences(cal, uid), left);
    std::string there = server_text(href);
    EXPECT_EQ(vevents_of(there),
              sorted_events({{"UID:" + uid, master_start, "DURATION:PT1H", "RRULE:FREQ=DAILY;COUNT=4",
                              "SUMMARY:Standup", "X-OTHER-CLIENT:kept", "SEQUENCE:1", "EXDATE" + tz + ":" + excluded}}))
        << there;
    EXPECT_EQ(shown_elsewhere(there), left) << there;
    if (peer.name == "Radicale") {
      auto found = [&](const char* from, const char* to) {
        std::vector<std::string> hrefs = found_in_range(peer, path, from, to);
        return std::find(hrefs.begin(), hrefs.end(), href) != hrefs.end();
      };
      // Neither where the occurrence was due nor where it was moved to.
      EXPECT_FALSE(found("20270302T093000Z", "20270302T103000Z"));
      EXPECT_FALSE(found("20270302T133000Z", "20270302T143000Z"));
      EXPECT_TRUE(found("20270303T093000Z", "20270303T103000Z"));
    }
    sync(account);
    EXPECT_EQ(occurrences(cal, uid), left) << "as the server's copy reads";
  }

  // Occurrences of a series the resource does not hold (as an invitation
  // to two of them brings): each goes alone, the last with the resource.
  // Radicale stores no such resource.
  if (peer.name == "Radicale") return;
  const std::string uid = "invited-" + path;
  const std::string href = path + "invited.ics";
  auto invited = [&](const char* day, const char* title) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:2027030" + day +
           "T100000Z\r\nDTSTART:2027030" + day + "T100000Z\r\nDURATION:PT1H\r\nSUMMARY:" + title +
           "\r\nEND:VEVENT\r\n";
  };
  testing::curl_put(peer, href, calendar_text(invited("2", "First") + invited("3", "Second")));
  std::string cal = sync(account);
  for (const char* title : {"First", "Second"}) {
    SCOPED_TRACE(title);
    json list = client().result("list_calendar_events", {{"calendar_id", cal}});
    std::string id;
    for (const json& e : list["events"]) {
      if (e["icsuid"] == uid && e["title"] == title) id = e["event_id"];
    }
    ASSERT_FALSE(id.empty());
    json deleted = client().result("delete_calendar_event", {{"event_id", id}, {"scope", "instance"}});
    EXPECT_EQ(settled_status(client(), deleted), "done") << deleted;
    EXPECT_EQ(deleted["scope"], std::string(title) == "First" ? "instance" : "series") << deleted;
  }
  EXPECT_TRUE(engine.column("SELECT id FROM cal_events WHERE icsuid='" + uid + "'").empty());
  EXPECT_EQ(testing::curl(peer, "GET", href).status, 404);
}

// A series made to end sooner (a smaller COUNT, an earlier UNTIL, or no
// rule at all) loses the overrides of the occurrences it no longer has,
// here and on the server; those it keeps stay as another client wrote
// them, and neither the engine nor another calendar program shows an
// occurrence past the new end.
TEST_P(CalendarWrites, ShorteningASeriesRemovesTheOverridesPastItsNewEnd) {
  std::string account = add_account(peer.url + "/", peer.password);
  const struct {
    const char* name;
    const char* rule;
    std::vector<std::string> shown;  // the occurrences left
  } cases[] = {
      {"COUNT 6 to 3", "FREQ=DAILY;COUNT=3",
       {"2027-03-01T10:00:00Z Standup", "2027-03-02T14:00:00Z Standup late", "2027-03-03T10:00:00Z Standup"}},
      {"an UNTIL on the third day", "FREQ=DAILY;UNTIL=20270303T100000Z",
       {"2027-03-01T10:00:00Z Standup", "2027-03-02T14:00:00Z Standup late", "2027-03-03T10:00:00Z Standup"}},
      {"the rule removed", "", {"2027-03-01T10:00:00Z Standup"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "shortened-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "shortened-" + std::to_string(n) + ".ics";
    auto moved = [&](const char* day, const char* hour, const char* title) {
      return std::vector<std::string>{"UID:" + uid, std::string("RECURRENCE-ID:2027030") + day + "T100000Z",
                                      std::string("DTSTART:2027030") + day + "T" + hour + "0000Z", "DURATION:PT1H",
                                      std::string("SUMMARY:") + title};
    };
    auto vevent = [](const std::vector<std::string>& lines) {
      std::string text = "BEGIN:VEVENT\r\nDTSTAMP:20260101T000000Z\r\n";
      for (const std::string& l : lines) text += l + "\r\n";
      return text + "END:VEVENT\r\n";
    };
    const std::vector<std::string> second = moved("2", "14", "Standup late");
    const std::vector<std::string> fifth = moved("5", "15", "Standup later");
    testing::curl_put(peer, href,
                      calendar_text(vevent({"UID:" + uid, "DTSTART:20270301T100000Z", "DURATION:PT1H",
                                            "RRULE:FREQ=DAILY;COUNT=6", "SUMMARY:Standup"}) +
                                    vevent(second) + vevent(fifth)));
    std::string cal = sync(account);
    EXPECT_EQ(occurrences(cal, uid).size(), 6u);

    json edited = client().result("update_calendar_event", {{"event_id", event_id(cal, uid)},
                                                            {"event", {{"rrule", c.rule}}}});
    EXPECT_EQ(settled_status(client(), edited), "done") << edited;
    EXPECT_EQ(occurrences(cal, uid), c.shown);
    std::vector<std::string> master{"UID:" + uid, "DTSTART:20270301T100000Z", "DURATION:PT1H", "SUMMARY:Standup",
                                    "SEQUENCE:1"};
    if (*c.rule) master.push_back(std::string("RRULE:") + c.rule);
    std::vector<std::vector<std::string>> expected{master};
    if (*c.rule) expected.push_back(second);
    std::string there = server_text(href);
    EXPECT_EQ(vevents_of(there), sorted_events(expected)) << there;
    EXPECT_EQ(shown_elsewhere(there), c.shown) << there;
    if (peer.name == "Radicale") {
      std::vector<std::string> found = found_in_range(peer, path, "20270305T143000Z", "20270305T153000Z");
      EXPECT_EQ(std::find(found.begin(), found.end(), href), found.end()) << "the fifth, moved, is gone";
    }
    sync(account);
    EXPECT_EQ(occurrences(cal, uid), c.shown) << "as the server's copy reads";
  }
}

// text with an override of the daily 10:00 UTC occurrence on day (of
// March 2026) put in: moved to 14:00 and named title, as a phone writes it.
std::string with_override(std::string text, const std::string& uid, const std::string& day, const std::string& title) {
  return text.insert(text.find("END:VCALENDAR"),
                     "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:202603" + day +
                         "T100000Z\r\nDTSTART:202603" + day + "T140000Z\r\nDURATION:PT1H\r\nSUMMARY:" + title +
                         "\r\nEND:VEVENT\r\n");
}

// text with the occurrence of day deleted as a phone deletes it: its
// override (when it has one) gone, and the series excluding it.
std::string without_occurrence(std::string text, const std::string& day) {
  const std::string rid = "202603" + day + "T100000Z";
  size_t named = text.find("RECURRENCE-ID:" + rid);
  if (named != std::string::npos) {
    size_t begin = text.rfind("BEGIN:VEVENT", named);
    size_t end = text.find("END:VEVENT\r\n", named) + 12;
    text.erase(begin, end - begin);
  }
  return with_lines(text, "EXDATE:" + rid + "\r\n", "RRULE:");
}

// A series changed here and by a phone at once, each in a way that alone
// leaves a series that says one thing, but that merged would leave an
// override beside the EXDATE of its occurrence or past the series' end, or
// an occurrence twice. A start moved on one side takes the other side's
// override along: written at once. Else both sides changed the one
// occurrence: a conflict the server's copy wins, shown here as the server
// has it, never the contradiction; queue_retry writes the user's version,
// a series that says one thing too. The engine lists what another
// calendar program reads of the server's copy, also after a sync.
TEST_P(CalendarWrites, AMergedSeriesNeverContradictsItself) {
  std::string account = add_account(peer.url + "/", peer.password);
  auto at = [](const char* day, const char* hour, const char* title) {
    return std::string("2026-03-") + day + "T" + hour + ":00Z " + title;
  };
  const std::vector<std::string> all{at("02", "10:00", "Standup"), at("03", "10:00", "Standup"),
                                     at("04", "10:00", "Standup"), at("05", "10:00", "Standup"),
                                     at("06", "10:00", "Standup")};
  // all with the occurrences of days taken out or replaced.
  auto but = [&](std::vector<std::pair<std::string, std::string>> changes) {
    std::vector<std::string> out;
    for (const std::string& o : all) {
      auto c = std::find_if(changes.begin(), changes.end(), [&](const auto& p) { return o.substr(8, 2) == p.first; });
      if (c == changes.end()) out.push_back(o);
      else if (!c->second.empty()) out.push_back(c->second);
    }
    return out;
  };
  const struct {
    const char* name;
    bool overridden;  // the series starts with the 3rd overridden
    json args;        // of update_calendar_event, or delete_calendar_event with "delete"
    std::function<std::string(std::string, const std::string& uid)> theirs;
    std::string contested;            // empty: merged at once
    std::vector<std::string> theirs_shown;  // at the conflict: the server's copy
    std::vector<std::string> mine_shown;    // written: the merge, or the user's version
  } cases[] = {
      {"an occurrence deleted here, overridden there", false,
       {{"delete", true}, {"scope", "instance"}, {"instance_id", "20260304T100000Z"}},
       [](std::string t, const std::string& uid) { return with_override(t, uid, "04", "Standup late"); },
       "removal of {uid} 20260304T100000Z", but({{"04", at("04", "14:00", "Standup late")}}), but({{"04", ""}})},
      {"an overridden occurrence edited here, deleted there", true,
       {{"scope", "instance"}, {"instance_id", "20260303T100000Z"}, {"event", {{"title", "Mine late"}}}},
       [](std::string t, const std::string&) { return without_occurrence(t, "03"); },
       "removal of {uid} 20260303T100000Z", but({{"03", ""}}), but({{"03", at("03", "14:00", "Mine late")}})},
      {"a COUNT shortened here, the last occurrence overridden there", false,
       {{"event", {{"rrule", "FREQ=DAILY;COUNT=3"}}}},
       [](std::string t, const std::string& uid) { return with_override(t, uid, "06", "Standup late"); },
       "removal of {uid} 20260306T100000Z", but({{"06", at("06", "14:00", "Standup late")}}),
       but({{"05", ""}, {"06", ""}})},
      {"an UNTIL shortened here, the last occurrence overridden there", false,
       {{"event", {{"rrule", "FREQ=DAILY;UNTIL=20260305T100000Z"}}}},
       [](std::string t, const std::string& uid) { return with_override(t, uid, "06", "Standup late"); },
       "removal of {uid} 20260306T100000Z", but({{"06", at("06", "14:00", "Standup late")}}), but({{"06", ""}})},
      {"an UNTIL shortened there, the last occurrence edited here", false,
       {{"scope", "instance"}, {"instance_id", "20260306T100000Z"}, {"event", {{"title", "Mine"}}}},
       [](std::string t, const std::string&) {
         return replaced(t, "RRULE:FREQ=DAILY;COUNT=5", "RRULE:FREQ=DAILY;UNTIL=20260304T100000Z");
       },
       "removal of {uid} 20260306T100000Z", but({{"05", ""}, {"06", ""}}), but({{"06", at("06", "10:00", "Mine")}})},
      {"the start moved here, an occurrence overridden there", false,
       {{"event", {{"start", "2026-03-02T11:30:00Z"}, {"end", "2026-03-02T12:30:00Z"}}}},
       [](std::string t, const std::string& uid) { return with_override(t, uid, "04", "Standup late"); }, "", {},
       {at("02", "11:30", "Standup"), at("03", "11:30", "Standup"), at("04", "15:30", "Standup late"),
        at("05", "11:30", "Standup"), at("06", "11:30", "Standup")}},
      {"the start moved there, an occurrence edited here", false,
       {{"scope", "instance"}, {"instance_id", "20260304T100000Z"}, {"event", {{"title", "Mine"}}}},
       [](std::string t, const std::string&) { return replaced(t, "DTSTART:20260302T100000Z", "DTSTART:20260302T113000Z"); },
       "", {},
       {at("02", "11:30", "Standup"), at("03", "11:30", "Standup"), at("04", "11:30", "Mine"),
        at("05", "11:30", "Standup"), at("06", "11:30", "Standup")}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "whole-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "whole-" + std::to_string(n) + ".ics";
    std::string start = series_text(uid);
    if (c.overridden) start = with_override(start, uid, "03", "Standup late");
    testing::curl_put(peer, href, start);
    std::string cal = sync(account);
    other_client_writes(peer, href, [&](std::string t) { return c.theirs(t, uid); });
    const std::string their_tag = testing::curl(peer, "GET", href).etag;
    forget_events(client());

    json args = c.args;
    args.erase("delete");
    args["event_id"] = event_id(cal, uid);
    json r = client().result(c.args.contains("delete") ? "delete_calendar_event" : "update_calendar_event", args);
    const std::string queue_id = r.value("queued_op", "");
    std::string contested = c.contested;
    if (!contested.empty()) contested.replace(contested.find("{uid}"), 5, uid);
    // As queue_changed tells it: a conflict is told before.
    EXPECT_EQ(settled_status(client(), r), contested.empty() ? "done" : "conflict") << r;
    std::vector<json> conflicts = events_named(client(), "calendar_write_conflict");
    if (!contested.empty()) {
      EXPECT_EQ(conflicts.size(), 1u);
      if (!conflicts.empty()) EXPECT_EQ(conflicts[0]["contested"], json::array({contested}));
      testing::CurlReply there = testing::curl(peer, "GET", href);
      EXPECT_EQ(there.etag, their_tag) << "nothing is written over the phone's change";
      EXPECT_EQ(shown_elsewhere(there.body), c.theirs_shown) << there.body;
      EXPECT_EQ(occurrences(cal, uid), c.theirs_shown);
      json retried = retry_settled(engine.client(), queue_id);
      EXPECT_EQ(retried["status"], "done") << retried;
    } else {
      EXPECT_TRUE(conflicts.empty());
    }
    std::string there = server_text(href);
    EXPECT_EQ(shown_elsewhere(there), c.mine_shown) << there;
    EXPECT_EQ(occurrences(cal, uid), c.mine_shown);
    sync(account);
    EXPECT_EQ(occurrences(cal, uid), c.mine_shown) << "as the server's copy reads";
  }
}

// Another client wrote the description with an HTML form beside it
// (X-ALT-DESC), which programs that read it show instead of the text. A
// description cleared or changed here takes the HTML form along, so that
// no program shows the old text; an edit of another field keeps both.
TEST_P(CalendarWrites, ADescriptionClearedOrChangedTakesItsHtmlFormAlong) {
  std::string account = add_account(peer.url + "/", peer.password);
  const std::string html = "X-ALT-DESC;FMTTYPE=text/html:<html><body><b>Old</b> agenda</body></html>";
  const struct {
    const char* name;
    json fields;
    std::vector<std::string> lines;  // the event's on the server, besides UID, times and SEQUENCE
  } cases[] = {
      {"cleared", {{"description", ""}}, {"SUMMARY:Review", "X-OTHER-CLIENT:kept"}},
      {"changed", {{"description", "New agenda"}}, {"SUMMARY:Review", "X-OTHER-CLIENT:kept", "DESCRIPTION:New agenda"}},
      {"the title changed", {{"title", "Review, moved"}},
       {"SUMMARY:Review\\, moved", "X-OTHER-CLIENT:kept", "DESCRIPTION:Old agenda", html}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "described-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "described-" + std::to_string(n) + ".ics";
    testing::curl_put(peer, href,
                      calendar_text("BEGIN:VEVENT\r\nUID:" + uid +
                                    "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20270310T090000Z\r\n"
                                    "DTEND:20270310T100000Z\r\nSUMMARY:Review\r\nDESCRIPTION:Old agenda\r\n" +
                                    html + "\r\nX-OTHER-CLIENT:kept\r\nEND:VEVENT\r\n"));
    std::string cal = sync(account);
    std::string id = event_id(cal, uid);
    json edited = client().result("update_calendar_event", {{"event_id", id}, {"event", c.fields}});
    EXPECT_EQ(settled_status(client(), edited), "done") << edited;
    std::vector<std::string> lines{"UID:" + uid, "DTSTART:20270310T090000Z", "DTEND:20270310T100000Z", "SEQUENCE:1"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    std::string there = server_text(href);
    EXPECT_EQ(vevents_of(there), sorted_events({lines})) << there;
    sync(account);
    json here = client().result("get_calendar_event", {{"event_id", id}});
    EXPECT_EQ(vevents_of(here["ics"]), sorted_events({lines})) << here["ics"];
  }
}

// A sync token each server refuses, as it does one it has forgotten.
std::string unknown_token(const DavServer& peer) {
  return peer.name == "Radicale" ? "http://radicale.org/ns/sync/not-a-token"
                                 : "0123456789abcdef0123456789abcdef01234567";
}

// A change made while the server was out of reach waits in the queue; then
// the server deletes the event or not, and the next sync either goes on from
// its token or reloads the whole calendar because the server refuses the
// token. The sync leaves the waiting change as the user made it, and the
// write-back then carries it to the server: an edit of an event deleted
// there is written anew, a delete of one already gone is done.
TEST_P(CalendarWrites, AChangeWaitingInTheQueueOutlivesReloadsAndDeletionsOnTheServer) {
  testing::SwitchableRelay relay(port_of(peer.url));
  std::string account = add_account("http://127.0.0.1:" + std::to_string(relay.port()) + "/", peer.password);
  // Inside the window a reload reads, where a missing event counts as gone.
  const std::string start = epoch_to_ical_utc(now_epoch() / 3600 * 3600 + 7 * 86400);

  const struct {
    const char* name;
    std::string_view change;  // "create", "update" or "delete"
    bool deleted_on_server;
    bool reload;
  } cases[] = {
      {"edit, reload", "update", false, true},
      {"edit of an event deleted there, reload", "update", true, true},
      {"edit of an event deleted there, token", "update", true, false},
      {"new event, reload", "create", false, true},
      {"delete, reload", "delete", false, true},
      {"delete of an event deleted there too, reload", "delete", true, true},
      {"delete of an event deleted there too, token", "delete", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uid = "waiting-" + std::to_string(++n) + "-" + path;
    std::string href = path + "waiting-" + std::to_string(n) + ".ics";
    if (c.change != "create") {
      testing::curl_put(peer, href,
                        calendar_text("BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" +
                                      start + "\r\nDURATION:PT1H\r\nSUMMARY:As it was\r\nEND:VEVENT\r\n"));
    }
    std::string cal = sync(account);

    relay.set_up(false);
    json made;
    if (c.change == "create") {
      made = client().result("create_calendar_event",
                             {{"calendar_id", cal}, {"event", {{"uid", uid}, {"title", "Edited offline"}}}});
      href = made["href"];
    } else if (c.change == "update") {
      made = client().result("update_calendar_event",
                             {{"event_id", event_id(cal, uid)}, {"event", {{"title", "Edited offline"}}}});
    } else {
      made = client().result("delete_calendar_event", {{"event_id", event_id(cal, uid)}});
    }
    std::string queue_id = made["queued_op"];
    // The background worker may have claimed the item before the command's
    // own pass; its attempt fails on the same unreachable server.
    ASSERT_EQ(item_status(queue_id), "pending");
    if (c.deleted_on_server) {
      EXPECT_EQ(testing::curl(peer, "DELETE", href).status / 100, 2);
    }
    if (c.reload) {
      engine.sql("UPDATE calendars SET sync_token='" + unknown_token(peer) + "', ctag='stale' WHERE id='" + cal +
                 "'");
    }
    relay.set_up(true);
    EXPECT_EQ(sync_details(account)["used_token_fallback"], c.reload);

    // The sync has left the change as it was made.
    json listed = client().result("list_calendar_events", {{"calendar_id", cal}});
    std::vector<std::string> titles;
    for (const json& e : listed["events"]) {
      if (e["icsuid"] == uid) titles.push_back(e["title"]);
    }
    EXPECT_EQ(titles, c.change == "delete" ? std::vector<std::string>{}
                                                        : std::vector<std::string>{"Edited offline"});

    // The write-back completes it on the server; an edit of an event the
    // server deleted meanwhile is a conflict the delete wins, until the user
    // takes the edit back.
    forget_events(client());
    auto retried = [&] {
      client().result("queue_retry", {{"queue_id", queue_id}});
      std::optional<json> settled = client().wait_event("queue_changed", 15000, [&](const json& d) {
        return d["queue_id"] == queue_id && d["status"] != "pending";
      });
      return settled ? (*settled)["data"].value("status", "") : "";
    };
    if (c.deleted_on_server && c.change == "update") {
      ASSERT_EQ(retried(), "conflict");
      EXPECT_EQ(testing::curl(peer, "GET", href).status, 404);
      EXPECT_TRUE(occurrences(cal, uid).empty());
    }
    ASSERT_EQ(retried(), "done");
    testing::CurlReply server = testing::curl(peer, "GET", href);
    if (c.change == "delete") {
      EXPECT_EQ(server.status, 404);
    } else {
      EXPECT_EQ(server.status, 200);
      EXPECT_TRUE(has(server.body, "SUMMARY:Edited offline")) << server.body;
      EXPECT_EQ(client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}})["etag"], server.etag);
    }
  }
}

// An event another client deleted, then edited here before a sync told
// the engine: the delete wins (the event is gone here too and nothing is
// written), and the edit is kept for the user as a conflict, found in
// queue_list with the user's version: queue_retry writes it anew,
// queue_drop lets it go. An occurrence deleted here has nothing left to
// do: the series is gone, and the delete is done.
TEST_P(CalendarWrites, AnEventAnotherClientDeletedIsAConflictWhenTheUserEditsIt) {
  std::string account = add_account(peer.url + "/", peer.password);
  enum class Then { retry, drop, none };
  const struct {
    const char* name;
    bool series;
    json args;  // of update_calendar_event, besides "event_id"; null: the occurrence's delete
    Then then;
  } cases[] = {
      {"an edit, taken back", false, {{"event", {{"title", "Mine"}}}}, Then::retry},
      {"an edit, let go", false, {{"event", {{"title", "Mine"}}}}, Then::drop},
      {"an occurrence's edit, taken back", true,
       {{"scope", "instance"}, {"instance_id", "20260304T100000Z"}, {"event", {{"title", "Mine"}}}}, Then::retry},
      {"an occurrence's delete", true, nullptr, Then::none},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "deleted-there-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "deleted-there-" + std::to_string(n) + ".ics";
    testing::curl_put(peer, href, c.series ? series_text(uid) : event_with_alarm(uid));
    std::string cal = sync(account);
    const std::string id = event_id(cal, uid);
    ASSERT_EQ(testing::curl(peer, "DELETE", href).status / 100, 2);
    forget_events(client());

    json r;
    if (c.args.is_null()) {
      r = client().result("delete_calendar_event",
                          {{"event_id", id}, {"scope", "instance"}, {"instance_id", "20260304T100000Z"}});
    } else {
      json args = c.args;
      args["event_id"] = id;
      r = client().result("update_calendar_event", args);
    }
    // Settled, as queue_changed tells (the background pass may have taken
    // the item first): a conflict is told before it.
    const std::string status = settled_status(client(), r);
    EXPECT_TRUE(occurrences(cal, uid).empty()) << "the other client's delete shows here";
    EXPECT_EQ(testing::curl(peer, "GET", href).status, 404) << "nothing is written";
    if (c.then == Then::none) {
      EXPECT_EQ(status, "done") << r;
      EXPECT_TRUE(events_named(client(), "calendar_write_conflict").empty());
      continue;
    }
    EXPECT_EQ(status, "conflict") << r;
    std::vector<json> conflicts = events_named(client(), "calendar_write_conflict");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["queue_id"], r["queued_op"]);
    EXPECT_EQ(conflicts[0]["contested"], json::array({"removal of " + uid}));
    EXPECT_EQ(conflicts[0]["server_summary"], json::object());
    json item = listed_item(r["queued_op"]);
    ASSERT_EQ(item["status"], "conflict") << item;
    expect_lines(item["payload"].value("user_ics", ""), {"SUMMARY:Mine"});

    if (c.then == Then::retry) {
      json back = retry_settled(engine.client(), r["queued_op"]);
      EXPECT_EQ(back["status"], "done") << back;
      testing::CurlReply there = testing::curl(peer, "GET", href);
      ASSERT_EQ(there.status, 200);
      expect_lines(there.body, {"SUMMARY:Mine", "UID:" + uid});
      if (c.series) expect_lines(there.body, {"RRULE:FREQ=DAILY;COUNT=5", "RECURRENCE-ID:20260304T100000Z"});
      EXPECT_FALSE(occurrences(cal, uid).empty());
      EXPECT_EQ(client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}})["etag"], there.etag);
    } else {
      EXPECT_EQ(client().result("queue_drop", {{"queue_id", r["queued_op"]}})["dropped"], r["queued_op"]);
      EXPECT_EQ(testing::curl(peer, "GET", href).status, 404);
      sync(account);
      EXPECT_TRUE(occurrences(cal, uid).empty());
    }
    EXPECT_TRUE(listed_item(r["queued_op"]).is_null());
  }
}

// An edit of an event another client deleted is kept as a conflict
// ("removal of"); then another client puts the event back under the same
// name. queue_retry never writes the user's version over it whole: made
// on the deletion, the edit meets that copy as a version of its own, and
// where both set a field otherwise it is a conflict again, the copy put
// back left as it is and shown here; a second retry writes the user's
// fields onto it, keeping what only the copy put back says. A retry whose
// write anew got there with its answer lost, after which the other client
// changed the event, takes that change as made on the engine's write: the
// next retry is done, the other client's change kept.
TEST_P(CalendarWrites, AnEventPutBackByAnotherClientIsNeverWrittenOverWhole) {
  peers::DavFaultProxy proxy(port_of(peer.url), 62);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string account = lossy.add_dav_account(peer.user, peer.password, proxy.url() + "/");
  for (const bool lost_answer : {false, true}) {
    SCOPED_TRACE(lost_answer ? "the write anew got there, its answer lost" : "put back by another client");
    const std::string uid = std::string(lost_answer ? "anew-lost-" : "put-back-") + path;
    const std::string href = path + (lost_answer ? "anew-lost.ics" : "put-back.ics");
    testing::curl_put(peer, href, event_with_alarm(uid));
    std::string cal = synced_calendar(lossy, account, path);
    const std::string id = master_id(lossy, uid);
    ASSERT_EQ(testing::curl(peer, "DELETE", href).status / 100, 2);
    json r = lossy.client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
    ASSERT_EQ(settled_status(lossy.client(), r), "conflict") << r;
    const std::string queue_id = r["queued_op"];
    forget_events(lossy.client());

    if (lost_answer) {
      {
        testing::LostAnswer anew(lossy, proxy, href, "queue_retry", {{"queue_id", queue_id}});
        EXPECT_EQ(queue_item_once_idle(lossy.client(), queue_id)["status"], "pending");
      }
      proxy.release();
      other_client_writes(peer, href, [](std::string t) { return replaced(t, "LOCATION:Room 1", "LOCATION:Room 5"); });
      json back = retry_settled(lossy.client(), queue_id);
      EXPECT_EQ(back["status"], "done") << back;
      testing::CurlReply there = testing::curl(peer, "GET", href);
      expect_lines(there.body, {"SUMMARY:Mine", "LOCATION:Room 5"});
      json here = lossy.client().result("get_calendar_event", {{"event_id", master_id(lossy, uid)}});
      EXPECT_EQ(here["title"], "Mine");
      EXPECT_EQ(here["location"], "Room 5");
      EXPECT_EQ(here["etag"], there.etag);
      EXPECT_TRUE(events_named(lossy.client(), "calendar_write_conflict").empty());
      continue;
    }

    // Put back with the phone's own place and notes.
    const std::string theirs =
        with_lines(replaced(event_with_alarm(uid), "LOCATION:Room 1", "LOCATION:Room 5"),
                   "DESCRIPTION:Phone notes\r\n");
    testing::curl_put(peer, href, theirs);
    const std::string their_tag = testing::curl(peer, "GET", href).etag;
    json again = retry_settled(lossy.client(), queue_id);
    EXPECT_EQ(again["status"], "conflict") << again;
    EXPECT_EQ(testing::curl(peer, "GET", href).etag, their_tag) << "the copy put back was written over";
    std::vector<json> conflicts = events_named(lossy.client(), "calendar_write_conflict");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["contested"], json::array({"title of " + uid, "location of " + uid}));
    json shown = lossy.client().result("get_calendar_event", {{"event_id", master_id(lossy, uid)}});
    EXPECT_EQ(shown["title"], "As it was");
    EXPECT_EQ(shown["description"], "Phone notes");

    json back = retry_settled(lossy.client(), queue_id);
    EXPECT_EQ(back["status"], "done") << back;
    testing::CurlReply there = testing::curl(peer, "GET", href);
    expect_lines(there.body, {"SUMMARY:Mine", "LOCATION:Room 1", "DESCRIPTION:Phone notes", "X-CLIENT-COLOR:teal"});
    json here = lossy.client().result("get_calendar_event", {{"event_id", master_id(lossy, uid)}});
    EXPECT_EQ(here["title"], "Mine");
    EXPECT_EQ(here["description"], "Phone notes");
    EXPECT_EQ(here["etag"], there.etag);
  }
}

// A conflict and the local step it makes are stored together. Where the
// store refuses to keep the conflict (a full disk, say), the event here
// stays the user's, neither removed for the other client's delete nor
// replaced by its copy, and the change waits for its retry; the engine
// killed then and started again, the retry keeps the conflict with the
// user's version, which queue_retry writes.
TEST_P(CalendarWrites, AConflictIsStoredWithTheLocalStepItMakes) {
  std::string account = add_account(peer.url + "/", peer.password);
  const struct {
    const char* name;
    bool deleted;  // else the title changed
  } cases[] = {{"another client deleted the event", true}, {"another client changed the title", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "kept-together-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "kept-together-" + std::to_string(n) + ".ics";
    testing::curl_put(peer, href, event_with_alarm(uid));
    std::string cal = sync(account);
    const std::string id = event_id(cal, uid);
    if (c.deleted) {
      ASSERT_EQ(testing::curl(peer, "DELETE", href).status / 100, 2);
    } else {
      other_client_writes(peer, href, [](std::string t) { return replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"); });
    }
    engine.sql("CREATE TRIGGER no_conflicts BEFORE UPDATE OF status ON op_queue WHEN NEW.status='conflict' "
               "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    json r = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
    EXPECT_EQ(settled_status(client(), r), "pending") << r;
    const std::string queue_id = r["queued_op"];
    EXPECT_EQ(client().result("get_calendar_event", {{"event_id", id}})["title"], "Mine");
    EXPECT_EQ(listed_item(queue_id)["last_error"], "calendar conflict could not be stored");

    ASSERT_TRUE(engine.restart([&] {
      engine.sql("DROP TRIGGER no_conflicts; UPDATE op_queue SET next_retry=0");
    }));
    json item = json::object();
    for (int i = 0; i < 600 && (!item.is_object() || item.value("status", "") != "conflict"); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      item = listed_item(queue_id);
    }
    ASSERT_EQ(item["status"], "conflict") << item;
    expect_lines(item["payload"].value("user_ics", ""), {"SUMMARY:Mine"});
    EXPECT_EQ(item["payload"]["contested"],
              json::array({c.deleted ? "removal of " + uid : "title of " + uid}));
    if (c.deleted) {
      EXPECT_TRUE(occurrences(cal, uid).empty());
    } else {
      EXPECT_EQ(client().result("get_calendar_event", {{"event_id", id}})["title"], "Theirs");
    }
    json back = retry_settled(engine.client(), queue_id);
    EXPECT_EQ(back["status"], "done") << back;
    expect_lines(server_text(href), {"SUMMARY:Mine", "UID:" + uid});
  }
}

// Edits given up on (a calendar shared read-only) of an event another
// client then deleted are settled at the next sync as one: the first keeps
// the conflict with every edit, the others go with it. Where the store
// refuses part of that, none of it is done: the edits stay given up and
// the event listed; the engine killed then and started again, the next
// sync settles them, and none is left failed for good.
TEST_P(CalendarWrites, GivenUpEditsOfAnEventDeletedThereAreSettledAsOne) {
  peers::DavFaultProxy proxy(port_of(peer.url), 77);
  std::string account = add_account(proxy.url() + "/", peer.password);
  const std::string uid = "settled-as-one-" + path;
  const std::string href = path + "settled-as-one.ics";
  testing::curl_put(peer, href, event_with_alarm(uid));
  std::string cal = sync(account);
  const std::string id = event_id(cal, uid);
  std::vector<std::string> queued;
  for (const json& change : {json{{"title", "Mine"}}, json{{"description", "Mine too"}}}) {
    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
    json refused = client().result("update_calendar_event", {{"event_id", id}, {"event", change}});
    ASSERT_EQ(settled_status(client(), refused), "failed") << refused;
    queued.push_back(refused["queued_op"]);
  }
  ASSERT_EQ(testing::curl(peer, "DELETE", href).status / 100, 2);
  engine.sql("CREATE TRIGGER kept BEFORE DELETE ON op_queue BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  sync(account);
  for (const std::string& q : queued) EXPECT_EQ(listed_item(q)["status"], "failed");
  EXPECT_EQ(client().result("get_calendar_event", {{"event_id", id}})["title"], "Mine");

  ASSERT_TRUE(engine.restart([&] { engine.sql("DROP TRIGGER kept"); }));
  sync(account);
  EXPECT_TRUE(occurrences(cal, uid).empty());
  json item = listed_item(queued[0]);
  ASSERT_EQ(item["status"], "conflict") << item;
  expect_lines(item["payload"].value("user_ics", ""), {"SUMMARY:Mine", "DESCRIPTION:Mine too"});
  EXPECT_TRUE(listed_item(queued[1]).is_null()) << "an edit is left behind";
  json back = retry_settled(engine.client(), queued[0]);
  EXPECT_EQ(back["status"], "done") << back;
  expect_lines(server_text(href), {"SUMMARY:Mine", "DESCRIPTION:Mine too", "UID:" + uid});

  // Let go, such a conflict takes back its own edit alone: the other comes
  // back given up, the event here with that edit alone on it, and the next
  // sync keeps it as the conflict with the deletion.
  sync(account);
  queued.clear();
  for (const json& change : {json{{"title", "Again"}}, json{{"description", "Again too"}}}) {
    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
    json refused = client().result("update_calendar_event", {{"event_id", event_id(cal, uid)}, {"event", change}});
    ASSERT_EQ(settled_status(client(), refused), "failed") << refused;
    queued.push_back(refused["queued_op"]);
  }
  ASSERT_EQ(testing::curl(peer, "DELETE", href).status / 100, 2);
  sync(account);
  ASSERT_EQ(listed_item(queued[0])["status"], "conflict");
  json dropped = client().result("queue_drop", {{"queue_id", queued[0]}});
  EXPECT_EQ(dropped["brought_back"], json::array({queued[1]}));
  EXPECT_EQ(listed_item(queued[1])["status"], "failed");
  json here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
  EXPECT_EQ(here["title"], "Mine");
  EXPECT_EQ(here["description"], "Again too");
  sync(account);
  item = listed_item(queued[1]);
  ASSERT_EQ(item["status"], "conflict") << item;
  expect_lines(item["payload"].value("user_ics", ""), {"SUMMARY:Mine", "DESCRIPTION:Again too"});
  EXPECT_TRUE(occurrences(cal, uid).empty());
}

// Another client's lines the engine does not map (extension properties,
// CATEGORIES, a line inside an override) outlive every write the engine
// makes after them: a write whose answer was lost and that finds them
// there takes the server's copy with its tag, and the next edit goes onto
// it. The same when another device made the same edit (same SEQUENCE)
// before the engine's write arrived. The server's final copy holds both
// clients' changes, line by line, and no conflict is reported.
TEST_P(CalendarWrites, AnotherClientsLinesOutliveTheEnginesWrites) {
  peers::DavFaultProxy proxy(port_of(peer.url), 63);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string account = lossy.add_dav_account(peer.user, peer.password, proxy.url() + "/");
  const std::string theirs = "X-OTHER-CLIENT:kept\r\nCATEGORIES:FROM-PHONE\r\n";
  enum class Way { answer_lost, killed, same_edit_elsewhere, override_lines };
  const struct {
    const char* name;
    Way way;
  } cases[] = {
      {"the answer lost past the time-out", Way::answer_lost},
      {"the engine killed while the answer is held", Way::killed},
      {"another device made the same edit first", Way::same_edit_elsewhere},
      {"lines added to an override while the series write is held", Way::override_lines},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "outlive-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "outlive-" + std::to_string(n) + ".ics";
    const bool series = c.way == Way::override_lines;
    testing::curl_put(peer, href,
                      series ? calendar_text("BEGIN:VEVENT\r\nUID:" + uid +
                                             "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260302T100000Z\r\n"
                                             "DURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Standup\r\n"
                                             "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:" + uid +
                                             "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20260303T100000Z\r\n"
                                             "DTSTART:20260303T140000Z\r\nDURATION:PT1H\r\nSUMMARY:Standup late\r\n"
                                             "END:VEVENT\r\n")
                             : rich_text(uid, "As it was"));
    synced_calendar(lossy, account, path);
    std::string id = master_id(lossy, uid);
    const json first_edit{{"event_id", id}, {"event", {{"title", "First edit"}}}};
    // The other client's lines go into the override of a series, else
    // into the event.
    auto add_theirs = [&] {
      other_client_writes(peer, href, [&](std::string t) { return with_lines(t, theirs, series ? "RECURRENCE-ID" : ""); });
    };

    if (c.way == Way::same_edit_elsewhere) {
      // The engine's write meets a server that is briefly away; meanwhile
      // another device makes the same edit, with the same SEQUENCE.
      proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "PUT", .path_prefix = href, .times = 1});
      json r = lossy.client().result("update_calendar_event", first_edit);
      ASSERT_EQ(settled_status(lossy.client(), r), "pending") << r;
      other_client_writes(peer, href, [&](std::string t) {
        size_t at = t.find("SUMMARY:As it was");
        return with_lines(t.replace(at, 17, "SUMMARY:First edit"), "SEQUENCE:1\r\n" + theirs);
      });
      json retried = retry_settled(lossy.client(), r["queued_op"]);
      EXPECT_EQ(retried["status"], "done") << retried;
    } else {
      testing::LostAnswer lost(lossy, proxy, href, "update_calendar_event", first_edit);
      // The server carried the write out; another client adds its lines
      // before the engine learns of it.
      add_theirs();
      if (c.way == Way::killed) {
        ASSERT_TRUE(lost.killed());
      } else {
        json retried = retry_settled(lossy.client(), lost.given_up()["queued_op"]);
        EXPECT_EQ(retried["status"], "done") << retried;
      }
    }
    EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty());
    // The engine holds the server's version: its tag with its text.
    testing::CurlReply before = testing::curl(peer, "GET", href);
    json here = lossy.client().result("get_calendar_event", {{"event_id", id}});
    EXPECT_EQ(here["etag"], before.etag);
    if (!series) EXPECT_TRUE(has(here["ics"], "X-OTHER-CLIENT:kept")) << here["ics"];

    json next = lossy.client().result("update_calendar_event", {{"event_id", id}, {"event", {{"location", "Room 7"}}}});
    EXPECT_EQ(settled_status(lossy.client(), next), "done") << next;
    EXPECT_TRUE(events_named(lossy.client(), "calendar_write_conflict").empty());
    testing::CurlReply after = testing::curl(peer, "GET", href);
    expect_lines(after.body, {"SUMMARY:First edit", "LOCATION:Room 7", "X-OTHER-CLIENT:kept", "CATEGORIES:FROM-PHONE"});
    if (series) {
      // Inside the override, which keeps its own title.
      size_t begin = after.body.rfind("BEGIN:VEVENT", after.body.find("RECURRENCE-ID"));
      std::string override_block = after.body.substr(begin, after.body.find("END:VEVENT", begin) - begin);
      EXPECT_TRUE(has(override_block, "X-OTHER-CLIENT:kept")) << after.body;
      EXPECT_TRUE(has(override_block, "SUMMARY:Standup late")) << after.body;
    } else {
      expect_lines(after.body, {"X-CLIENT-COLOR:teal", "CLASS:PRIVATE"});
    }
    EXPECT_EQ(lossy.client().result("get_calendar_event", {{"event_id", id}})["etag"], after.etag);
    forget_events(lossy.client());
  }
}

// A new event whose UID another client's resource already holds under the
// name the engine chose is that event's other version, never this create's
// earlier attempt: where it says something else it wins as any conflict
// does (the local event reported whole, the server's copy left as the other
// client wrote it); where it says the same, it is taken with its tag, and
// the next edit goes onto it.
TEST_P(CalendarWrites, ACreateMeetingAnotherCopyOfItsUidTakesNoTagForItsOwnText) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string cal = sync(account);
  const struct {
    const char* name;
    const char* their_title;
    bool same;
  } cases[] = {{"another version", "Theirs", false}, {"the same event", "Planning", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "clash-" + std::to_string(++n) + "-" + std::to_string(::getpid());
    const std::string href = path + uid + ".ics";
    // The other client's event: what the engine would write, or not, and
    // lines of its own.
    testing::curl_put(peer, href,
                      calendar_text("BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\n"
                                    "DTSTART:20260312T090000Z\r\nDTEND:20260312T100000Z\r\nSUMMARY:" +
                                    c.their_title + "\r\nSTATUS:CONFIRMED\r\nX-OTHER-CLIENT:kept\r\nEND:VEVENT\r\n"));
    const std::string their_tag = testing::curl(peer, "GET", href).etag;
    forget_events(client());
    json made = client().result("create_calendar_event",
                                {{"calendar_id", cal},
                                 {"event", {{"uid", uid},
                                            {"title", "Planning"},
                                            {"start", "2026-03-12T09:00:00Z"},
                                            {"end", "2026-03-12T10:00:00Z"}}}});
    EXPECT_EQ(made["href"], href);
    std::string status = settled_status(client(), made);
    json here = client().result("get_calendar_event", {{"event_id", made["event_id"]}});
    if (c.same) {
      EXPECT_EQ(status, "done") << made;
      EXPECT_EQ(here["etag"], their_tag);
      EXPECT_TRUE(has(here["ics"], "X-OTHER-CLIENT:kept")) << here["ics"];
      json next = client().result("update_calendar_event",
                                  {{"event_id", made["event_id"]}, {"event", {{"location", "Room 2"}}}});
      EXPECT_EQ(settled_status(client(), next), "done") << next;
      expect_lines(server_text(href), {"SUMMARY:Planning", "LOCATION:Room 2", "X-OTHER-CLIENT:kept"});
    } else {
      EXPECT_EQ(status, "conflict") << made;
      std::optional<json> conflict = client().wait_event("calendar_write_conflict", 5000);
      ASSERT_TRUE(conflict);
      EXPECT_EQ((*conflict)["data"]["action"], "create");
      EXPECT_EQ((*conflict)["data"]["server_summary"]["title"], "Theirs");
      ASSERT_EQ((*conflict)["data"]["overwritten_events"].size(), 1u);
      EXPECT_EQ((*conflict)["data"]["overwritten_events"][0]["title"], "Planning");
      EXPECT_EQ(here["title"], "Theirs");
      EXPECT_EQ(here["etag"], their_tag);
      testing::CurlReply there = testing::curl(peer, "GET", href);
      EXPECT_EQ(there.etag, their_tag) << "the other client's event stays as it wrote it";
      expect_lines(there.body, {"SUMMARY:Theirs", "X-OTHER-CLIENT:kept"});
    }
    EXPECT_EQ(engine.column("SELECT id FROM cal_events WHERE icsuid='" + uid + "'").size(), 1u);
  }
}

// A write answered without a tag reads the resource back; the tag found
// there stands for the engine's text only when that text is there. When
// another client wrote in between, its version is not recorded as the
// engine's: the next edit meets it as the other version it is, and is
// merged into it, the other client's title and lines kept.
TEST_P(CalendarWrites, AWriteAnsweredWithoutATagTakesNoOtherClientsVersion) {
  peers::DavFaultProxy proxy(port_of(peer.url), 64);
  std::string account = add_account(proxy.url() + "/", peer.password);
  const std::string uid = "untagged-" + path;
  const std::string href = path + "untagged.ics";
  testing::curl_put(peer, href, rich_text(uid, "As it was"));
  std::string cal = sync(account);
  std::string id = event_id(cal, uid);

  proxy.add({.fault = peers::DavFaultProxy::Fault::no_etags, .method = "PUT", .path_prefix = href, .times = 1});
  proxy.add({.fault = peers::DavFaultProxy::Fault::hold, .method = "PUT", .path_prefix = href, .times = 1});
  IpcClient ipc(engine.daemon().socket_path());
  ASSERT_TRUE(ipc.handshake(engine.daemon().token()));
  ipc.send_json({{"id", "held"}, {"cmd", "update_calendar_event"},
                 {"args", {{"event_id", id}, {"event", {{"title", "Mine"}}}}}});
  for (int i = 0; i < 400 && proxy.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(proxy.held(), 1);
  // Between the engine's write and its look at the result.
  std::string their_tag = other_client_writes(peer, href, [](std::string t) {
    return with_lines(t.replace(t.find("SUMMARY:Mine"), 12, "SUMMARY:Theirs"), "X-OTHER-CLIENT:kept\r\n");
  });
  proxy.release();
  json reply = ipc.read_json(30000);
  EXPECT_EQ(settled_status(client(), reply["result"]), "done") << reply;
  EXPECT_NE(client().result("get_calendar_event", {{"event_id", id}})["etag"], their_tag);

  forget_events(client());
  json next = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"location", "Room 9"}}}});
  EXPECT_EQ(settled_status(client(), next), "done") << next;
  EXPECT_TRUE(events_named(client(), "calendar_write_conflict").empty());
  testing::CurlReply there = testing::curl(peer, "GET", href);
  EXPECT_NE(there.etag, their_tag);
  expect_lines(there.body, {"SUMMARY:Theirs", "X-OTHER-CLIENT:kept", "LOCATION:Room 9"});
  json here = client().result("get_calendar_event", {{"event_id", id}});
  EXPECT_EQ(here["title"], "Theirs");
  EXPECT_EQ(here["etag"], there.etag);
}

// A new event whose UID another resource of the calendar holds is refused
// by either server (Radicale 409, Xandikos a 207 naming 412
// no-uid-conflict): the item fails with the server's reason instead of
// counting as written, and the listing shows both events rather than hiding
// one behind the other.
TEST_P(CalendarWrites, ANewEventWhoseUidAnotherResourceHoldsIsRefusedAndShown) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string cal = sync(account);
  const std::string uid = "twice-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam());
  testing::curl_put(peer, path + "elsewhere.ics", vevent_text(uid, "Theirs", "20260312T090000Z"));
  json made = client().result("create_calendar_event", {{"calendar_id", cal},
                                                        {"event", {{"uid", uid},
                                                                   {"title", "Mine"},
                                                                   {"start", "2026-03-13T09:00:00Z"},
                                                                   {"end", "2026-03-13T10:00:00Z"}}}});
  EXPECT_EQ(settled_status(client(), made), "pending") << made;
  std::vector<std::string> error =
      engine.column("SELECT last_error FROM op_queue WHERE id='" + made.value("queued_op", "") + "'");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_TRUE(has(error[0], "no-uid-conflict")) << error[0];
  EXPECT_EQ(testing::curl(peer, "GET", made["href"]).status, 404);

  sync(account);
  std::vector<std::string> titles;
  json listed = client().result("list_calendar_events", {{"calendar_id", cal}});
  for (const json& e : listed["events"]) {
    if (e["icsuid"] == uid) titles.push_back(e["title"]);
  }
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Mine", "Theirs"}));
  expect_lines(server_text(path + "elsewhere.ics"), {"SUMMARY:Theirs"});
}

// Two creates of one UID sent at once on two connections make one event
// and one resource: the second finds the first and answers it.
TEST_P(CalendarWrites, TwoCreatesOfOneUidAtOnceMakeOneEvent) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string cal = sync(account);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string uid = "at-once-" + std::to_string(round) + "-" + std::to_string(::getpid());
    auto [first, second] = engine.sent_twice_at_once(
        {{"id", "c"}, {"cmd", "create_calendar_event"},
         {"args", {{"calendar_id", cal}, {"event", {{"uid", uid}, {"title", "Once"}}}}}});
    EXPECT_EQ(first["result"].value("duplicate", false) + second["result"].value("duplicate", false), 1)
        << first << second;
    EXPECT_EQ(first["result"]["event_id"], second["result"]["event_id"]);
    EXPECT_EQ(engine.column("SELECT id FROM cal_events WHERE icsuid='" + uid + "'").size(), 1u);
  }
  int on_server = 0;
  for (const std::string& href : testing::member_hrefs(peer, path)) on_server += has(server_text(href), "UID:at-once-");
  EXPECT_EQ(on_server, 8);
}

// Another client's change of the event an edit or delete was made on, as
// phones and other programs make them: lines the engine does not map (its
// own properties, CATEGORIES, an alarm's acknowledgement), another field,
// or the same field. The edit is merged into the server's copy: what the
// user changed takes the user's values, the rest keeps the other client's.
// A delete still deletes an event, or an occurrence, changed only in lines
// the engine does not map. Only the same field changed on both sides (or a
// field changed under a delete) is a conflict, which the server's copy
// wins. The server's final copy is read back line by line.
TEST_P(CalendarWrites, AChangeIsMergedWithAnotherClientsChangeOfTheEvent) {
  std::string account = add_account(peer.url + "/", peer.password);
  auto location_and_answer = [](std::string t) {
    return replaced(replaced(t, "LOCATION:Room 1", "LOCATION:Room 9"), "PARTSTAT=NEEDS-ACTION", "PARTSTAT=ACCEPTED");
  };
  auto summary = [](std::string t) { return replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"); };
  const json ann{{"name", "Ann"}, {"email", "ann@example.org"}, {"partstat", "NEEDS-ACTION"}};
  const json bo{{"name", "Bo"}, {"email", "bo@example.org"}};
  const struct {
    const char* name;
    bool series;
    std::function<std::string(std::string)> theirs;
    const char* cmd;
    json args;  // besides "event_id"
    const char* settled;
    std::vector<std::string> lines;     // on the server at the end; none: the resource is gone
    std::vector<std::string> no_lines;  // not there
  } cases[] = {
      {"lines it does not map, under an edit", false, unmapped_lines_added, "update_calendar_event",
       {{"event", {{"title", "Mine"}}}}, "done",
       {"SUMMARY:Mine", "X-OTHER-CLIENT:kept", "CATEGORIES:FROM-PHONE", "ACKNOWLEDGED:20260312T085000Z",
        "X-CLIENT-COLOR:teal", "CATEGORIES:WORK,PLANNING", "LOCATION:Room 1", "DESCRIPTION:Soon"},
       {"SUMMARY:As it was"}},
      {"another field, under an edit", false, location_and_answer, "update_calendar_event",
       {{"event", {{"title", "Mine"}, {"attendees", {ann, bo}}}}}, "done",
       {"SUMMARY:Mine", "LOCATION:Room 9", "ATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.org",
        "X-CLIENT-COLOR:teal"},
       {"SUMMARY:As it was", "LOCATION:Room 1"}},
      {"the same field, under an edit", false, summary, "update_calendar_event", {{"event", {{"title", "Mine"}}}},
       "conflict", {"SUMMARY:Theirs", "LOCATION:Room 1"}, {"SUMMARY:Mine"}},
      {"lines it does not map, under a delete", false, unmapped_lines_added, "delete_calendar_event", json::object(),
       "done", {}, {}},
      {"another field, under a delete", false, location_and_answer, "delete_calendar_event", json::object(),
       "conflict", {"LOCATION:Room 9", "SUMMARY:As it was"}, {}},
      {"lines it does not map, under an occurrence's delete", true,
       [](std::string t) { return with_lines(t, "X-OTHER-CLIENT:kept\r\n"); }, "delete_calendar_event",
       {{"scope", "instance"}, {"instance_id", "20260304T100000Z"}}, "done",
       {"X-OTHER-CLIENT:kept", "EXDATE:20260304T100000Z", "RRULE:FREQ=DAILY;COUNT=5"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "merged-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "merged-" + std::to_string(n) + ".ics";
    testing::curl_put(peer, href, c.series ? series_text(uid) : event_with_alarm(uid));
    std::string cal = sync(account);
    std::string id = event_id(cal, uid);
    other_client_writes(peer, href, c.theirs);
    forget_events(client());

    json args = c.args;
    args["event_id"] = id;
    json r = client().result(c.cmd, args);
    // As queue_changed tells it: a conflict is told before.
    EXPECT_EQ(settled_status(client(), r), c.settled) << r;
    std::vector<json> conflicts = events_named(client(), "calendar_write_conflict");
    EXPECT_EQ(conflicts.size(), std::string(c.settled) == "conflict" ? 1u : 0u);
    if (!conflicts.empty()) {
      // The event as listed now, also when its delete lost and it came back.
      EXPECT_EQ(conflicts[0]["event_id"], event_id(cal, uid));
      EXPECT_EQ(listed_item(r["queued_op"])["payload"]["event_id"], event_id(cal, uid));
      EXPECT_TRUE(conflicts[0]["contested"].is_array()) << conflicts[0];
    }
    testing::CurlReply there = testing::curl(peer, "GET", href);
    if (c.lines.empty()) {
      EXPECT_EQ(there.status, 404) << there.body;
      EXPECT_TRUE(engine.column("SELECT id FROM cal_events WHERE icsuid='" + uid + "'").empty());
      continue;
    }
    ASSERT_EQ(there.status, 200);
    expect_lines(there.body, c.lines);
    expect_no_lines(there.body, c.no_lines);
    if (c.args.contains("event") && c.args["event"].contains("attendees")) {
      EXPECT_TRUE(has(there.body, "mailto:bo@example.org")) << there.body;
    }
    // The engine holds what the server holds, its text with its tag (an
    // event whose delete lost is back under an id of its own).
    json here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
    EXPECT_EQ(here["etag"], there.etag);
    std::vector<CalEvent> read = ics_parse_events(there.body, href, there.etag);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(here["title"], read[0].title);
    EXPECT_EQ(here["location"], read[0].location);
  }
}

// A new event whose write got through though its answer was lost (the
// engine killed while it was held), and which another client changed
// before the engine tried again: the retry finds its own event changed,
// not another version of it, and merges the other client's change with the
// edit the user made meanwhile, with no conflict.
TEST_P(CalendarWrites, ANewEventAnotherClientChangedBeforeTheEngineLearntOfItIsNoConflict) {
  peers::DavFaultProxy proxy(port_of(peer.url), 69);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string account = lossy.add_dav_account(peer.user, peer.password, proxy.url() + "/");
  std::string cal = synced_calendar(lossy, account, path);
  const std::string uid = "changed-new-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam());
  const std::string href = path + uid + ".ics";
  testing::LostAnswer lost(lossy, proxy, href, "create_calendar_event",
                           {{"calendar_id", cal},
                            {"event", {{"uid", uid}, {"title", "Mine"}, {"start", "2026-03-12T09:00:00Z"}}}});
  std::vector<std::string> ids;
  for (int i = 0; i < 100 && ids.empty(); ++i) {
    ids = lossy.column("SELECT id FROM cal_events WHERE icsuid='" + uid + "'");
    if (ids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ids.size(), 1u);
  json edited = lossy.client().result("update_calendar_event", {{"event_id", ids[0]}, {"event", {{"description", "Agenda"}}}});
  EXPECT_EQ(settled_status(lossy.client(), edited), "pending") << edited;
  other_client_writes(peer, href, [](std::string t) {
    return with_lines(t, "LOCATION:Room 9\r\nX-OTHER-CLIENT:kept\r\n");
  });
  ASSERT_TRUE(lost.killed());
  EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty()) << "no conflict is kept";
  testing::CurlReply there = testing::curl(peer, "GET", href);
  expect_lines(there.body, {"SUMMARY:Mine", "DESCRIPTION:Agenda", "LOCATION:Room 9", "X-OTHER-CLIENT:kept"});
  json here = lossy.client().result("get_calendar_event", {{"event_id", ids[0]}});
  EXPECT_EQ(here["description"], "Agenda");
  EXPECT_EQ(here["location"], "Room 9");
  EXPECT_EQ(here["etag"], there.etag);
}

// A conflict the server's copy won while no client was there to be told
// (the change written by the queue at start-up, nobody subscribed) is kept
// through another restart: queue_list shows the item, "conflict", with the
// user's version and the fields both sides changed, while the event shows
// the server's copy. The user takes the version back with queue_retry (it
// is written over the contested field, the other client's other lines
// kept), or lets it go with queue_drop (nothing more is written).
TEST_P(CalendarWrites, AConflictNobodySawIsKeptAcrossRestartsUntilTheUserSettlesIt) {
  peers::DavFaultProxy proxy(port_of(peer.url), 70);
  std::string account = add_account(proxy.url() + "/", peer.password);
  std::string cal = sync(account);
  struct Kept {
    std::string uid, href, id, queue_id, their_tag;
  };
  std::vector<Kept> kept;
  for (const char* stem : {"taken-back", "let-go"}) {
    Kept k;
    k.uid = std::string(stem) + "-" + path;
    k.href = path + stem + ".ics";
    testing::curl_put(peer, k.href, rich_text(k.uid, "As it was"));
    cal = sync(account);
    k.id = event_id(cal, k.uid);
    // The server is away when the change is made.
    proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "PUT", .path_prefix = k.href, .times = 1});
    json r = client().result("update_calendar_event",
                             {{"event_id", k.id}, {"event", {{"title", "Mine"}, {"location", "Room 7"}}}});
    EXPECT_EQ(settled_status(client(), r), "pending") << r;
    k.queue_id = r["queued_op"];
    k.their_tag = other_client_writes(peer, k.href, [](std::string t) {
      return with_lines(replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"),
                        "X-OTHER-CLIENT:kept\r\nDESCRIPTION:Their agenda\r\n");
    });
    kept.push_back(k);
  }
  // Started again with nobody subscribed, the retries due at once.
  ASSERT_TRUE(engine.restart([&] { engine.sql("UPDATE op_queue SET next_retry=0"); }, false));
  for (const Kept& k : kept) {
    std::vector<std::string> status;
    for (int i = 0; i < 600 && status != std::vector<std::string>{"conflict"}; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = engine.column("SELECT status FROM op_queue WHERE id='" + k.queue_id + "'");
    }
    ASSERT_EQ(status, std::vector<std::string>{"conflict"}) << k.uid;
  }
  ASSERT_TRUE(engine.restart(nullptr, false));

  for (const Kept& k : kept) {
    SCOPED_TRACE(k.uid);
    json item = listed_item(k.queue_id);
    ASSERT_TRUE(item.is_object()) << "the conflict left no trace";
    EXPECT_EQ(item["status"], "conflict");
    EXPECT_EQ(item["payload"]["contested"], json::array({"title of " + k.uid}));
    EXPECT_EQ(item["payload"]["base_etag"], k.their_tag);
    std::vector<CalEvent> user = ics_parse_events(item["payload"].value("user_ics", ""), "", "");
    ASSERT_EQ(user.size(), 1u) << item;
    EXPECT_EQ(user[0].title, "Mine");
    EXPECT_EQ(user[0].location, "Room 7");
    // The server's copy won: as the other client wrote it, and shown here.
    EXPECT_EQ(testing::curl(peer, "GET", k.href).etag, k.their_tag);
    EXPECT_EQ(client().result("get_calendar_event", {{"event_id", k.id}})["title"], "Theirs");
  }

  // What the other client alone changed stays: only the contested field
  // takes the user's value.
  json back = retry_settled(engine.client(), kept[0].queue_id);
  EXPECT_EQ(back["status"], "done") << back;
  testing::CurlReply there = testing::curl(peer, "GET", kept[0].href);
  expect_lines(there.body, {"SUMMARY:Mine", "LOCATION:Room 7", "X-OTHER-CLIENT:kept", "X-CLIENT-COLOR:teal",
                            "DESCRIPTION:Their agenda"});
  expect_no_lines(there.body, {"SUMMARY:Theirs"});
  json here = client().result("get_calendar_event", {{"event_id", kept[0].id}});
  EXPECT_EQ(here["title"], "Mine");
  EXPECT_EQ(here["description"], "Their agenda");
  EXPECT_EQ(here["etag"], there.etag);

  json dropped = client().result("queue_drop", {{"queue_id", kept[1].queue_id}});
  EXPECT_EQ(dropped["dropped"], kept[1].queue_id);
  EXPECT_TRUE(listed_item(kept[1].queue_id).is_null());
  EXPECT_EQ(testing::curl(peer, "GET", kept[1].href).etag, kept[1].their_tag);
  EXPECT_EQ(client().result("get_calendar_event", {{"event_id", kept[1].id}})["title"], "Theirs");
}

// A write the queue gave up on (a calendar shared read-only answers 403)
// stays the user's: the next sync neither replaces nor deletes the change
// here, and keeps the server's copy beside it in the item. Then another
// client's change of lines the engine does not map, or of another field,
// is merged with it when queue_retry writes it; a change of the same field
// makes it a conflict, never the server's copy written and answered done;
// a later edit that is written carries it too; queue_drop gives it up,
// and the event takes the server's copy.
TEST_P(CalendarWrites, AGivenUpChangeStaysTheUsersUntilWrittenOrDropped) {
  peers::DavFaultProxy proxy(port_of(peer.url), 65);
  std::string account = add_account(proxy.url() + "/", peer.password);
  enum class Then { retry, later_edit, drop };
  auto location = [](std::string t) { return replaced(t, "LOCATION:Room 1", "LOCATION:Room 9"); };
  const struct {
    const char* name;
    std::function<std::string(std::string)> theirs;
    Then then;
    const char* settled;            // the item's status at the end ("done": gone)
    std::vector<std::string> lines;  // on the server at the end
    const char* title_here;          // the event's title here at the end
  } cases[] = {
      {"lines it does not map, retried", unmapped_lines_added, Then::retry, "done",
       {"SUMMARY:Mine", "X-OTHER-CLIENT:kept", "ACKNOWLEDGED:20260312T085000Z", "LOCATION:Room 1"}, "Mine"},
      {"another field, retried", location, Then::retry, "done", {"SUMMARY:Mine", "LOCATION:Room 9"}, "Mine"},
      {"the same field, retried",
       [](std::string t) { return replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"); }, Then::retry, "conflict",
       {"SUMMARY:Theirs"}, "Theirs"},
      {"another field, carried by a later edit", location, Then::later_edit, "done",
       {"SUMMARY:Mine", "LOCATION:Room 9", "DESCRIPTION:later"}, "Mine"},
      {"another field, dropped", location, Then::drop, "done", {"SUMMARY:As it was", "LOCATION:Room 9"},
       "As it was"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "given-up-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "given-up-" + std::to_string(n) + ".ics";
    testing::curl_put(peer, href, event_with_alarm(uid));
    std::string cal = sync(account);
    std::string id = event_id(cal, uid);

    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
    json refused = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
    EXPECT_EQ(settled_status(client(), refused), "failed") << refused;
    const std::string queue_id = refused["queued_op"];
    std::string their_tag = other_client_writes(peer, href, c.theirs);
    sync(account);
    // The sync left the change here, the server's copy beside it.
    EXPECT_EQ(client().result("get_calendar_event", {{"event_id", id}})["title"], "Mine");
    json item = listed_item(queue_id);
    EXPECT_EQ(item["status"], "failed");
    EXPECT_EQ(item["payload"]["server_etag"], their_tag);
    EXPECT_EQ(item["payload"]["server_ics"], testing::curl(peer, "GET", href).body);

    if (c.then == Then::retry) {
      json retried = retry_settled(engine.client(), queue_id);
      EXPECT_EQ(retried["status"], c.settled) << retried;
    } else if (c.then == Then::later_edit) {
      json later = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"description", "later"}}}});
      EXPECT_EQ(settled_status(client(), later), "done") << later;
    } else {
      EXPECT_EQ(client().result("queue_drop", {{"queue_id", queue_id}})["dropped"], queue_id);
      EXPECT_EQ(testing::curl(peer, "GET", href).etag, their_tag) << "nothing was written";
    }
    EXPECT_EQ(item_status(queue_id), c.settled);
    testing::CurlReply there = testing::curl(peer, "GET", href);
    expect_lines(there.body, c.lines);
    json here = client().result("get_calendar_event", {{"event_id", id}});
    EXPECT_EQ(here["title"], c.title_here);
    EXPECT_EQ(here["etag"], there.etag);
    if (std::string(c.settled) == "conflict") {
      EXPECT_EQ(there.etag, their_tag) << "the server's copy is not written under the user's name";
      EXPECT_TRUE(has(listed_item(queue_id)["payload"].value("user_ics", ""), "SUMMARY:Mine"));
    }
  }
}

// A change of an event whose create was given up (a calendar shared
// read-only at the time answered 403) meets no deletion of another
// client's: the server never had the event. The change writes the event
// as it stands here, and the create goes with it as done; the event, the
// change and the occurrences left all stay, and no conflict is made.
TEST_P(CalendarWrites, AChangeAfterAGivenUpCreateWritesTheEvent) {
  peers::DavFaultProxy proxy(port_of(peer.url), 91);
  std::string account = add_account(proxy.url() + "/", peer.password);
  std::string cal = sync(account);
  const struct {
    const char* name;
    bool occurrence;   // one occurrence deleted; else the title changed
    const char* line;  // on the server at the end
    size_t listed;     // occurrences listed at the end
  } cases[] = {{"an edit", false, "SUMMARY:Later", 3}, {"an occurrence deleted", true, "EXDATE:20260311T090000Z", 2}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "given-up-create-" + std::to_string(++n) + "-" + path;
    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = path, .times = 1});
    json made = client().result("create_calendar_event", {{"calendar_id", cal},
                                                          {"event", {{"uid", uid},
                                                                     {"title", "Made"},
                                                                     {"start", "2026-03-10T09:00:00Z"},
                                                                     {"end", "2026-03-10T10:00:00Z"},
                                                                     {"rrule", "FREQ=DAILY;COUNT=3"}}}});
    ASSERT_EQ(settled_status(client(), made), "failed") << made;
    json later = c.occurrence ? client().result("delete_calendar_event", {{"event_id", made["event_id"]},
                                                                          {"scope", "instance"},
                                                                          {"instance_id", "20260311T090000Z"}})
                              : client().result("update_calendar_event",
                                                {{"event_id", made["event_id"]}, {"event", {{"title", "Later"}}}});
    EXPECT_EQ(settled_status(client(), later), "done") << later;
    // Done with the write that carried it, which the server answered.
    std::vector<json> told = events_named(client(), "queue_changed");
    EXPECT_NE(std::find(told.begin(), told.end(), json{{"queue_id", made["queued_op"]}, {"status", "done"}}),
              told.end());
    EXPECT_TRUE(listed_item(made["queued_op"]).is_null());
    const std::string there = server_text(made["href"]);
    EXPECT_TRUE(has(there, c.line)) << there;
    EXPECT_TRUE(has(there, "RRULE:FREQ=DAILY;COUNT=3")) << there;
    sync(account);
    EXPECT_EQ(occurrences(cal, uid).size(), c.listed);
    EXPECT_TRUE(engine.column("SELECT id FROM op_queue").empty());
  }
}

// Writes given up (a calendar shared read-only answers 403) do not freeze
// the event: what another client changes since in other fields shows here
// with the user's changes on top, sync after sync, and a change it takes
// back shows as taken back. Once that client deletes the event, the next
// sync ends the first change as a conflict that keeps the user's version
// (every change given up), the event gone from the listing, the other
// change with it: queue_retry writes it anew, queue_drop lets it go.
TEST_P(CalendarWrites, AGivenUpChangeShowsWhatOtherClientsDoSince) {
  peers::DavFaultProxy proxy(port_of(peer.url), 73);
  std::string account = add_account(proxy.url() + "/", peer.password);
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "taken back" : "let go");
    const std::string uid = std::string(retry ? "shown-retried-" : "shown-dropped-") + path;
    const std::string href = path + (retry ? "shown-retried.ics" : "shown-dropped.ics");
    testing::curl_put(peer, href, event_with_alarm(uid));
    std::string cal = sync(account);
    const std::string id = event_id(cal, uid);
    std::vector<std::string> queued;
    for (const json& change : {json{{"title", "Mine"}}, json{{"description", "Mine too"}}}) {
      proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
      json refused = client().result("update_calendar_event", {{"event_id", id}, {"event", change}});
      ASSERT_EQ(settled_status(client(), refused), "failed") << refused;
      queued.push_back(refused["queued_op"]);
    }
    const std::string queue_id = queued[0];

    // The server's copy changed, and then put back byte for byte as the
    // change's version was: the same tag, shown again.
    other_client_writes(peer, href, [](std::string t) { return replaced(t, "LOCATION:Room 1", "LOCATION:Room 5"); });
    sync(account);
    EXPECT_EQ(client().result("get_calendar_event", {{"event_id", id}})["location"], "Room 5");
    testing::curl_put(peer, href, event_with_alarm(uid));
    sync(account);
    json restored = client().result("get_calendar_event", {{"event_id", id}});
    EXPECT_EQ(restored["location"], "Room 1");
    EXPECT_EQ(restored["title"], "Mine");

    for (const char* location : {"Room 9", "Room 9", "Room 1"}) {
      SCOPED_TRACE(location);
      const std::string shown = client().result("get_calendar_event", {{"event_id", id}})["location"];
      // Each write of the other client's is a text of its own, as its
      // stamps make it.
      if (shown != location) other_client_writes(peer, href, [&](std::string t) {
        return with_lines(replaced(t, "LOCATION:" + shown, std::string("LOCATION:") + location),
                          "X-WRITTEN:" + shown + "\r\n");
      });
      sync(account);
      json here = client().result("get_calendar_event", {{"event_id", id}});
      EXPECT_EQ(here["title"], "Mine");
      EXPECT_EQ(here["description"], "Mine too");
      EXPECT_EQ(here["location"], location);
      for (const std::string& q : queued) EXPECT_EQ(listed_item(q)["status"], "failed");
    }

    ASSERT_EQ(testing::curl(peer, "DELETE", href).status / 100, 2);
    forget_events(client());
    json receipt = client().result("sync_calendars", {{"account_id", account}});
    ASSERT_EQ(wait_sync_finished(client(), receipt.value("op_id", ""))["result"], "succeeded");
    EXPECT_TRUE(occurrences(cal, uid).empty()) << "the deleted event is still listed";
    json item = listed_item(queue_id);
    ASSERT_EQ(item["status"], "conflict") << item;
    expect_lines(item["payload"].value("user_ics", ""), {"SUMMARY:Mine", "DESCRIPTION:Mine too", "LOCATION:Room 1"});
    EXPECT_TRUE(listed_item(queued[1]).is_null()) << "the second change is kept with the first";
    std::vector<json> conflicts = events_named(client(), "calendar_write_conflict");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["queue_id"], queue_id);
    EXPECT_EQ(conflicts[0]["contested"], json::array({"removal of " + uid}));
    sync(account);
    EXPECT_EQ(listed_item(queue_id)["status"], "conflict") << "a later sync leaves the conflict as it is";

    if (retry) {
      json back = retry_settled(engine.client(), queue_id);
      EXPECT_EQ(back["status"], "done") << back;
      testing::CurlReply there = testing::curl(peer, "GET", href);
      ASSERT_EQ(there.status, 200);
      expect_lines(there.body, {"SUMMARY:Mine", "DESCRIPTION:Mine too", "LOCATION:Room 1", "UID:" + uid});
      EXPECT_EQ(client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}})["etag"], there.etag);
    } else {
      EXPECT_EQ(client().result("queue_drop", {{"queue_id", queue_id}})["dropped"], queue_id);
      EXPECT_EQ(testing::curl(peer, "GET", href).status, 404);
      sync(account);
      EXPECT_TRUE(occurrences(cal, uid).empty());
    }
    EXPECT_TRUE(listed_item(queue_id).is_null());
  }
}

// An occurrence deleted and then the series renamed, both refused (a
// calendar shared read-only): what another client does since shows here
// under both, and queue_retry of each, once the server lets them, writes
// both onto the other client's copy.
TEST_P(CalendarWrites, AnOccurrenceDeleteAndAnEditGivenUpShowWhatOtherClientsDoSince) {
  peers::DavFaultProxy proxy(port_of(peer.url), 76);
  std::string account = add_account(proxy.url() + "/", peer.password);
  const std::string uid = "both-given-up-" + path;
  const std::string href = path + "both-given-up.ics";
  testing::curl_put(peer, href, series_text(uid));
  std::string cal = sync(account);
  const std::string id = event_id(cal, uid);
  std::vector<std::string> queued;
  for (const json& args : {json{{"event_id", id}, {"scope", "instance"}, {"instance_id", "20260304T100000Z"}},
                           json{{"event_id", id}, {"event", {{"title", "Mine"}}}}}) {
    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
    json refused = client().result(args.contains("event") ? "update_calendar_event" : "delete_calendar_event", args);
    ASSERT_EQ(settled_status(client(), refused), "failed") << refused;
    queued.push_back(refused["queued_op"]);
  }
  const std::vector<std::string> mine{"2026-03-02T10:00:00Z Mine", "2026-03-03T10:00:00Z Mine",
                                      "2026-03-05T14:00:00Z Standup late", "2026-03-06T10:00:00Z Mine"};

  other_client_writes(peer, href, [&](std::string t) { return with_override(t, uid, "05", "Standup late"); });
  sync(account);
  EXPECT_EQ(occurrences(cal, uid), mine);
  for (const std::string& q : queued) EXPECT_EQ(listed_item(q)["status"], "failed");

  for (const std::string& q : queued) EXPECT_EQ(retry_settled(engine.client(), q)["status"], "done") << q;
  const std::string there = server_text(href);
  expect_lines(there, {"SUMMARY:Mine", "EXDATE:20260304T100000Z", "RECURRENCE-ID:20260305T100000Z",
                       "SUMMARY:Standup late"});
  sync(account);
  EXPECT_EQ(occurrences(cal, uid), mine);
  EXPECT_TRUE(events_named(client(), "calendar_write_conflict").empty());
}

// A sync that reads the calendar over its window (the server refused the
// stored token) asks for each event here that starts inside the window
// and is missing from the answer before it takes it as gone: the user's
// move into the window, given up on, stays the user's change and no
// conflict, and an event another client moved out of the window stays,
// with its new start.
TEST_P(CalendarWrites, AWindowReadTakesNoEventAsGoneThatTheServerStillHas) {
  peers::DavFaultProxy proxy(port_of(peer.url), 75);
  std::string account = add_account(proxy.url() + "/", peer.password);
  const std::string mine_uid = "into-window-" + path;
  const std::string theirs_uid = "out-of-window-" + path;
  const std::string mine = path + "into-window.ics";
  const std::string theirs = path + "out-of-window.ics";
  testing::curl_put(peer, mine, rich_text(mine_uid, "Long ago"));  // 2026-03-12: before the window
  testing::curl_put(peer, theirs, replaced(replaced(rich_text(theirs_uid, "Soon"), "20260312T1", "20270115T1"),
                                           "20260312T1", "20270115T1"));
  std::string cal = sync(account);
  const std::string id = event_id(cal, mine_uid);

  proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = mine, .times = 1});
  json moved = client().result("update_calendar_event",
                               {{"event_id", id},
                                {"event", {{"start", "2027-01-20T09:00:00Z"}, {"end", "2027-01-20T10:00:00Z"}}}});
  ASSERT_EQ(settled_status(client(), moved), "failed") << moved;
  other_client_writes(peer, theirs, [](std::string t) {
    return replaced(replaced(t, "20270115T1", "20260312T1"), "20270115T1", "20260312T1");
  });
  engine.sql("UPDATE calendars SET sync_token='" + unknown_token(peer) + "', ctag='stale' WHERE id='" + cal + "'");

  forget_events(client());
  json details = sync_details(account);
  EXPECT_TRUE(details.value("used_token_fallback", false)) << details;
  EXPECT_EQ(occurrences(cal, mine_uid), std::vector<std::string>{"2027-01-20T09:00:00Z Long ago"});
  EXPECT_EQ(listed_item(moved["queued_op"])["status"], "failed");
  EXPECT_TRUE(events_named(client(), "calendar_write_conflict").empty());
  EXPECT_EQ(occurrences(cal, theirs_uid), std::vector<std::string>{"2026-03-12T10:00:00Z Soon"});
}

// A change still waiting for its retry (the server was away) that the
// user lets go with queue_drop: the event here takes the server's copy
// again, whether the server still holds the version the change was made
// on or another client changed it meanwhile (the sync before the drop
// kept that copy beside the change and the change here); a deleted event
// or occurrence comes back, a new event that never got there goes (with
// an edit of it queued after its create), and nothing is written. A later
// sync finds nothing to bring. A change an earlier release queued, which
// kept no version of the server's, has the next sync bring the server's
// copy.
TEST_P(CalendarWrites, ADroppedChangeGivesTheEventTheServersCopyAgain) {
  peers::DavFaultProxy proxy(port_of(peer.url), 71);
  std::string account = add_account(proxy.url() + "/", peer.password);
  auto location = [](std::string t) { return replaced(t, "LOCATION:Room 1", "LOCATION:Room 9"); };
  enum class Change { edit, delete_series, delete_occurrence, create };
  const struct {
    const char* name;
    Change change;
    std::function<std::string(std::string)> theirs;  // none: the server's copy stays as it was
    bool edited = false;  // edited again while the change waits
    // Queued by an earlier release, which kept no version of the server's
    // with it: the next sync brings the server's copy.
    bool earlier_release = false;
    bool gone_there = false;  // deleted there before the drop, no sync between
  } cases[] = {
      {"an edit", Change::edit, nullptr},
      {"an edit, another field changed there", Change::edit, location},
      {"an edit, lines it does not map added there", Change::edit, unmapped_lines_added},
      {"a delete", Change::delete_series, nullptr},
      {"a delete, another field changed there", Change::delete_series, location},
      {"an occurrence's delete", Change::delete_occurrence, nullptr},
      {"an occurrence's delete, a line added there", Change::delete_occurrence,
       [](std::string t) { return with_lines(t, "X-OTHER-CLIENT:kept\r\n"); }},
      {"a new event", Change::create, nullptr},
      // The edit would otherwise create the event the user let go.
      {"a new event, edited while it waits", Change::create, nullptr, true},
      {"an edit an earlier release queued", Change::edit, nullptr, false, true},
      {"a delete an earlier release queued", Change::delete_series, nullptr, false, true},
      {"an edit an earlier release queued, the event deleted there", Change::edit, nullptr, false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "dropped-" + std::to_string(++n) + "-" + path;
    std::string href = path + "dropped-" + std::to_string(n) + ".ics";
    const bool series = c.change == Change::delete_occurrence;
    if (c.change != Change::create) testing::curl_put(peer, href, series ? series_text(uid) : event_with_alarm(uid));
    std::string cal = sync(account);
    const std::vector<std::string> before = occurrences(cal, uid);

    // The server is away when the change is made.
    proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable,
               .method = c.change == Change::delete_series ? "DELETE" : "PUT",
               .path_prefix = c.change == Change::create ? path : href,
               .times = 1});
    json r;
    if (c.change == Change::edit) {
      r = client().result("update_calendar_event", {{"event_id", event_id(cal, uid)}, {"event", {{"title", "Mine"}}}});
    } else if (c.change == Change::delete_series) {
      r = client().result("delete_calendar_event", {{"event_id", event_id(cal, uid)}});
    } else if (c.change == Change::delete_occurrence) {
      r = client().result("delete_calendar_event",
                          {{"event_id", event_id(cal, uid)}, {"scope", "instance"}, {"instance_id", "20260304T100000Z"}});
    } else {
      r = client().result("create_calendar_event",
                          {{"calendar_id", cal}, {"event", {{"uid", uid}, {"title", "Mine"}, {"start", "2026-03-12T09:00:00Z"}}}});
      href = r["href"];
    }
    ASSERT_EQ(settled_status(client(), r), "pending") << r;
    const std::string queue_id = r["queued_op"];
    // Its retry stays far off while the test looks.
    engine.sql("UPDATE op_queue SET next_retry=" + std::to_string(now_epoch() + 3600) + " WHERE id='" + queue_id + "'");
    if (c.earlier_release) {
      engine.sql("UPDATE op_queue SET payload_json=json_remove(payload_json,'$.base_ics','$.base_etag',"
                 "'$.base_digest') WHERE id='" + queue_id + "'");
    }
    json edit;
    if (c.edited) {
      edit = client().result("update_calendar_event",
                             {{"event_id", event_id(cal, uid)}, {"event", {{"location", "Room 3"}}}});
      ASSERT_EQ(settled_status(client(), edit), "pending") << edit;
    }
    const std::vector<std::string> changed = occurrences(cal, uid);
    EXPECT_NE(changed, before);
    if (c.theirs) {
      other_client_writes(peer, href, c.theirs);
      sync(account);
      EXPECT_EQ(occurrences(cal, uid), changed) << "the sync left the change here";
    }
    if (c.gone_there) EXPECT_EQ(testing::curl(peer, "DELETE", href).status / 100, 2);
    const std::string server_tag = testing::curl(peer, "GET", href).etag;

    forget_events(client());
    json dropped = client().result("queue_drop", {{"queue_id", queue_id}});
    EXPECT_EQ(dropped["dropped"], queue_id);
    EXPECT_EQ(item_status(queue_id), "done");
    if (c.edited) {
      EXPECT_EQ(dropped["dropped_with"], json::array({edit["queued_op"]})) << dropped;
      EXPECT_EQ(item_status(edit["queued_op"]), "done");
      std::vector<json> told = events_named(client(), "queue_changed");
      EXPECT_NE(std::find(told.begin(), told.end(), json{{"queue_id", edit["queued_op"]}, {"status", "dropped"}}),
                told.end());
    } else {
      EXPECT_FALSE(dropped.contains("dropped_with")) << dropped;
    }
    testing::CurlReply there = testing::curl(peer, "GET", href);
    EXPECT_EQ(there.etag, server_tag) << "nothing was written";
    for (int synced = 0; synced < 2; ++synced) {
      SCOPED_TRACE(synced ? "after a sync" : "at once");
      if (c.change == Change::create || (c.gone_there && synced)) {
        EXPECT_EQ(there.status, 404);
        EXPECT_TRUE(occurrences(cal, uid).empty());
        continue;
      }
      if (c.earlier_release && !synced) {
        sync(account);
        continue;
      }
      ASSERT_EQ(there.status, 200);
      std::vector<CalEvent> read = ics_parse_events(there.body, href, there.etag);
      ASSERT_FALSE(read.empty());
      json here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
      EXPECT_EQ(here["title"], read[0].title);
      EXPECT_EQ(here["location"], read[0].location);
      EXPECT_EQ(here["etag"], there.etag);
      EXPECT_EQ(occurrences(cal, uid), before);
      sync(account);
    }
  }
}

// Two changes of one event wait for their retry and the user lets one of
// them go: the event here loses that change alone, and the other, written
// once the server is back, carries only its own.
TEST_P(CalendarWrites, ADroppedChangeIsTakenOutOfTheChangesStillWaiting) {
  peers::DavFaultProxy proxy(port_of(peer.url), 72);
  std::string account = add_account(proxy.url() + "/", peer.password);
  for (const bool drop_first : {false, true}) {
    SCOPED_TRACE(drop_first ? "the first dropped" : "the second dropped");
    const std::string uid = std::string(drop_first ? "first" : "second") + "-dropped-" + path;
    const std::string href = path + (drop_first ? "first-dropped.ics" : "second-dropped.ics");
    testing::curl_put(peer, href, event_with_alarm(uid));
    std::string cal = sync(account);
    const std::string id = event_id(cal, uid);
    proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "PUT", .path_prefix = href, .times = 1});
    json title = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
    ASSERT_EQ(settled_status(client(), title), "pending") << title;
    json location = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"location", "Room 7"}}}});
    ASSERT_EQ(settled_status(client(), location), "pending") << location;
    proxy.clear();
    engine.sql("UPDATE op_queue SET next_retry=" + std::to_string(now_epoch() + 3600));
    const json& dropped = drop_first ? title : location;
    const json& kept = drop_first ? location : title;

    EXPECT_EQ(client().result("queue_drop", {{"queue_id", dropped["queued_op"]}})["dropped"], dropped["queued_op"]);
    json here = client().result("get_calendar_event", {{"event_id", id}});
    EXPECT_EQ(here["title"], drop_first ? "As it was" : "Mine");
    EXPECT_EQ(here["location"], drop_first ? "Room 7" : "Room 1");
    EXPECT_EQ(retry_settled(engine.client(), kept["queued_op"])["status"], "done");
    testing::CurlReply there = testing::curl(peer, "GET", href);
    expect_lines(there.body, drop_first ? std::vector<std::string>{"SUMMARY:As it was", "LOCATION:Room 7"}
                                        : std::vector<std::string>{"SUMMARY:Mine", "LOCATION:Room 1"});
    here = client().result("get_calendar_event", {{"event_id", id}});
    EXPECT_EQ(here["title"], drop_first ? "As it was" : "Mine");
    EXPECT_EQ(here["location"], drop_first ? "Room 7" : "Room 1");
    EXPECT_EQ(here["etag"], there.etag);
  }
}

// Changes of one event wait for their retry (the server was away) while
// another client changes the event; the user lets one of them go. The drop
// takes back that change alone: a delete let go brings the event back with
// the edits made before it (and a sync's copy of the server under them),
// which are then written; an edit let go leaves the later changes, and the
// versions they were made on, without it, so that a later edit is written
// onto the other client's change of the same field, neither a conflict nor
// a stale value written over it.
TEST_P(CalendarWrites, ADroppedChangeTakesBackOnlyWhatItChanged) {
  peers::DavFaultProxy proxy(port_of(peer.url), 80);
  std::string account = add_account(proxy.url() + "/", peer.password);
  enum class Dropped { the_delete, the_first_edit, the_first_edit_then_the_delete };
  const struct {
    const char* name;
    Dropped dropped;
    bool with_delete;
    std::function<std::string(std::string)> theirs;
    bool synced;                     // a sync reads their copy before the drop
    std::vector<std::string> lines;  // on the server at the end
    std::vector<std::string> not_there;
  } cases[] = {
      {"the delete after two edits", Dropped::the_delete, true,
       [](std::string t) { return with_lines(t, "DESCRIPTION:Their agenda\r\n"); }, false,
       {"SUMMARY:Mine", "LOCATION:Room 7", "DESCRIPTION:Their agenda"}, {}},
      {"the delete after two edits, a sync between", Dropped::the_delete, true,
       [](std::string t) { return with_lines(t, "DESCRIPTION:Their agenda\r\n"); }, true,
       {"SUMMARY:Mine", "LOCATION:Room 7", "DESCRIPTION:Their agenda"}, {}},
      {"the first edit, its field changed there", Dropped::the_first_edit, false,
       [](std::string t) { return replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"); }, false,
       {"SUMMARY:Theirs", "LOCATION:Room 7"}, {"SUMMARY:Mine"}},
      {"the first edit, its field changed there, a sync between", Dropped::the_first_edit, false,
       [](std::string t) { return replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"); }, true,
       {"SUMMARY:Theirs", "LOCATION:Room 7"}, {"SUMMARY:Mine"}},
      {"the first edit, then the delete after it", Dropped::the_first_edit_then_the_delete, true,
       [](std::string t) { return with_lines(t, "DESCRIPTION:Their agenda\r\n"); }, false,
       {"SUMMARY:As it was", "LOCATION:Room 7", "DESCRIPTION:Their agenda"}, {"SUMMARY:Mine"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "taken-out-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "taken-out-" + std::to_string(n) + ".ics";
    testing::curl_put(peer, href, event_with_alarm(uid));
    std::string cal = sync(account);
    const std::string id = event_id(cal, uid);
    proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "PUT", .path_prefix = href, .times = 1});
    json title = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
    ASSERT_EQ(settled_status(client(), title), "pending") << title;
    json location = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"location", "Room 7"}}}});
    ASSERT_EQ(settled_status(client(), location), "pending") << location;
    json removal;
    if (c.with_delete) {
      removal = client().result("delete_calendar_event", {{"event_id", id}});
      ASSERT_EQ(settled_status(client(), removal), "pending") << removal;
    }
    proxy.clear();
    engine.sql("UPDATE op_queue SET next_retry=" + std::to_string(now_epoch() + 3600));
    other_client_writes(peer, href, c.theirs);
    if (c.synced) sync(account);

    auto drop = [&](const json& change) {
      EXPECT_EQ(client().result("queue_drop", {{"queue_id", change["queued_op"]}})["dropped"], change["queued_op"]);
    };
    if (c.dropped == Dropped::the_delete) {
      drop(removal);
      json here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
      EXPECT_EQ(here["title"], "Mine");
      EXPECT_EQ(here["location"], "Room 7");
      if (c.synced) EXPECT_EQ(here["description"], "Their agenda");
    } else {
      drop(title);
      if (c.dropped == Dropped::the_first_edit_then_the_delete) {
        EXPECT_TRUE(occurrences(cal, uid).empty()) << "the delete still waits";
        drop(removal);
      }
      json here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
      EXPECT_EQ(here["title"], c.synced ? "Theirs" : "As it was");
      EXPECT_EQ(here["location"], "Room 7");
    }
    // What waits is written, onto the other client's copy.
    for (const json* left : {&title, &location}) {
      if (c.dropped != Dropped::the_delete && left == &title) continue;
      EXPECT_EQ(retry_settled(engine.client(), (*left)["queued_op"])["status"], "done") << (*left)["queued_op"];
    }
    testing::CurlReply there = testing::curl(peer, "GET", href);
    ASSERT_EQ(there.status, 200);
    expect_lines(there.body, c.lines);
    expect_no_lines(there.body, c.not_there);
    sync(account);
    json here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
    EXPECT_EQ(here["etag"], there.etag);
    EXPECT_EQ(here["location"], "Room 7");
    EXPECT_TRUE(listed_item(title["queued_op"]).is_null());
    EXPECT_TRUE(listed_item(location["queued_op"]).is_null());
  }
}

// An event the engine made that another client deletes before the next
// sync goes at that sync, also where the server's collection sync leaves
// out a member made and deleted since the token it was asked from (as
// Xandikos does): what the engine wrote is read again unless a listing
// names it. One still there stays, and nothing is left to read again.
TEST_P(CalendarWrites, AnEventMadeHereThatAnotherClientDeletedGoesAtTheNextSync) {
  std::string account = add_account(peer.url + "/", peer.password);
  std::string cal = sync(account);
  std::map<std::string, std::string> hrefs;
  for (const char* stem : {"kept", "deleted-there"}) {
    json made = client().result("create_calendar_event",
                                {{"calendar_id", cal},
                                 {"event", {{"uid", std::string(stem) + "-" + path}, {"title", stem},
                                            {"start", "2026-03-12T09:00:00Z"}}}});
    ASSERT_EQ(settled_status(client(), made), "done") << made;
    hrefs[stem] = made["href"];
  }
  ASSERT_EQ(testing::curl(peer, "DELETE", hrefs["deleted-there"]).status / 100, 2);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n == 0 ? "the next sync" : "the one after");
    sync(account);
    EXPECT_TRUE(occurrences(cal, "deleted-there-" + path).empty()) << "the deleted event is still listed";
    EXPECT_EQ(occurrences(cal, "kept-" + path).size(), 1u);
    EXPECT_TRUE(engine.column("SELECT href FROM dav_rereads").empty());
  }
}

// A change the server's copy won, kept in the queue for the user, ends
// with the user's delete of the event: the delete settles it (queue_changed
// "dropped", superseded_by the delete), and the delete is written.
TEST_P(CalendarWrites, AConflictKeptForTheUserEndsWithTheUsersDeleteOfTheEvent) {
  std::string account = add_account(peer.url + "/", peer.password);
  const std::string uid = "conflict-deleted-" + path;
  const std::string href = path + "conflict-deleted.ics";
  testing::curl_put(peer, href, event_with_alarm(uid));
  std::string cal = sync(account);
  other_client_writes(peer, href, [](std::string t) { return replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"); });
  json kept = client().result("update_calendar_event", {{"event_id", event_id(cal, uid)}, {"event", {{"title", "Mine"}}}});
  ASSERT_EQ(settled_status(client(), kept), "conflict") << kept;
  forget_events(client());
  json removed = client().result("delete_calendar_event", {{"event_id", event_id(cal, uid)}});
  EXPECT_EQ(settled_status(client(), removed), "done") << removed;
  EXPECT_TRUE(listed_item(kept["queued_op"]).is_null()) << "the conflict outlived the delete";
  std::vector<json> told = events_named(client(), "queue_changed");
  EXPECT_NE(std::find(told.begin(), told.end(),
                      json{{"queue_id", kept["queued_op"]}, {"status", "dropped"}, {"superseded_by", removed["queued_op"]}}),
            told.end());
  EXPECT_EQ(testing::curl(peer, "GET", href).status, 404);
  sync(account);
  EXPECT_TRUE(occurrences(cal, uid).empty());
}

// A change given up (403) and a later change of the same event that meets
// another client's change of a field: the conflict keeps the user's
// version with both changes in it, and the given-up change ends with it
// (queue_changed "dropped", superseded_by the conflict). Left in the
// queue, its retry answered done with its value nowhere on the server, and
// its drop left the conflict to write what was dropped. Taken back, the
// conflict writes both. Let go, it takes back its own change alone: the
// given-up change comes back as it was (brought_back, queue_changed
// "failed"), the event here showing it on the server's copy, and its retry
// writes it there (or keeps it as a conflict where the other client
// changed its field too). Once let go with the conflict, the given-up
// value was on neither side.
TEST_P(CalendarWrites, AGivenUpChangeEndsInTheConflictOfALaterOne) {
  peers::DavFaultProxy proxy(port_of(peer.url), 81);
  std::string account = add_account(proxy.url() + "/", peer.password);
  const struct {
    const char* stem;
    bool taken_back;     // the conflict taken back, else let go
    const char* theirs;  // the field the other client changes: LOCATION or SUMMARY
    json later;          // the later change, the one the server's copy wins
    const char* given_up_ends;                 // the given-up change's retry once let go
    std::vector<std::string> here, there;      // the event here, then the server, at the end
    bool edit_after = false;                   // an edit waits, made after the conflict, when it is let go
  } cases[] = {
      {"ended-in-conflict-back", true, "LOCATION", {{"location", "Mine"}}, "", {"SUMMARY:Mine", "LOCATION:Mine"},
       {"SUMMARY:Mine", "LOCATION:Mine"}},
      {"ended-in-conflict-dropped", false, "LOCATION", {{"location", "Mine"}}, "done",
       {"SUMMARY:Mine", "LOCATION:Theirs"}, {"SUMMARY:Mine", "LOCATION:Theirs"}},
      {"ended-in-conflict-same-field", false, "SUMMARY", {{"title", "Mine again"}}, "conflict",
       {"SUMMARY:Mine", "LOCATION:Room 1"}, {"SUMMARY:Theirs", "LOCATION:Room 1"}},
      // Back in its place before the edit, the given-up change is written
      // with it.
      {"ended-in-conflict-edit-after", false, "LOCATION", {{"location", "Mine"}}, "done",
       {"SUMMARY:Mine", "LOCATION:Theirs", "DESCRIPTION:Later"},
       {"SUMMARY:Mine", "LOCATION:Theirs", "DESCRIPTION:Later"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string uid = std::string(c.stem) + "-" + path;
    const std::string href = path + c.stem + ".ics";
    testing::curl_put(peer, href, event_with_alarm(uid));
    std::string cal = sync(account);
    const std::string id = event_id(cal, uid);
    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
    json title = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
    const std::string given_up = title["queued_op"];
    ASSERT_EQ(settled_status(client(), title), "failed") << title;
    const std::string field = c.theirs;
    const std::string their_tag = other_client_writes(peer, href, [&](std::string t) {
      return field == "LOCATION" ? replaced(t, "LOCATION:Room 1", "LOCATION:Theirs")
                                 : replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs");
    });
    forget_events(client());
    json later = client().result("update_calendar_event", {{"event_id", id}, {"event", c.later}});
    const std::string conflict = later["queued_op"];
    ASSERT_EQ(settled_status(client(), later), "conflict") << later;
    EXPECT_TRUE(listed_item(given_up).is_null()) << "the given-up change outlived the conflict";
    std::vector<json> told = events_named(client(), "queue_changed");
    EXPECT_NE(std::find(told.begin(), told.end(),
                        json{{"queue_id", given_up}, {"status", "dropped"}, {"superseded_by", conflict}}),
              told.end());
    json here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
    EXPECT_EQ(here["title"], field == "SUMMARY" ? "Theirs" : "As it was");
    EXPECT_EQ(here["location"], field == "LOCATION" ? "Theirs" : "Room 1");
    EXPECT_EQ(here["etag"], their_tag);

    if (c.taken_back) {
      expect_lines(listed_item(conflict)["payload"].value("user_ics", ""), {"SUMMARY:Mine", "LOCATION:Mine"});
      EXPECT_EQ(retry_settled(engine.client(), conflict)["status"], "done");
    } else if (c.edit_after) {
      proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "PUT", .path_prefix = href, .times = 1});
      json edit = client().result("update_calendar_event",
                                  {{"event_id", event_id(cal, uid)}, {"event", {{"description", "Later"}}}});
      ASSERT_EQ(settled_status(client(), edit), "pending") << edit;
      json dropped = client().result("queue_drop", {{"queue_id", conflict}});
      EXPECT_EQ(dropped["brought_back"], json::array({given_up}));
      here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
      EXPECT_EQ(here["title"], "Mine");
      EXPECT_EQ(here["description"], "Later");
      forget_events(client());
      EXPECT_EQ(retry_settled(engine.client(), edit["queued_op"])["status"], "done");
      EXPECT_TRUE(listed_item(given_up).is_null()) << "the edit did not carry the given-up change";
      std::vector<json> settled = events_named(client(), "queue_changed");
      EXPECT_NE(std::find(settled.begin(), settled.end(), json{{"queue_id", given_up}, {"status", "done"}}),
                settled.end());
    } else {
      forget_events(client());
      json dropped = client().result("queue_drop", {{"queue_id", conflict}});
      EXPECT_EQ(dropped["dropped"], conflict);
      EXPECT_EQ(dropped["brought_back"], json::array({given_up}));
      told = events_named(client(), "queue_changed");
      EXPECT_NE(std::find(told.begin(), told.end(), json{{"queue_id", given_up}, {"status", "failed"}}), told.end());
      EXPECT_EQ(listed_item(given_up)["status"], "failed");
      EXPECT_EQ(testing::curl(peer, "GET", href).etag, their_tag) << "the drop wrote something";
      here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
      EXPECT_EQ(here["title"], "Mine") << "the given-up change is not shown";
      EXPECT_EQ(here["location"], field == "LOCATION" ? "Theirs" : "Room 1");
      // A sync keeps showing it on the server's copy.
      sync(account);
      here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
      EXPECT_EQ(here["title"], "Mine");
      EXPECT_EQ(retry_settled(engine.client(), given_up)["status"], c.given_up_ends);
    }
    testing::CurlReply there = testing::curl(peer, "GET", href);
    expect_lines(there.body, c.there);
    if (std::string(c.given_up_ends) == "conflict") {
      json kept = listed_item(given_up);
      EXPECT_EQ(kept["payload"]["contested"], json::array({"title of " + uid}));
      expect_lines(kept["payload"].value("user_ics", ""), {"SUMMARY:Mine"});
      client().result("queue_drop", {{"queue_id", given_up}});
    } else {
      sync(account);
      here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
      expect_lines(here.value("ics", ""), c.here);
      EXPECT_EQ(here["etag"], there.etag);
    }
  }
}

// A conflict that ended a given-up change shows the server's copy as each
// sync reads it, and a copy another client writes since is never kept out
// by it. The later change that met the other client's copy is an edit of
// a field both changed, or the user's delete.
TEST_P(CalendarWrites, AConflictThatEndedAGivenUpChangeShowsEachSyncsCopy) {
  peers::DavFaultProxy proxy(port_of(peer.url), 89);
  std::string account = add_account(proxy.url() + "/", peer.password);
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "a delete" : "an edit");
    const std::string stem = deleted ? "shown-after-delete" : "shown-after-edit";
    const std::string uid = stem + "-" + path;
    const std::string href = path + stem + ".ics";
    testing::curl_put(peer, href, event_with_alarm(uid));
    std::string cal = sync(account);
    const std::string id = event_id(cal, uid);
    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
    json title = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
    ASSERT_EQ(settled_status(client(), title), "failed") << title;
    other_client_writes(peer, href, [](std::string t) { return replaced(t, "LOCATION:Room 1", "LOCATION:Theirs"); });
    json later = deleted ? client().result("delete_calendar_event", {{"event_id", id}})
                         : client().result("update_calendar_event", {{"event_id", id}, {"event", {{"location", "Mine"}}}});
    ASSERT_EQ(settled_status(client(), later), "conflict") << later;

    const std::string their_tag =
        other_client_writes(peer, href, [](std::string t) { return with_lines(t, "DESCRIPTION:Theirs\r\n"); });
    cal = sync(account);
    json here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
    EXPECT_EQ(here["description"], "Theirs");
    EXPECT_EQ(here["location"], "Theirs");
    EXPECT_EQ(here["title"], "As it was");
    EXPECT_EQ(here["etag"], their_tag);
    EXPECT_EQ(listed_item(later["queued_op"])["status"], "conflict");
  }
}

// A change given up (403), then the user's delete of the event: the
// delete is written, and the given-up change ends with it (queue_changed
// "dropped", superseded_by the delete), never "done": nothing of it
// reached the server. Left failed, its retry answered done with nothing
// written.
TEST_P(CalendarWrites, AGivenUpChangeEndsWithTheUsersDelete) {
  peers::DavFaultProxy proxy(port_of(peer.url), 85);
  std::string account = add_account(proxy.url() + "/", peer.password);
  const std::string uid = "ended-by-delete-" + path;
  const std::string href = path + "ended-by-delete.ics";
  testing::curl_put(peer, href, event_with_alarm(uid));
  std::string cal = sync(account);
  const std::string id = event_id(cal, uid);
  proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
  json title = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
  ASSERT_EQ(settled_status(client(), title), "failed") << title;
  forget_events(client());
  json removal = client().result("delete_calendar_event", {{"event_id", id}});
  ASSERT_EQ(settled_status(client(), removal), "done") << removal;
  EXPECT_TRUE(listed_item(title["queued_op"]).is_null()) << "the given-up change outlived the delete";
  std::vector<json> told = events_named(client(), "queue_changed");
  EXPECT_NE(std::find(told.begin(), told.end(),
                      json{{"queue_id", title["queued_op"]}, {"status", "dropped"}, {"superseded_by", removal["queued_op"]}}),
            told.end());
  EXPECT_EQ(testing::curl(peer, "GET", href).status, 404);
}

// A delete let go takes back the delete alone: the changes it took over
// before the server had it (an edit the queue pass found with its event
// deleted here, a conflict kept for the user) come back as they were, the
// event with them on it, and what still waits is written onto what the
// other client did meanwhile as any edit: merged, or a conflict holding
// the user's value where both changed the field. So does a delete the
// server refused for the other client's change, kept as a conflict. Ended
// for good with the delete, the edit was neither written nor kept
// anywhere.
TEST_P(CalendarWrites, ADeleteLetGoBringsBackTheChangesItTookOver) {
  peers::DavFaultProxy proxy(port_of(peer.url), 93);
  std::string account = add_account(proxy.url() + "/", peer.password);
  const struct {
    const char* name;
    bool kept_conflict;  // the edit a conflict before the delete, else waiting
    bool refused;        // the delete refused for the other client's change before the drop
    std::function<std::string(std::string)> theirs;
    const char* settled;             // the edit's status once written again
    std::vector<std::string> lines;  // on the server at the end
  } cases[] = {
      {"a waiting edit, another field changed there", false, false,
       [](std::string t) { return with_lines(t, "DESCRIPTION:Their agenda\r\n"); }, "done",
       {"SUMMARY:Mine", "DESCRIPTION:Their agenda"}},
      {"a waiting edit, its field changed there", false, false,
       [](std::string t) { return replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"); }, "conflict",
       {"SUMMARY:Theirs"}},
      {"a conflict kept for the user", true, false,
       [](std::string t) { return replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"); }, "conflict",
       {"SUMMARY:Theirs"}},
      {"a waiting edit, the delete refused", false, true,
       [](std::string t) { return with_lines(t, "DESCRIPTION:Their agenda\r\n"); }, "done",
       {"SUMMARY:Mine", "DESCRIPTION:Their agenda"}},
      {"a conflict kept for the user, the delete refused", true, true,
       [](std::string t) { return replaced(t, "SUMMARY:As it was", "SUMMARY:Theirs"); }, "conflict",
       {"SUMMARY:Theirs", "DESCRIPTION:Their agenda"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "brought-back-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "brought-back-" + std::to_string(n) + ".ics";
    testing::curl_put(peer, href, event_with_alarm(uid));
    std::string cal = sync(account);
    const std::string id = event_id(cal, uid);
    if (c.kept_conflict) {
      other_client_writes(peer, href, c.theirs);
    } else {
      proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "PUT", .path_prefix = href, .times = 1});
    }
    json title = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
    const std::string edit = title["queued_op"];
    ASSERT_EQ(settled_status(client(), title), c.kept_conflict ? "conflict" : "pending") << title;
    proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "DELETE", .path_prefix = href, .times = 100});
    forget_events(client());
    json removal = client().result("delete_calendar_event", {{"event_id", id}});
    // The waiting edit is due: the queue pass finds its event deleted here.
    if (!c.kept_conflict) engine.sql("UPDATE op_queue SET next_retry=0 WHERE id='" + edit + "'");
    removal.erase("queue_status");
    ASSERT_EQ(settled_status(client(), removal), "pending") << removal;
    std::vector<json> told = events_named(client(), "queue_changed");
    ASSERT_NE(std::find(told.begin(), told.end(),
                        json{{"queue_id", edit}, {"status", "dropped"}, {"superseded_by", removal["queued_op"]}}),
              told.end());
    if (!c.kept_conflict) other_client_writes(peer, href, c.theirs);
    if (c.refused) {
      if (c.kept_conflict)
        other_client_writes(peer, href, [](std::string t) { return with_lines(t, "DESCRIPTION:Their agenda\r\n"); });
      proxy.clear();
      json refused = retry_settled(engine.client(), removal["queued_op"]);
      ASSERT_EQ(refused["status"], "conflict") << refused;
      EXPECT_EQ(refused["payload"]["contested"], json::array({"removal of " + uid})) << refused;
      json back = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
      EXPECT_EQ(back["description"], "Their agenda");
    }

    forget_events(client());
    json dropped = client().result("queue_drop", {{"queue_id", removal["queued_op"]}});
    EXPECT_EQ(dropped["dropped"], removal["queued_op"]);
    EXPECT_EQ(dropped["brought_back"], json::array({edit}));
    told = events_named(client(), "queue_changed");
    EXPECT_NE(std::find(told.begin(), told.end(),
                        json{{"queue_id", edit}, {"status", c.kept_conflict ? "conflict" : "pending"}}),
              told.end());
    json here = client().result("get_calendar_event", {{"event_id", event_id(cal, uid)}});
    EXPECT_EQ(here["title"], c.kept_conflict ? "Theirs" : "Mine");
    proxy.clear();
    if (!c.kept_conflict) {
      std::optional<json> settled = client().wait_event("queue_changed", 60000, [&](const json& d) {
        return d.value("queue_id", "") == edit && d.value("status", "") != "pending";
      });
      ASSERT_TRUE(settled) << "the edit brought back was not written";
      EXPECT_EQ((*settled)["data"]["status"], c.settled);
    }
    json kept = listed_item(edit);
    if (std::string(c.settled) == "conflict") {
      ASSERT_TRUE(kept.is_object()) << "the edit is gone";
      EXPECT_EQ(kept["status"], "conflict");
      EXPECT_EQ(kept["payload"]["contested"], json::array({"title of " + uid}));
      expect_lines(kept["payload"].value("user_ics", ""), {"SUMMARY:Mine"});
    } else {
      EXPECT_TRUE(kept.is_null()) << kept;
    }
    expect_lines(server_text(href), c.lines);
    if (kept.is_object()) client().result("queue_drop", {{"queue_id", edit}});
  }
}

// A resource noted to be read again at the next sync of its calendar (the
// engine wrote it) goes with the calendar when the server no longer has
// it.
TEST_P(CalendarWrites, ResourcesToReadAgainGoWithTheirCalendar) {
  std::string account = add_account(peer.url + "/", peer.password);
  const std::string doomed = testing::make_calendar(peer, "doomed");
  std::string doomed_id = synced_calendar(engine, account, doomed);
  json made = client().result("create_calendar_event",
                              {{"calendar_id", doomed_id}, {"event", {{"title", "Soon gone"}}}});
  ASSERT_EQ(settled_status(client(), made), "done") << made;
  EXPECT_EQ(engine.column("SELECT collection_id FROM dav_rereads"), std::vector<std::string>{doomed_id});
  ASSERT_EQ(testing::curl(peer, "DELETE", doomed).status / 100, 2);
  sync(account);
  EXPECT_TRUE(engine.column("SELECT id FROM calendars WHERE id='" + doomed_id + "'").empty());
  EXPECT_TRUE(engine.column("SELECT href FROM dav_rereads").empty());
}

// A server whose tags the engine cannot send in If-Match: none at all, or
// weak ones only, which If-Match never matches. An edit is written onto
// the server's copy when that copy is the version the edit was made on
// (told by its weak tag, or by what the engine read of it), so that edits
// go through and lines another client added stay; a copy another client
// changed meanwhile is merged with, and one whose same field it changed is
// a conflict that the server's copy wins, never overwritten.
TEST_P(CalendarWrites, EditsWithoutAStrongTagAreWrittenOnlyOnTheVersionTheyWereMadeOn) {
  for (peers::DavFaultProxy::Fault tags : {peers::DavFaultProxy::Fault::no_etags, peers::DavFaultProxy::Fault::weak_etags}) {
    const bool weak = tags == peers::DavFaultProxy::Fault::weak_etags;
    SCOPED_TRACE(weak ? "weak tags" : "no tags");
    peers::DavFaultProxy proxy(port_of(peer.url), 66);
    proxy.add({.fault = tags});
    std::string account = add_account(proxy.url() + "/", peer.password);
    const std::string stem = weak ? "weak" : "untagged";
    const std::string uid = stem + "-" + path;
    const std::string href = path + stem + ".ics";
    testing::curl_put(peer, href, rich_text(uid, "As it was"));
    std::string cal = sync(account);
    std::string id = event_id(cal, uid);
    std::string stored_tag = client().result("get_calendar_event", {{"event_id", id}})["etag"];
    EXPECT_EQ(stored_tag.rfind("W/", 0) == 0, weak) << stored_tag;

    json first = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Mine"}}}});
    EXPECT_EQ(settled_status(client(), first), "done") << first;
    // Lines another client adds are kept by the next edit.
    other_client_writes(peer, href, [](std::string t) { return with_lines(t, "X-OTHER-CLIENT:kept\r\n"); });
    sync(account);
    json second = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"location", "Room 4"}}}});
    EXPECT_EQ(settled_status(client(), second), "done") << second;
    expect_lines(server_text(href), {"SUMMARY:Mine", "LOCATION:Room 4", "X-OTHER-CLIENT:kept", "X-CLIENT-COLOR:teal"});

    // Another client's edit since the last sync is merged with, never
    // overwritten: its title stays beside the user's place.
    other_client_writes(peer, href, [](std::string t) { return t.replace(t.find("SUMMARY:Mine"), 12, "SUMMARY:Theirs"); });
    forget_events(client());
    json third = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"location", "Room 5"}}}});
    EXPECT_EQ(settled_status(client(), third), "done") << third;
    expect_lines(server_text(href), {"SUMMARY:Theirs", "LOCATION:Room 5", "X-OTHER-CLIENT:kept"});
    EXPECT_EQ(client().result("get_calendar_event", {{"event_id", id}})["title"], "Theirs");

    // One that changed the same field is a conflict the server's copy wins.
    other_client_writes(peer, href, [](std::string t) { return t.replace(t.find("LOCATION:Room 5"), 15, "LOCATION:Room 8"); });
    forget_events(client());
    json fourth = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"location", "Room 6"}}}});
    EXPECT_EQ(settled_status(client(), fourth), "conflict") << fourth;
    ASSERT_TRUE(client().wait_event("calendar_write_conflict", 5000));
    std::string final_text = server_text(href);
    expect_lines(final_text, {"SUMMARY:Theirs", "LOCATION:Room 8", "X-OTHER-CLIENT:kept"});
    EXPECT_FALSE(has(final_text, "Room 6")) << final_text;
    EXPECT_EQ(client().result("get_calendar_event", {{"event_id", id}})["location"], "Room 8");
    client().result("remove_account", {{"account_id", account}});
  }
}

// An event made, edited and deleted while the server holds the answers
// back, the engine killed meanwhile: after the restart the queue ends with
// nothing failed for the changes that had nothing left to write, and the
// server keeps no copy.
TEST_P(CalendarWrites, ACreateEditAndDeleteBehindHeldAnswersLeaveNothingBehind) {
  peers::DavFaultProxy proxy(port_of(peer.url), 67);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string account = lossy.add_dav_account(peer.user, peer.password, proxy.url() + "/");
  std::string cal = synced_calendar(lossy, account, path);
  const std::string uid = "fleeting-" + std::to_string(::getpid()) + "-" + std::to_string(GetParam());
  const std::string href = path + uid + ".ics";
  testing::LostAnswer create(lossy, proxy, href, "create_calendar_event",
                             {{"calendar_id", cal}, {"event", {{"uid", uid}, {"title", "Fleeting"}}}});
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    std::vector<std::string> ids = lossy.column("SELECT id FROM cal_events WHERE icsuid='" + uid + "'");
    if (!ids.empty()) id = ids[0];
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(id.empty());
  json edited = lossy.client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", "Edited"}}}});
  EXPECT_EQ(settled_status(lossy.client(), edited), "pending") << edited;
  lossy.client().result("delete_calendar_event", {{"event_id", id}});
  ASSERT_TRUE(create.killed());
  EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty()) << "nothing is left failed";
  EXPECT_EQ(testing::curl(peer, "GET", href).status, 404);
  EXPECT_TRUE(lossy.column("SELECT id FROM cal_events WHERE icsuid='" + uid + "'").empty());
}

// A copy read cut short on its way (its end lost, with nothing at the HTTP
// level telling it) is never written onto: the edit would leave out what
// was cut (a time zone's end, another client's lines) or take a copy that
// lacks it for another version. The read is a failure the item is tried
// again for, and the retry writes onto the whole copy.
TEST_P(CalendarWrites, AnEditIsNeverWrittenOntoACopyReadCutShort) {
  peers::DavFaultProxy proxy(port_of(peer.url), 68);
  std::string account = add_account(proxy.url() + "/", peer.password);
  const std::string uid = "cut-read-" + path;
  const std::string href = path + "cut-read.ics";
  testing::curl_put(peer, href, rich_text(uid, "As it was"));
  other_client_writes(peer, href, [](std::string t) { return with_lines(t, "X-OTHER-CLIENT:kept\r\n"); });
  std::string cal = sync(account);
  std::string id = event_id(cal, uid);
  for (double fraction : {0.2, 0.4, 0.8}) {
    SCOPED_TRACE(fraction);
    const std::string title = "Kept whole at " + std::to_string(fraction);
    proxy.add({.fault = peers::DavFaultProxy::Fault::cut, .method = "GET", .path_prefix = href,
               .fraction = fraction, .times = 1});
    json edit = client().result("update_calendar_event", {{"event_id", id}, {"event", {{"title", title}}}});
    EXPECT_EQ(settled_status(client(), edit), "pending") << edit;
    json retried = retry_settled(engine.client(), edit["queued_op"]);
    EXPECT_EQ(retried["status"], "done") << retried;
    std::string there = server_text(href);
    expect_lines(there, {"SUMMARY:" + title, "X-OTHER-CLIENT:kept", "X-CLIENT-COLOR:teal", "CLASS:PRIVATE",
                         "BEGIN:VTIMEZONE", "END:VTIMEZONE"});
    EXPECT_EQ(ics_parse_events(there, href, "").size(), 1u) << there;
  }
}

// Times that are none, or not of this calendar, are refused before
// anything is stored or queued, naming the key; the engine goes on
// answering.
TEST(CalendarEventTimes, BadTimesAndFieldsAreRefusedNamingTheKey) {
  const int64_t start = 1811840400;  // 2027-06-01T09:00:00Z
  AccountDaemon engine([&](Store& store) {
    std::string err;
    Account a;
    a.id = "acc-times";
    a.email = "me@example.org";
    store.add_account(a, err);
    CalendarInfo c;
    c.id = "cal-times";
    c.account_id = a.id;
    c.path = "/calendars/me/times/";
    store.upsert_calendar(c);
    CalEvent e;
    e.id = "evt-times";
    e.calendar_id = c.id;
    e.account_id = a.id;
    e.icsuid = "times-1";
    e.href = c.path + "times-1.ics";
    e.start_epoch = start;
    e.end_epoch = start + 3600;
    e.rrule = "FREQ=DAILY;COUNT=3";
    store.upsert_cal_event(e);
  });
  ASSERT_TRUE(engine.started());
  EngineClient& client = engine.client();
  const json create{{"calendar_id", "cal-times"}};
  const json series{{"event_id", "evt-times"}};
  const json instance{{"event_id", "evt-times"}, {"scope", "instance"}};
  auto with = [](json args, const json& more) {
    args.update(more);
    return args;
  };
  const struct {
    const char* cmd;
    json args;
    const char* message;
  } cases[] = {
      {"create_calendar_event", with(create, {{"event", {{"start", "next tuesday"}}}}),
       "start is not an ISO 8601 date or date-time"},
      {"create_calendar_event", with(create, {{"event", {{"start", "2027-02-30T09:00:00Z"}}}}),
       "start is not an ISO 8601 date or date-time"},
      {"create_calendar_event", with(create, {{"event", {{"start", "2027-06-01T09:00:00Z"}, {"end", "soon after"}}}}),
       "end is not an ISO 8601 date or date-time"},
      {"create_calendar_event", with(create, {{"event", {{"start_epoch", int64_t{start} * 1000}}}}),
       "start_epoch is outside the years 1 to 9999"},
      {"create_calendar_event", with(create, {{"event", {{"start_epoch", start}, {"end_epoch", -99999999999}}}}),
       "end_epoch is outside the years 1 to 9999"},
      {"create_calendar_event",
       with(create, {{"event", {{"start", "2027-06-01T10:00:00Z"}, {"end", "2027-06-01T09:00:00Z"}}}}),
       "end is before the start"},
      {"create_calendar_event", with(create, {{"event", {{"start_epoch", start}, {"end_epoch", start - 1}}}}),
       "end_epoch is before the start"},
      {"create_calendar_event", with(create, {{"event", {{"tzid", "Mars/Olympus_Mons"}}}}),
       "tzid is not a known time zone: Mars/Olympus_Mons"},
      // An end no calendar can hold, the one a late start implies included,
      // and a rule the engine cannot read would stay here for ever: no
      // server takes them.
      {"create_calendar_event", with(create, {{"event", {{"start", "9999-12-31T23:30:00Z"}}}}),
       "end is outside the years 1 to 9999"},
      {"create_calendar_event", with(create, {{"event", {{"start", "9999-12-31"}, {"all_day", true}}}}),
       "end is outside the years 1 to 9999"},
      {"create_calendar_event", with(create, {{"event", {{"rrule", "garbage;;;"}}}}),
       "rrule is not a recurrence rule: garbage;;;"},
      {"create_calendar_event", with(create, {{"event", {{"rrule", "FREQ=SOMETIMES"}}}}),
       "rrule is not a recurrence rule: FREQ=SOMETIMES"},
      {"update_calendar_event", with(series, {{"event", {{"rrule", "FREQ=DAILY;EVERY=2"}}}}),
       "rrule is not a recurrence rule: FREQ=DAILY;EVERY=2"},
      {"create_calendar_event", with(create, {{"event", {{"rrule", "FREQ=DAILY;UNTIL=garbage"}}}}),
       "rrule is not a recurrence rule: FREQ=DAILY;UNTIL=garbage"},
      {"update_calendar_event", with(series, {{"event", {{"rrule", "FREQ=WEEKLY;BYDAY=MO;"}}}}),
       "rrule is not a recurrence rule: FREQ=WEEKLY;BYDAY=MO;"},
      {"update_calendar_event", with(series, {{"event", {{"start", "tomorrow at nine"}}}}),
       "start is not an ISO 8601 date or date-time"},
      {"update_calendar_event", with(series, {{"event", {{"end", "2027-05-31T09:00:00Z"}}}}), "end is before the start"},
      {"update_calendar_event", with(series, {{"event", {{"start", "2027-06-01T11:00:00Z"}}}}), "start is after the end"},
      {"update_calendar_event", with(instance, {{"instance_start_epoch", int64_t{start} * 1000}}),
       "instance_start_epoch is outside the years 1 to 9999"},
      {"update_calendar_event", with(instance, {{"event", {{"end_epoch", start - 60}}}}), "end_epoch is before the start"},
      {"update_calendar_event", with(instance, {{"instance_id", "the second one"}}),
       "instance_id is not an iCalendar date or date-time"},
      {"delete_calendar_event", with(instance, {{"instance_id", "2027-06-02T25:00:00Z"}}),
       "instance_id is not an iCalendar date or date-time"},
      // Fields of the wrong type are refused, not kept as they were.
      {"create_calendar_event", with(create, {{"event", {{"title", 7}}}}), "title must be a string"},
      {"create_calendar_event", with(create, {{"event", {{"all_day", "yes"}}}}),
       "all_day must be a boolean"},
      {"create_calendar_event", with(create, {{"event", {{"start_epoch", "1811840400"}}}}),
       "start_epoch must be a number"},
      {"create_calendar_event", with(create, {{"event", "lunch"}}), "event must be an object"},
      {"create_calendar_event", with(create, {{"event", {{"attendees", {"a@example.org"}}}}}),
       "attendees must be an array of objects"},
      {"update_calendar_event", with(series, {{"event", {{"organizer", {{"email", 5}}}}}}),
       "email must be a string"},
      {"update_calendar_event", with(instance, {{"instance_start_epoch", "tomorrow"}}),
       "instance_start_epoch must be a number"},
      {"delete_calendar_event", json::object(), "event_id required"},
  };
  for (const auto& c : cases) {
    json reply = client.call(c.cmd, c.args);
    EXPECT_EQ(reply["error"], refusal("protocol", c.message, false, "")) << c.cmd << " " << c.args;
    EXPECT_EQ(client.call("status").value("ok", false), true) << c.args;
  }
  EXPECT_TRUE(engine.column("SELECT id FROM op_queue").empty());
  EXPECT_EQ(engine.column("SELECT start_epoch || ' ' || end_epoch FROM cal_events"),
            std::vector<std::string>{std::to_string(start) + " " + std::to_string(start + 3600)});
}

INSTANTIATE_TEST_SUITE_P(Peers, CalendarWrites, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Radicale") : std::string("Xandikos");
                         });

}  // namespace
}  // namespace orvane
