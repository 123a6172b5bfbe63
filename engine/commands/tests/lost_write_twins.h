#pragma once
// What the calendar and contact tests share of a write whose answer was
// held back or lost and that another client (the phone) meets: the server
// may hold what the write sent, and the phone may have seen it; the user
// may change the resource again meanwhile. Each scenario is written once,
// for events and cards alike, with the twin's words (DavTwin): its engine
// runs on a collection of its own, behind a fault proxy that holds the
// write's answer (past the engine's time-out, or until the test lets it
// go), or behind a relay that takes the server down; the server's side is
// read and written with curl, as the phone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/account_daemon.h"
#include "commands/tests/lost_answer.h"
#include "commands/tests/queue_retry.h"
#include "commands/tests/switchable_relay.h"
#include "dav/tests/dav_server.h"
#include "peers/dav_fault_proxy.h"

namespace orvane::testing {

// An event or a card as these tests make, change and read it.
struct DavTwin {
  const char* sync;            // the sync command, "sync_calendars"
  const char* list;            // the command listing collections, "list_calendars"
  const char* listed;          // its answer's list, "calendars"
  const char* collection_arg;  // "calendar_id"
  const char* create;          // "create_calendar_event"
  const char* update;          // "update_calendar_event"
  const char* remove;          // "delete_calendar_event"
  const char* id_arg;          // "event_id"
  const char* fields_arg;      // "event"
  const char* title;           // the field the user changes, "title"
  const char* other;           // another field the user changes, "location"
  const char* user_text;       // the payload key of the user's version, "user_ics"
  const char* table;           // the local rows and their UID column
  const char* uid_column;
  const char* suffix;          // a resource name's ending, ".ics"
  const char* content_type;
  const char* component;       // the object a text holds, "VEVENT"
  // The property that marks a version, which a client changing the object
  // keeps or raises ("SEQUENCE"; a card's "REV", the time of its change).
  const char* mark;
  // The fields of a new one (the user's).
  json (*fields)(const std::string& uid, const std::string& title);
  // A whole text as the phone writes it: its title, and another field
  // (a location, a note) where other is not empty.
  std::string (*text)(const std::string& uid, const std::string& title, const std::string& other);
  // Whether a text says title, or other, as its title or other field.
  bool (*has_title)(const std::string& text, const std::string& title);
  bool (*has_other)(const std::string& text, const std::string& other);
  // What a conflict names of the title field of uid ("title of <uid>").
  std::string (*contested_title)(const std::string& uid);
};

// A UID of the test's own, unique on the shared server.
inline std::string twin_uid(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// An engine of its own whose account reaches the server through a fault
// proxy (the answers of its writes may be held; the engine gives up
// waiting for one after timeout seconds), the collection at path synced.
class LossyTwin {
 public:
  LossyTwin(const DavTwin& twin, const DavServer& server, const std::string& path,
            const char* timeout = kLostAnswerTimeout)
      : twin_(twin),
        server_(server),
        path_(path),
        proxy_(std::atoi(server.url.substr(server.url.rfind(':') + 1).c_str()), 89),
        engine_(nullptr, {{"ORVANE_DAV_TIMEOUT", timeout}}) {
    EXPECT_TRUE(engine_.started());
    account_ = engine_.add_dav_account(server.user, server.password, proxy_.url() + "/");
    collection_ = synced();
  }

  EngineClient& client() { return engine_.client(); }
  AccountDaemon& engine() { return engine_; }
  peers::DavFaultProxy& proxy() { return proxy_; }
  std::string href(const std::string& uid) const { return path_ + uid + twin_.suffix; }

  // A sync of the account; the id of the collection at path.
  std::string synced() {
    json receipt = client().result(twin_.sync, json{{"account_id", account_}});
    EXPECT_EQ(wait_sync_finished(client(), receipt.value("op_id", ""))["result"], "succeeded");
    const json listed = client().result(twin_.list, json{{"account_id", account_}});
    for (const json& c : listed[twin_.listed]) {
      if (c.value("path", "") == path_) return c.value("id", "");
    }
    ADD_FAILURE() << "no collection " << path_;
    return "";
  }

  // The id of the local row of uid, empty when there is none.
  std::string row(const std::string& uid) {
    std::vector<std::string> ids =
        engine_.column(std::string("SELECT id FROM ") + twin_.table + " WHERE " + twin_.uid_column + "='" + uid + "'");
    return ids.empty() ? "" : ids.front();
  }

  // The user's change of uid's field (twin_.title, twin_.other) to value.
  json change_args(const std::string& uid, const std::string& field, const std::string& value) {
    return json{{twin_.id_arg, row(uid)}, {twin_.fields_arg, {{field, value}}}};
  }

  // The user's create of uid titled title (or, with change, the user's
  // change of its title, the phone having made it first), its write's
  // answer lost: the write got through. The item left pending.
  std::string lost_write(const std::string& uid, const std::string& title, bool change) {
    const std::string cmd = change ? twin_.update : twin_.create;
    json args = change ? change_args(uid, twin_.title, title)
                       : json{{twin_.collection_arg, collection_}, {twin_.fields_arg, twin_.fields(uid, title)}};
    std::string item;
    {
      LostAnswer lost(engine_, proxy_, href(uid), cmd, args);
      item = lost.given_up().value("queued_op", "");
    }
    EXPECT_TRUE(twin_.has_title(curl(server_, "GET", href(uid)).body, title)) << "the write got through";
    return item;
  }

  // The phone's writes of the resource of uid.
  void phone_puts(const std::string& uid, const std::string& title, const std::string& other = "") {
    CurlReply r = curl(server_, "PUT", href(uid), twin_.text(uid, title, other), {}, twin_.content_type);
    EXPECT_EQ(r.status / 100, 2) << r.body;
  }
  // The phone's write of a text carrying mark, a line that marks its
  // version ("SEQUENCE:1"), whatever the server held.
  void phone_puts_marked(const std::string& uid, const std::string& title, const std::string& other,
                         const std::string& mark) {
    std::string text = twin_.text(uid, title, other);
    text.insert(text.find(std::string("END:") + twin_.component), mark + "\r\n");
    CurlReply r = curl(server_, "PUT", href(uid), text, {}, twin_.content_type);
    EXPECT_EQ(r.status / 100, 2) << r.body;
  }
  // The line of the server's copy of uid that marks its version; empty
  // when it has none.
  std::string mark_on_server(const std::string& uid) {
    const std::string text = on_server(uid).body;
    const std::string name = std::string("\n") + twin_.mark + ":";
    const size_t at = text.find(name);
    if (at == std::string::npos) return "";
    const size_t end = text.find_first_of("\r\n", at + 1);
    return text.substr(at + 1, end - at - 1);
  }
  void phone_deletes(const std::string& uid) { EXPECT_EQ(curl(server_, "DELETE", href(uid)).status / 100, 2); }
  CurlReply on_server(const std::string& uid) { return curl(server_, "GET", href(uid)); }

  // The one conflict kept in the queue.
  json kept_conflict() {
    json kept = client().result("queue_list", json{{"status", "conflict"}})["queue"];
    EXPECT_EQ(kept.size(), 1u) << kept;
    return kept.empty() ? json::object() : kept[0];
  }

 private:
  const DavTwin& twin_;
  DavServer server_;
  std::string path_;
  peers::DavFaultProxy proxy_;
  AccountDaemon engine_;
  std::string account_;
  std::string collection_;
};

// The user's create, or change, whose answer was lost, then the phone's
// delete of the resource: the retry finds nothing there, which may be the
// phone's delete of what the write made, so it is never written again over
// it. It is kept as a conflict ("removal of" its UID) holding the user's
// version, gone here as on the server, until queue_retry writes it anew.
inline void expect_lost_write_then_phone_deletes(const DavTwin& twin, const DavServer& server,
                                                 const std::string& path) {
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "a change" : "a create");
    LossyTwin t(twin, server, path);
    const std::string uid = twin_uid("lost-then-deleted");
    if (change) {
      t.phone_puts(uid, "As it was");
      t.synced();
    }
    const std::string item = t.lost_write(uid, "Mine", change);
    t.phone_deletes(uid);

    json retried = retry_settled(t.client(), item);
    ASSERT_EQ(retried["status"], "conflict") << retried;
    EXPECT_EQ(t.on_server(uid).status, 404) << "the write was made again over the phone's delete";
    json kept = t.kept_conflict();
    EXPECT_EQ(kept["payload"]["contested"], json::array({"removal of " + uid})) << kept;
    EXPECT_TRUE(twin.has_title(kept["payload"].value(twin.user_text, ""), "Mine")) << kept;
    EXPECT_EQ(t.row(uid), "");

    EXPECT_EQ(retry_settled(t.client(), item)["status"], "done");
    EXPECT_TRUE(twin.has_title(t.on_server(uid).body, "Mine"));
    EXPECT_NE(t.row(uid), "");
  }
}

