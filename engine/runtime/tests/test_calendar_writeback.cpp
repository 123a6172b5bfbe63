// The calendar write-back of one queue item at a time, against Radicale
// (and a port nobody listens on, and scripted servers for races and
// refusals): the retry schedule, refusals, a chain of quick edits, writes
// of one event in order, the conflict that the server's copy wins, a new
// event whose name is taken, an event deleted on the server under an edit,
// and items that no attempt can carry out.

#include <gmock/gmock.h>

#include "commands/tests/dav_peers.h"
#include "dav/ical_writer.h"
#include "dav/tests/canned_http.h"
#include "runtime/tests/op_test_engine.h"
#include "store/base/clock.h"
#include "store/base/ids.h"

namespace orvane {
namespace {

using testing::http_reply;

class CalendarWriteback : public OpTestEngine {
 protected:
  // An account whose DAV server answers at base_url, with one calendar,
  // "/cal/", holding e (its calendar and account filled in).
  Account account_with_event(const std::string& id, const std::string& base_url, CalEvent& e) {
    Account a;
    add_dav_account(a, id, base_url);
    CalendarInfo cal;
    cal.account_id = a.id;
    cal.path = "/cal/";
    EXPECT_TRUE(engine->store.upsert_calendar(cal));
    EXPECT_TRUE(engine->store.get_calendar_by_path(a.id, cal.path, cal));
    e.calendar_id = cal.id;
    e.account_id = a.id;
    EXPECT_TRUE(engine->store.upsert_cal_event(e));
    return a;
  }
};

std::string event_text(const std::string& uid, const std::string& summary) {
  return testing::vevent_text(uid, summary, "20260310T150000Z");
}

class RadicaleWriteback : public CalendarWriteback {
 protected:
  void SetUp() override {
    CalendarWriteback::SetUp();
    peer = testing::dav_peers()[0];
    ASSERT_NO_FATAL_FAILURE(add_dav_account(account, "acc-w", peer.url + "/", peer.user, peer.password));
    path = testing::make_calendar(peer, "writeback");
  }

  // Syncs the account and returns the stored calendar at path.
  CalendarInfo sync() {
    ErrorInfo error;
    engine->do_calendar_sync(account, json::object(), error, {});
    EXPECT_EQ(error.message, "");
    CalendarInfo cal;
    EXPECT_TRUE(engine->store.get_calendar_by_path(account.id, path, cal));
    return cal;
  }

  CalEvent stored(const CalendarInfo& cal, const std::string& href) {
    std::vector<CalEvent> events = engine->store.list_cal_events_by_href(cal.id, href);
    EXPECT_EQ(events.size(), 1u) << href;
    return events.empty() ? CalEvent() : events.front();
  }

  // Stores a "cal_update" of the event's resource made on base, claimed as
  // a queue pass would have it.
  QueueItem queued_update(const CalEvent& e, const std::string& base) {
    QueueItem item;
    item.id = "op-" + std::to_string(++items);
    item.account_id = account.id;
    item.kind = "cal_update";
    item.payload_json = json{{"event_id", e.id},
                             {"calendar_id", e.calendar_id},
                             {"href", e.href},
                             {"icsuid", e.icsuid},
                             {"base_etag", base},
                             {"summary", {{"title", e.title}, {"scope", "series"}}}}
                            .dump();
    EXPECT_TRUE(engine->store.enqueue(item));
    return item;
  }

  std::vector<QueueItem> claim() { return engine->store.queue_claim_due(now_epoch(), 50); }

