// Carrying a local calendar change to the CalDAV server: the resource's
// local events written into the server's copy (or the resource deleted)
// under the entity tag the change was made on, or written anew where the
// server has no copy any more. A conflict is settled for the server: its
// copy replaces the local events and clients are told what was
// overwritten, the local events themselves included. A write of the
// resource whose answer was lost is known by what it sent: finding it
// there is no conflict. A new event whose name another resource on the server
// holds takes a made-up one; refused again, it keeps its local copy.

#include "dav/caldav_sync.h"
#include "dav/caldav_writes.h"
#include "dav/calendar_json.h"
#include "dav/ical_writer.h"
#include "dav/new_resource.h"
#include "runtime/dav_writeback_item.h"
#include "runtime/engine.h"

namespace orvane {

namespace {

// What one queue item asks for, as its payload names it.
struct CalChange {
  std::string kind;
  json payload;
  std::string calendar_id;
  std::string href;
  std::string base_etag;
};

const char* conflict_action(const std::string& kind) {
  if (kind == "cal_create") return "create";
  if (kind == "cal_delete") return "delete";
  if (kind == "cal_delete_instance") return "delete_instance";
  return "update";
}

// Replaces the local events of the resource with the server's copy; false
// when they stay. A conflict that brought no copy leaves the local events
// as they are: a later sync brings the server's, and until then the change
// is not lost.
bool apply_server_copy(Engine& engine, const Account& account, const CalChange& change,
                       const CalWriteOutcome& out) {
  if (change.calendar_id.empty() || change.href.empty() || out.server_events.empty()) return false;
  return replace_resource_events(engine.store, change.calendar_id, account.id, change.href, out.server_events);
}

// overwritten holds the local events the server's copy replaced.
void report_conflict(Engine& engine, const QueueItem& item, const Account& account, const CalChange& change,
                     const CalWriteOutcome& out, const std::vector<CalEvent>& overwritten) {
  json overwritten_events = json::array();
  for (const CalEvent& e : overwritten) overwritten_events.push_back(cal_event_json(e, true));
  json server_summary = json::object();
  if (!out.server_events.empty()) {
    const CalEvent& first = out.server_events.front();
    server_summary = json{{"title", first.title},
                          {"start", epoch_to_iso(first.start_epoch)},
                          {"end", epoch_to_iso(first.end_epoch)},
                          {"etag", out.etag}};
  }
  engine.emit("calendar_write_conflict",
              json{{"account_id", account.id},
                   {"calendar_id", change.calendar_id},
                   {"event_id", js_value(change.payload, "event_id", "")},
                   {"icsuid", js_value(change.payload, "icsuid", "")},
                   {"action", conflict_action(change.kind)},
                   {"server_summary", server_summary},
                   {"overwritten_summary", js_value(change.payload, "summary", json::object())},
                   {"overwritten_events", std::move(overwritten_events)}});
  engine.emit("calendar_changed", json{{"account_id", account.id},
                                       {"calendar_id", change.calendar_id},
                                       {"source", "conflict_refresh"}});
  engine.dav_item_conflict(item);
}

// Moves the new event's resource, and the queued changes naming it, to a
// made-up href beside the one another resource holds; false when the
// store refused the move (nothing moved then).
bool rename_new_resource(Store& store, const Account& account, CalChange& change) {
  std::string renamed = fresh_resource_href(change.href);
  if (!store.begin_transaction()) return false;
  if (!store.move_cal_resource(change.calendar_id, change.href, renamed)) {
    store.rollback_transaction();
    return false;
  }
  store.queue_move_resource(account.id, "cal_", "calendar_id", change.calendar_id, change.href, renamed);
  if (!store.commit_transaction()) return false;
  change.href = renamed;
  return true;
}

void announce_written(Engine& engine, const Account& account, const CalChange& change) {
  engine.emit("calendar_changed",
              json{{"account_id", account.id}, {"calendar_id", change.calendar_id}, {"source", "writeback"}});
}

void write_resource(Engine& engine, const QueueItem& item, const Account& account, const CalDav& dav,
                    CalChange& change) {
  std::vector<CalEvent> events = engine.store.list_cal_events_by_href(change.calendar_id, change.href);
  if (events.empty()) {
    engine.dav_item_fail(item, "nothing written: the event is no longer stored here");
    return;
  }
  // An edit goes into the server's copy, whose calendar-level parts (time
  // zone definitions above all) the local events do not hold.
  DavResourceRead current;
  if (change.kind != "cal_create") {
    std::string error;
    std::string category;
    if (!dav_read_resource(dav, change.href, "calendar", current, error, category)) {
      engine.dav_item_retry_or_fail(item, error, category);
      return;
    }
  }
  // A resource the server has no copy of is written anew, also when it was
  // deleted there while this edit waited: whoever deleted it had not seen
  // the edit, the user's latest word on the event, which must not be
  // dropped. Writing it only where nothing is keeps a resource made there
  // meanwhile from being replaced.
  bool create = !current.found;
  std::string ics = ics_build_resource(events, current.text);
  // A write of the resource whose answer was lost may have been carried
  // out; a version there that it wrote is no one else's change.
  std::vector<std::string> sent_before = dav_sent_texts(engine, account.id, change.href);
  dav_note_sent(engine, item, ics);
  CalWriteOutcome out =
      caldav_put_resource(dav, change.href, ics, create ? "" : change.base_etag, create, sent_before);
  if (out.gone && !create) {
    // Deleted there between the read and the write: the same case.
    create = true;
    out = caldav_put_resource(dav, change.href, ics, "", true);
  }
  if (out.conflict && change.kind == "cal_create" && rename_new_resource(engine.store, account, change)) {
    // Another resource holds the name the new event was given: it is not
    // this event's older version, so the event goes under a made-up name,
    // once.
    out = caldav_put_resource(dav, change.href, ics, "", true);
  }
  if (out.ok) {
    if (!out.etag.empty()) {
      engine.store.set_cal_etag_by_href(change.calendar_id, change.href, out.etag);
      // Changes queued meanwhile were made on top of this one.
      engine.store.queue_rebase_resource(account.id, "cal_", "calendar_id", change.calendar_id,
                                         change.href, out.etag);
    }
    if (create && !out.server_events.empty() && out.etag.empty())
      apply_server_copy(engine, account, change, out);
    announce_written(engine, account, change);
    engine.dav_item_done(item);
  } else if (out.conflict) {
    // A new event refused because another resource holds its name is no
    // older version of that resource: the server's copy is another event,
    // and taken over the local one it would leave the new event nowhere.
    bool replaced = change.kind != "cal_create" && apply_server_copy(engine, account, change, out);
    report_conflict(engine, item, account, change, out, replaced ? events : std::vector<CalEvent>{});
  } else {
    engine.dav_item_retry_or_fail(item, out.error, out.category);
  }
}

void delete_resource(Engine& engine, const QueueItem& item, const Account& account, const CalDav& dav,
                     const CalChange& change) {
  CalWriteOutcome out = caldav_delete_resource(dav, change.href, change.base_etag,
                                               dav_sent_texts(engine, account.id, change.href));
  if (out.ok) {
    announce_written(engine, account, change);
    engine.dav_item_done(item);
  } else if (out.conflict) {
    apply_server_copy(engine, account, change, out);
    report_conflict(engine, item, account, change, out, {});
  } else {
    engine.dav_item_retry_or_fail(item, out.error, out.category);
  }
}

}  // namespace

void Engine::handle_cal_queue(const QueueItem& claimed, const Account& account) {
  QueueItem item;
  CalChange change;
  std::optional<CalDav> client = dav_writeback_begin(*this, claimed, account, item, change.payload);
  if (!client) return;
  const CalDav& dav = *client;
  change.kind = item.kind;
  change.calendar_id = js_value(change.payload, "calendar_id", "");
  change.href = js_value(change.payload, "href", "");
  change.base_etag = js_value(change.payload, "base_etag", "");

  if (change.calendar_id.empty() || change.href.empty()) {
    CalEvent e;
    if (store.get_cal_event(js_value(change.payload, "event_id", ""), e)) {
      change.calendar_id = e.calendar_id;
      change.href = e.href;
    }
  }
  bool write = change.kind == "cal_create" || change.kind == "cal_update" ||
               change.kind == "cal_delete_instance";
  if (!write && change.kind != "cal_delete") {
    store.queue_update(item.id, "failed", item.attempts + 1, 0, "unknown calendar queue kind");
    return;
  }
  if (change.href.empty() || change.calendar_id.empty()) {
    // Without its resource the request would go to the collection or to
    // the account's base address.
    return dav_item_fail(item, "calendar queue item names no resource");
  }
  if (!dav_writeback_on_own_origin(*this, item, dav, change.href, "calendar")) return;
  if (write) {
    write_resource(*this, item, account, dav, change);
  } else {
    delete_resource(*this, item, account, dav, change);
  }
}

}  // namespace orvane