// The user's create, or change of the title, whose answer was lost, then
// the phone's delete of the resource and its own made again under the same
// name: the phone's copy was made after the user's write landed, or not,
// and the retry never writes the user's version over it whole. A create
// (the phone's copy made on what it sent) leaves the phone's copy as it
// is; a change the phone's copy lacks is a conflict naming the title,
// whose user's version holds the user's title and the phone's other
// field, and which queue_retry writes onto the phone's copy.
inline void expect_lost_write_then_phone_makes_it_again(const DavTwin& twin, const DavServer& server,
                                                        const std::string& path) {
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "a change" : "a create");
    LossyTwin t(twin, server, path);
    const std::string uid = twin_uid("lost-then-made-again");
    if (change) {
      t.phone_puts(uid, "As it was");
      t.synced();
    }
    const std::string item = t.lost_write(uid, "Mine", change);
    t.phone_deletes(uid);
    t.phone_puts(uid, change ? "As it was" : "Phone title", "From the phone");

    json retried = retry_settled(t.client(), item);
    const std::string there = t.on_server(uid).body;
    EXPECT_FALSE(twin.has_title(there, "Mine")) << "the user's version was written over the phone's:\n" << there;
    EXPECT_TRUE(twin.has_other(there, "From the phone")) << there;
    if (!change) {
      EXPECT_EQ(retried["status"], "done") << retried;
      continue;
    }
    ASSERT_EQ(retried["status"], "conflict") << retried;
    json kept = t.kept_conflict();
    const json contested = kept["payload"]["contested"];
    EXPECT_NE(std::find(contested.begin(), contested.end(), twin.contested_title(uid)), contested.end()) << kept;
    const std::string users = kept["payload"].value(twin.user_text, "");
    EXPECT_TRUE(twin.has_title(users, "Mine") && twin.has_other(users, "From the phone")) << users;

    EXPECT_EQ(retry_settled(t.client(), item)["status"], "done");
    const std::string taken_back = t.on_server(uid).body;
    EXPECT_TRUE(twin.has_title(taken_back, "Mine") && twin.has_other(taken_back, "From the phone")) << taken_back;
  }
}