  testing::DavServer peer;
  Account account;
  std::string path;
  int items = 0;
};

TEST_F(RadicaleWriteback, QuickEditsChainOnEachOthersTags) {
  testing::curl_put(peer, path + "a.ics", event_text("chain-" + path, "First"));
  CalendarInfo cal = sync();
  CalEvent e = stored(cal, path + "a.ics");
  std::string base = e.etag;
  ASSERT_FALSE(base.empty());

  // Two edits made before the first reached the server share its base.
  e.title = "Second";
  ASSERT_TRUE(engine->store.upsert_cal_event(e));
  queued_update(e, base);
  e.title = "Third";
  ASSERT_TRUE(engine->store.upsert_cal_event(e));
  queued_update(e, base);
  std::vector<QueueItem> claimed = claim();
  ASSERT_EQ(claimed.size(), 2u);
  for (const QueueItem& item : claimed) engine->handle_cal_queue(item, account);

  EXPECT_TRUE(engine->store.queue_list("").empty());
  EXPECT_TRUE(events_named("calendar_write_conflict").empty());
  std::vector<json> done = events_named("queue_changed");
  ASSERT_EQ(done.size(), 2u);
  for (const json& d : done) EXPECT_EQ(d["status"], "done");
  testing::CurlReply server = testing::curl(peer, "GET", path + "a.ics");
  EXPECT_NE(server.body.find("SUMMARY:Third"), std::string::npos) << server.body;
  EXPECT_EQ(stored(cal, path + "a.ics").etag, server.etag);
}

TEST_F(RadicaleWriteback, ConflictGivesTheServersCopyAndKeepsLocalIds) {
  testing::curl_put(peer, path + "b.ics", event_text("conflict-" + path, "Original"));
  CalendarInfo cal = sync();
  CalEvent e = stored(cal, path + "b.ics");
  testing::curl_put(peer, path + "b.ics", event_text("conflict-" + path, "Changed on the server"));
  e.title = "Changed here";
  ASSERT_TRUE(engine->store.upsert_cal_event(e));
  queued_update(e, e.etag);
  events.clear();
  engine->handle_cal_queue(claim().at(0), account);

  CalEvent now = stored(cal, path + "b.ics");
  EXPECT_EQ(now.id, e.id);
  EXPECT_EQ(now.title, "Changed on the server");
  EXPECT_EQ(now.etag, testing::curl(peer, "GET", path + "b.ics").etag);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "calendar_write_conflict");
  json conflict = events[0]["data"];
  EXPECT_EQ(conflict["action"], "update");
  EXPECT_EQ(conflict["event_id"], e.id);
  EXPECT_EQ(conflict["server_summary"]["title"], "Changed on the server");
  EXPECT_EQ(conflict["server_summary"]["start"], "2026-03-10T15:00:00Z");
  EXPECT_EQ(conflict["overwritten_summary"], (json{{"title", "Changed here"}, {"scope", "series"}}));
  EXPECT_EQ(events[1]["data"]["source"], "conflict_refresh");
  EXPECT_EQ(events[2]["data"], (json{{"queue_id", "op-1"}, {"status", "conflict"}}));
  // The change stays for the user to take back or let go, with the
  // version it would have written.
  std::vector<QueueItem> kept = engine->store.queue_list("");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].status, "conflict");
  json payload = json::parse(kept[0].payload_json);
  EXPECT_NE(payload.value("user_ics", "").find("SUMMARY:Changed here"), std::string::npos) << payload;
  EXPECT_EQ(payload["base_etag"], now.etag);
}