// The user's change whose answer was lost (it got through), then the
// user's delete: the change goes with the delete, and what the server
// holds is what the change sent, which the delete removes with no
// conflict. Where the phone changed the resource after the change landed,
// the delete is a conflict naming "removal of" its UID, and the phone's
// copy stays.
inline void expect_lost_change_then_user_deletes(const DavTwin& twin, const DavServer& server,
                                                 const std::string& path) {
  for (bool phone_changes : {false, true}) {
    SCOPED_TRACE(phone_changes ? "the phone changes it after" : "nobody else changes it");
    LossyTwin t(twin, server, path);
    const std::string uid = twin_uid("lost-then-user-deletes");
    t.phone_puts(uid, "As it was");
    t.synced();
    const std::string change = t.lost_write(uid, "Mine", true);
    const std::string del =
        t.client().result(twin.remove, json{{twin.id_arg, t.row(uid)}}).value("queued_op", "");
    ASSERT_FALSE(del.empty());
    if (phone_changes) t.phone_puts(uid, "Mine", "From the phone");

    retry_settled(t.client(), change);
    json deleted = queue_item_once_idle(t.client(), del);
    if (deleted.value("status", "") == "pending") deleted = retry_settled(t.client(), del);
    if (!phone_changes) {
      EXPECT_EQ(deleted["status"], "done") << deleted;
      EXPECT_EQ(t.on_server(uid).status, 404);
      EXPECT_TRUE(t.client().result("queue_list", json{{"status", "conflict"}})["queue"].empty());
      EXPECT_EQ(t.row(uid), "");
      continue;
    }
    ASSERT_EQ(deleted["status"], "conflict") << deleted;
    EXPECT_TRUE(twin.has_other(t.on_server(uid).body, "From the phone")) << "the delete removed the phone's copy";
    EXPECT_EQ(t.kept_conflict()["payload"]["contested"], json::array({"removal of " + uid}));
    EXPECT_NE(t.row(uid), "");
  }
}

// The user's change of the other field, which the phone changed first,
// its write's read of the server's copy held back, and the user's change
// of the title made meanwhile, waiting behind it: the first is a
// conflict, the copy that won is shown here with the title changed since
// on top, and the title's own write carries it there, made on that copy:
// the phone's next change of the other field, made after the first write
// read the copy, is no change of the user's.
// Taken over the local copy whole, the copy that won wiped the later
// change, whose write then had nothing of it to carry: lost on either
// side.
inline void expect_change_made_during_a_refused_write_reaches_the_server(const DavTwin& twin,
                                                                       const DavServer& server,
                                                                       const std::string& path) {
  // Long enough that the engine waits for the held answer under any load.
  LossyTwin t(twin, server, path, "60");
  const std::string uid = twin_uid("changed-meanwhile");
  t.phone_puts(uid, "As it was", "Before");
  t.synced();
  t.phone_puts(uid, "As it was", "The phone's");

  LostAnswer refused(t.engine(), t.proxy(), t.href(uid), twin.update, t.change_args(uid, twin.other, "Mine"), "",
                     "GET");
  json renamed = t.client().result(twin.update, t.change_args(uid, twin.title, "Renamed here"));
  EXPECT_EQ(renamed.value("queue_status", ""), "pending") << renamed;
  // After the copy that won was read, before the title's write reads it.
  t.phone_puts(uid, "As it was", "The phone's again");
  json first = refused.answered();
  EXPECT_EQ(status_once_idle(t.engine(), first.value("queued_op", ""), first.value("queue_status", "")), "conflict")
      << first;
  json kept = t.kept_conflict();
  EXPECT_TRUE(twin.has_other(kept["payload"].value(twin.user_text, ""), "Mine")) << kept;

  // A queue pass may have written it already.
  json renamed_now = retried_while_pending(t.client(), renamed.value("queued_op", ""));
  EXPECT_EQ(renamed_now["status"], "done") << renamed_now;
  const std::string there = t.on_server(uid).body;
  EXPECT_TRUE(twin.has_title(there, "Renamed here")) << "the change made meanwhile was lost:\n" << there;
  EXPECT_TRUE(twin.has_other(there, "The phone's again")) << there;
  const std::vector<std::string> here = t.engine().column(std::string("SELECT ") + twin.title + " FROM " +
                                                          twin.table + " WHERE " + twin.uid_column + "='" + uid + "'");
  EXPECT_EQ(here, std::vector<std::string>{"Renamed here"});
}