// A new event the server refuses because another event holds its name is
// written once more under a made-up name beside it: it keeps its local id,
// and the other event stays as it was on the server.
TEST_F(RadicaleWriteback, ANewEventRefusedForATakenNameTakesAMadeUpOne) {
  CalendarInfo cal = sync();
  std::string href = path + "taken.ics";
  testing::curl_put(peer, href, event_text("other-" + path, "Someone else's"));
  CalEvent e;
  e.calendar_id = cal.id;
  e.account_id = account.id;
  e.icsuid = "mine-" + path;
  e.href = href;
  e.title = "Mine";
  e.start_epoch = 1773154800;
  e.end_epoch = e.start_epoch + 3600;
  e.ics = ics_build_vevent(e);
  ASSERT_TRUE(engine->store.upsert_cal_event(e));
  e = stored(cal, href);
  QueueItem item;
  item.id = "op-new";
  item.account_id = account.id;
  item.kind = "cal_create";
  item.payload_json = json{{"event_id", e.id}, {"calendar_id", cal.id}, {"href", href},
                           {"icsuid", e.icsuid}, {"summary", {{"title", "Mine"}}}}
                          .dump();
  ASSERT_TRUE(engine->store.enqueue(item));
  events.clear();
  engine->handle_cal_queue(claim().at(0), account);

  EXPECT_TRUE(events_named("calendar_write_conflict").empty());
  EXPECT_EQ(events_named("queue_changed").back(), (json{{"queue_id", "op-new"}, {"status", "done"}}));
  EXPECT_TRUE(engine->store.queue_list("").empty());
  CalEvent moved;
  ASSERT_TRUE(engine->store.get_cal_event(e.id, moved));
  EXPECT_NE(moved.href, href);
  EXPECT_EQ(moved.href.rfind(path, 0), 0u) << moved.href;
  EXPECT_EQ(moved.href.substr(moved.href.size() - 4), ".ics");
  EXPECT_FALSE(moved.etag.empty());
  EXPECT_NE(testing::curl(peer, "GET", moved.href).body.find("UID:mine-" + path), std::string::npos);
  testing::CurlReply other = testing::curl(peer, "GET", href);
  EXPECT_NE(other.body.find("SUMMARY:Someone else's"), std::string::npos) << other.body;
  EXPECT_TRUE(engine->store.list_cal_events_by_href(cal.id, href).empty());
}

// Refused again under the made-up name, the new event stays local and the
// refusal is reported as a conflict; the other event is not taken in its
// place.
TEST_F(CalendarWriteback, ANewEventRefusedTwiceStaysLocal) {
  const std::string theirs = testing::vevent_text("theirs", "Someone else's", "20260310T150000Z");
  const std::string refused_once[] = {http_reply(412), http_reply(200, "ETag: \"t\"\r\n", theirs)};
  std::vector<std::string> answers(std::begin(refused_once), std::end(refused_once));
  answers.insert(answers.end(), std::begin(refused_once), std::end(refused_once));
  testing::CannedHttp server(answers);
  CalEvent e;
  e.icsuid = "mine";
  e.href = "/cal/mine.ics";
  e.title = "Mine";
  e.start_epoch = 1773154800;
  e.end_epoch = e.start_epoch + 3600;
  Account a = account_with_event("acc-twice", server.url() + "/", e);
  e = engine->store.list_cal_events_by_href(e.calendar_id, e.href).at(0);
  QueueItem item;
  item.id = "op-twice";
  item.account_id = a.id;
  item.kind = "cal_create";
  item.payload_json = json{{"event_id", e.id}, {"calendar_id", e.calendar_id}, {"href", e.href}}.dump();
  ASSERT_TRUE(engine->store.enqueue(item));
  events.clear();
  engine->handle_cal_queue(item, a);

  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].rfind("PUT /cal/mine.ics ", 0), 0u) << requests[0];
  EXPECT_EQ(requests[2].rfind("PUT /cal/", 0), 0u) << requests[2];
  EXPECT_EQ(requests[2].rfind("PUT /cal/mine.ics ", 0), std::string::npos) << requests[2];
  EXPECT_NE(requests[2].find("If-None-Match: *\r\n"), std::string::npos) << requests[2];
  ASSERT_EQ(events_named("calendar_write_conflict").size(), 1u);
  EXPECT_EQ(events_named("queue_changed").back(), (json{{"queue_id", "op-twice"}, {"status", "conflict"}}));
  CalEvent kept;
  ASSERT_TRUE(engine->store.get_cal_event(e.id, kept));
  EXPECT_EQ(kept.title, "Mine");
  EXPECT_EQ(kept.icsuid, "mine");
}