// The user's change of the title and of the other field, its write's
// answer lost (the engine giving up waiting, or killed meanwhile), so that
// the engine cannot tell whether its text landed; the phone, which never
// saw that text, then sets the other field as the user did and renames
// the resource, keeping the mark of the copy it changed (its SEQUENCE, or
// its REV), earlier than the one the engine's text carries. The copy reads
// nearer that text than the version the change was made on, but was not
// made on it: the retry meets the rename as a change of the title the
// user changed too, a conflict holding the user's title. Taken for the
// copy's version, the text let the rename pass for a change made on the
// user's title, which no one kept.
inline void expect_a_text_is_no_version_of_a_copy_marked_earlier(const DavTwin& twin, const DavServer& server,
                                                                 const std::string& path) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the engine killed while the answer is held" : "the engine gave up waiting");
    LossyTwin t(twin, server, path);
    const std::string uid = twin_uid("marked-earlier");
    t.phone_puts(uid, "As it was", "Agenda");
    t.synced();
    json first = t.client().result(twin.update, t.change_args(uid, twin.other, "Agenda here"));
    ASSERT_EQ(retried_while_pending(t.client(), first.value("queued_op", ""))["status"], "done") << first;
    const std::string mark = t.mark_on_server(uid);
    ASSERT_FALSE(mark.empty()) << t.on_server(uid).body;
    // A REV tells the time to the second: the engine's next text is marked
    // later once the clock is past the second of the first.
    for (const std::time_t written = std::time(nullptr); std::time(nullptr) <= written;)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));

    json both = t.change_args(uid, twin.title, "Mine");
    both[twin.fields_arg][twin.other] = "Both";
    LostAnswer lost(t.engine(), t.proxy(), t.href(uid), twin.update, both);
    auto phone_writes = [&] { t.phone_puts_marked(uid, "Theirs", "Both", mark); };
    std::string queue_id;
    if (killed) {
      ASSERT_TRUE(t.engine().restart([&] {
        t.proxy().release();
        phone_writes();
      }));
      const std::vector<std::string> waiting = t.engine().column("SELECT id FROM op_queue");
      ASSERT_EQ(waiting.size(), 1u);
      queue_id = waiting[0];
    } else {
      queue_id = lost.given_up().value("queued_op", "");
      phone_writes();
    }
    json retried = retried_while_pending(t.client(), queue_id);
    ASSERT_EQ(retried["status"], "conflict") << retried;
    json kept = t.kept_conflict();
    EXPECT_EQ(kept["payload"]["contested"], json::array({twin.contested_title(uid)})) << kept;
    EXPECT_TRUE(twin.has_title(kept["payload"].value(twin.user_text, ""), "Mine")) << kept;
    const std::string there = t.on_server(uid).body;
    EXPECT_TRUE(twin.has_title(there, "Theirs") && twin.has_other(there, "Both")) << there;
  }
}

// A create made while the server is down never left: it is no text the
// server may hold, and once the server is back it is written as it was
// made, no conflict.
inline void expect_create_made_while_down_arrives(const DavTwin& twin, const DavServer& server,
                                                  const std::string& path) {
  SwitchableRelay relay(std::atoi(server.url.substr(server.url.rfind(':') + 1).c_str()));
  AccountDaemon engine;
  ASSERT_TRUE(engine.started());
  const std::string account =
      engine.add_dav_account(server.user, server.password, "http://127.0.0.1:" + std::to_string(relay.port()) + "/");
  json receipt = engine.client().result(twin.sync, json{{"account_id", account}});
  ASSERT_EQ(wait_sync_finished(engine.client(), receipt.value("op_id", ""))["result"], "succeeded");
  std::string collection;
  const json listed = engine.client().result(twin.list, json{{"account_id", account}});
  for (const json& c : listed[twin.listed]) {
    if (c.value("path", "") == path) collection = c.value("id", "");
  }
  ASSERT_FALSE(collection.empty());

  relay.set_up(false);
  const std::string uid = twin_uid("made-while-down");
  json made = engine.client().result(twin.create, json{{twin.collection_arg, collection},
                                                       {twin.fields_arg, twin.fields(uid, "Made while down")}});
  ASSERT_EQ(settled_status(engine.client(), made), "pending") << made;
  relay.set_up(true);

  EXPECT_EQ(retry_settled(engine.client(), made.value("queued_op", ""))["status"], "done");
  EXPECT_TRUE(twin.has_title(curl(server, "GET", path + uid + twin.suffix).body, "Made while down"));
  EXPECT_TRUE(engine.client().result("queue_list", json{{"status", "conflict"}})["queue"].empty());
}

}  // namespace orvane::testing