// An item with nothing left to write (its event deleted here since, its
// delete queued after it) leaves the queue with that delete, never done:
// nothing of it reached the server. One whose resource lies on
// another server, where the account's credentials do not go and a write
// would change a copy that is not the account's, fails at once, saying
// why. Neither makes a request.
TEST_F(CalendarWriteback, NothingOrNowhereToWriteFailsSayingWhy) {
  testing::CannedHttp own({http_reply(500)});
  testing::CannedHttp elsewhere({http_reply(204)});
  struct Case {
    const char* name;
    std::string href;
    bool stored;
    std::string error;
  } cases[] = {
      {"gone", "/cal/gone.ics", false, ""},
      {"elsewhere", elsewhere.url() + "/cal/x.ics", true,
       "calendar write refused: " + elsewhere.url() + "/cal/x.ics is not on the account's server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CalEvent e;
    e.icsuid = c.name;
    e.href = c.href;
    e.etag = "\"old\"";
    e.title = "Edited here";
    Account a = account_with_event(std::string("acc-") + c.name, own.url() + "/", e);
    if (!c.stored) engine->store.delete_cal_events_by_href(e.calendar_id, e.href);
    QueueItem item;
    item.id = std::string("op-") + c.name;
    item.account_id = a.id;
    item.kind = "cal_update";
    item.payload_json = json{{"calendar_id", e.calendar_id}, {"href", e.href}, {"base_etag", e.etag}}.dump();
    ASSERT_TRUE(engine->store.enqueue(item));
    QueueItem del = item;
    del.id = item.id + "-delete";
    del.kind = "cal_delete";
    if (!c.stored) ASSERT_TRUE(engine->store.enqueue(del));
    events.clear();
    engine->handle_cal_queue(item, a);
    QueueItem after;
    bool queued = engine->store.queue_get(item.id, after);
    EXPECT_EQ(queued, c.stored);
    EXPECT_EQ(queued ? after.last_error : "", c.error);
    const json told = c.stored ? json{{"queue_id", item.id}, {"status", "failed"}}
                               : json{{"queue_id", item.id}, {"status", "dropped"}, {"superseded_by", del.id}};
    EXPECT_EQ(events_named("queue_changed").back(), told);
  }
  EXPECT_TRUE(own.requests().empty());
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(RadicaleWriteback, RefusedLoginFailsAtOnce) {
  testing::curl_put(peer, path + "c.ics", event_text("refused-" + path, "Mine"));
  CalendarInfo cal = sync();
  CalEvent e = stored(cal, path + "c.ics");
  ASSERT_TRUE(keychain_set("orvane.password", account.id, "wrong").ok);
  queued_update(e, e.etag);
  engine->handle_cal_queue(claim().at(0), account);
  QueueItem item;
  ASSERT_TRUE(engine->store.queue_get("op-1", item));
  EXPECT_EQ(item.status, "failed");
  EXPECT_EQ(item.attempts, 1);
  EXPECT_EQ(events_named("queue_changed").back(), (json{{"queue_id", "op-1"}, {"status", "failed"}}));
  // The local change stays for a later attempt.
  EXPECT_EQ(stored(cal, path + "c.ics").title, "Mine");
}

TEST_F(CalendarWriteback, ServerDownRetriesFourTimesThenFails) {
  CalEvent e;
  e.icsuid = "offline-1";
  e.href = "/cal/offline-1.ics";
  Account a = account_with_event("acc-down", "http://127.0.0.1:1/", e);
  QueueItem item;
  item.id = "op-down";
  item.account_id = a.id;
  item.kind = "cal_create";
  item.payload_json = json{{"calendar_id", e.calendar_id}, {"href", e.href}}.dump();
  ASSERT_TRUE(engine->store.enqueue(item));

  const struct {
    int attempts;
    const char* status;
    int64_t delay;
  } expected[] = {{1, "pending", 30}, {2, "pending", 60}, {3, "pending", 120}, {4, "pending", 240}, {5, "failed", 0}};
  for (const auto& step : expected) {
    ASSERT_TRUE(engine->store.queue_get("op-down", item));
    int64_t before = now_epoch();
    engine->handle_cal_queue(item, a);
    ASSERT_TRUE(engine->store.queue_get("op-down", item));
    EXPECT_EQ(item.status, step.status);
    EXPECT_EQ(item.attempts, step.attempts);
    if (step.delay == 0) {
      EXPECT_EQ(item.next_retry, 0);
    } else {
      EXPECT_GE(item.next_retry, before + step.delay);
      EXPECT_LE(item.next_retry, now_epoch() + step.delay);
    }
    EXPECT_THAT(item.last_error, ::testing::HasSubstr("transport failed"));
  }
  std::vector<json> changes = events_named("queue_changed");
  ASSERT_EQ(changes.size(), 5u);
  EXPECT_EQ(changes[0], (json{{"attempts", 1}, {"queue_id", "op-down"}, {"status", "pending"}}));
  EXPECT_EQ(changes[4], (json{{"queue_id", "op-down"}, {"status", "failed"}}));
  // The event waits locally for the server.
  EXPECT_EQ(engine->store.list_cal_events_by_href(e.calendar_id, e.href).size(), 1u);

  // Items the handler cannot carry out are failed without a request.
  const struct {
    const char* kind;
    json payload;
    const char* error;
    size_t events_after;
  } refused[] = {
      {"cal_rename", json{{"calendar_id", e.calendar_id}, {"href", e.href}}, "unknown calendar queue kind", 5},
      {"cal_update", json{{"event_id", "evt-none"}}, "calendar queue item names no resource", 6},
  };
  for (const auto& r : refused) {
    QueueItem odd;
    odd.id = make_id("op");
    odd.account_id = a.id;
    odd.kind = r.kind;
    odd.payload_json = r.payload.dump();
    ASSERT_TRUE(engine->store.enqueue(odd));
    engine->handle_cal_queue(odd, a);
    ASSERT_TRUE(engine->store.queue_get(odd.id, odd));
    EXPECT_EQ(odd.status, "failed") << r.kind;
    EXPECT_EQ(odd.last_error, r.error);
    EXPECT_EQ(odd.attempts, 1);
    EXPECT_EQ(events_named("queue_changed").size(), r.events_after) << r.kind;
  }
}

// Two writes of one event claimed together go in order: when the first
// fails and waits for its retry, the second is given back as it was,
// without a request, and is not claimed again before the first is done.
TEST_F(CalendarWriteback, AWriteWaitsBehindTheEarlierOneOfItsEvent) {
  testing::CannedHttp server({http_reply(503)});
  CalEvent e;
  e.icsuid = "waits-1";
  e.href = "/cal/waits-1.ics";
  e.etag = "\"v1\"";
  Account a = account_with_event("acc-waits", server.url() + "/", e);
  for (const char* id : {"op-first", "op-second"}) {
    QueueItem item;
    item.id = id;
    item.account_id = a.id;
    item.kind = "cal_update";
    item.payload_json = json{{"calendar_id", e.calendar_id}, {"href", e.href}, {"base_etag", e.etag}}.dump();
    ASSERT_TRUE(engine->store.enqueue(item));
  }
  std::vector<QueueItem> claimed = engine->store.queue_claim_due(now_epoch(), 50);
  ASSERT_EQ(claimed.size(), 2u);
  for (const QueueItem& item : claimed) engine->handle_cal_queue(item, a);

  QueueItem first, second;
  ASSERT_TRUE(engine->store.queue_get("op-first", first));
  ASSERT_TRUE(engine->store.queue_get("op-second", second));
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.attempts, 1);
  EXPECT_EQ(second.status, "pending");
  EXPECT_EQ(second.attempts, 0);
  EXPECT_EQ(second.next_retry, 0);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(events_named("queue_changed"), (std::vector<json>{{{"attempts", 1}, {"queue_id", "op-first"}, {"status", "pending"}}}));
  EXPECT_TRUE(engine->store.queue_claim_due(now_epoch(), 50).empty());
}

// The server no longer has the event an edit was made on: another client
// deleted it, found before the write or after its If-Match was refused
// with 412. That delete wins: nothing is written, the event goes here, and
// the edit is kept for the user as a conflict made on the deletion, which,
// taken back, is written anew only where nothing is. A server that cannot
// say whether the event is still there leaves the edit for a retry.
TEST_F(CalendarWriteback, EventDeletedUnderAnEdit) {
  const std::string server_copy =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//other//EN\r\nX-WR-CALNAME:Theirs\r\nBEGIN:VEVENT\r\n"
      "UID:gap-1\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260310T150000Z\r\nDURATION:PT1H\r\n"
      "SUMMARY:Before the edit\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string read = http_reply(200, "ETag: \"old\"\r\n", server_copy);
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool taken_back;          // the edit was made on the deletion
    const char* item_status;  // empty: done and removed
  } cases[] = {
      {"deleted before the read", {http_reply(404)}, false, "conflict"},
      {"deleted between the read and the write", {read, http_reply(412), http_reply(404)}, false, "conflict"},
      {"unreadable", {read, http_reply(412), http_reply(503)}, false, "pending"},
      {"taken back", {http_reply(404), http_reply(201, "ETag: \"anew\"\r\n")}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CannedHttp server(c.answers);
    CalEvent e;
    e.icsuid = "gap-1";
    e.href = "/cal/gap-1.ics";
    e.etag = c.taken_back ? "" : "\"old\"";
    e.title = "Edited here";
    e.start_epoch = 1773154800;
    e.end_epoch = e.start_epoch + 3600;
    Account a = account_with_event(std::string("acc-") + c.name, server.url() + "/", e);
    QueueItem item;
    item.id = std::string("op-") + c.name;
    item.account_id = a.id;
    item.kind = "cal_update";
    json payload{{"calendar_id", e.calendar_id}, {"href", e.href}, {"icsuid", e.icsuid}, {"base_etag", e.etag}};
    payload["base_ics"] = c.taken_back ? "" : server_copy;
    item.payload_json = payload.dump();
    ASSERT_TRUE(engine->store.enqueue(item));
    events.clear();
    engine->handle_cal_queue(item, a);

    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), c.answers.size());
    for (const std::string& r : requests) EXPECT_NE(r.rfind("DELETE ", 0), 0u) << r;
    if (requests.size() == 3) EXPECT_NE(requests[1].find("If-Match: \"old\"\r\n"), std::string::npos) << requests[1];
    if (c.taken_back) {
      // Written only where nothing is.
      const std::string& anew = requests[1];
      EXPECT_EQ(anew.rfind("PUT /cal/gap-1.ics ", 0), 0u) << anew;
      EXPECT_NE(anew.find("If-None-Match: *\r\n"), std::string::npos) << anew;
      EXPECT_EQ(anew.find("If-Match"), std::string::npos) << anew;
      EXPECT_NE(anew.find("SUMMARY:Edited here"), std::string::npos) << anew;
    }
    QueueItem after;
    bool queued = engine->store.queue_get(item.id, after);
    EXPECT_EQ(queued ? after.status : "", c.item_status);
    std::vector<CalEvent> local = engine->store.list_cal_events_by_href(e.calendar_id, e.href);
    if (std::string(c.item_status) == "conflict") {
      std::vector<json> conflicts = events_named("calendar_write_conflict");
      ASSERT_EQ(conflicts.size(), 1u);
      EXPECT_EQ(conflicts[0]["contested"], json::array({"removal of gap-1"}));
      json kept = json::parse(after.payload_json);
      EXPECT_NE(kept.value("user_ics", "").find("SUMMARY:Edited here"), std::string::npos) << kept;
      EXPECT_EQ(kept["base_ics"], "");
      EXPECT_EQ(kept["base_etag"], "");
      EXPECT_TRUE(local.empty()) << "the other client's delete shows here";
      continue;
    }
    EXPECT_TRUE(events_named("calendar_write_conflict").empty());
    if (queued) {
      EXPECT_EQ(after.attempts, 1);
      EXPECT_THAT(after.last_error, ::testing::HasSubstr("calendar read failed with HTTP 503"));
    }
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].title, "Edited here");
    EXPECT_EQ(local[0].etag, c.taken_back ? "\"anew\"" : "\"old\"");
  }
}

}  // namespace
}  // namespace orvane
