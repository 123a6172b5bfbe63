/*
 * Settles calendar changes still held in the queue, either by putting the user's version back into
 * the local events or by letting the change go. Both paths start from the item's JSON payload,
 * which names the resource and carries its iCalendar texts. Taking back merges and stores within
 * one transaction, while giving up hands the shared drop routine a set of merge rules and
 * callbacks that read and write one resource. Listeners hear of a change only after it has
 * succeeded.
 */
#include "commands/calendar_kept_changes.h"

#include "commands/dav_kept_changes.h"
#include "commands/queued_op.h"
#include "commands/store_writes.h"
#include "dav/caldav_sync.h"
#include "dav/event_merge.h"
#include "dav/ical_reader.h"
#include "dav/ical_writer.h"

namespace orvane {

namespace {

// The resource a calendar item changes, as its payload names it.
struct KeptChange {
  json payload;
  std::string calendar_id;
  std::string href;
};

// Parses without throwing: text that is not a JSON object becomes an empty object, so both ids
// read as "" instead of failing.
KeptChange kept_change(const QueueItem& item) {
  KeptChange k;
  k.payload = json::parse(item.payload_json, nullptr, false);
  if (!k.payload.is_object()) k.payload = json::object();
  k.calendar_id = js_value(k.payload, "calendar_id", "");
  k.href = js_value(k.payload, "href", "");
  return k;
}

void announce(Engine& engine, const QueueItem& item, const KeptChange& k, const char* source) {
  engine.emit("calendar_changed",
              json{{"account_id", item.account_id}, {"calendar_id", k.calendar_id}, {"source", source}});
}

}  // namespace

bool cal_take_back_change(Engine& engine, const QueueItem& item) {
  KeptChange k = kept_change(item);
  const std::vector<CalEvent> won = ics_parse_events(js_value(k.payload, "base_ics", ""), "", "");
  const std::vector<CalEvent> user = ics_parse_events(js_value(k.payload, "user_ics", ""), "", "");
  // A copy, because the merge and the tag fallback still read k.payload. Without the two erased
  // keys the requeued item no longer carries the conflict, while its base_ics stays as the version
  // it is made on.
  json payload = k.payload;
  payload.erase("user_ics");
  payload.erase("contested");
  const bool taken = write_together(engine.store, [&] {
    // Read inside the transaction, so the merge sees the rows it is about to replace.
    std::vector<CalEvent> rows = engine.store.list_cal_events_by_href(k.calendar_id, k.href);
    // The local copy keeps the tag of the server's version it holds.
    std::string etag = rows.empty() ? js_value(k.payload, "base_etag", "") : rows.front().etag;
    // The winning copy is the common base. If it says title A, the user's version says B and the
    // local rows have since gained a new location, the result has title B and that location.
    EventMerge merged = cal_merge_events(won, user, cal_events_as_read(rows), true);
    for (CalEvent& e : merged.events) {
      e.href = k.href;
      e.etag = etag;
    }
    // The && chain stops at the first refused write, and the false it returns makes the whole
    // take-back fail.
    return replace_resource_events(engine.store, k.calendar_id, item.account_id, k.href,
                                   std::move(merged.events)) &&
           engine.store.queue_set_payload_idle(item.id, json_dump_safe(payload)) &&
           engine.store.queue_reset_idle(item.id);
  });
  if (taken) announce(engine, item, k, "local_retry");
  return taken;
}

namespace {

std::vector<CalEvent> events_of(const std::string& text) { return ics_parse_events(text, "", ""); }

// The text of a resource's events; "" for none.
std::string text_of(const std::vector<CalEvent>& events) { return events.empty() ? "" : ics_build_resource(events); }

// Calendar events in the terms of a drop: texts of a resource, merged
// component by component and field by field.
const DavKeptKind& calendar_kind() {
  static const DavKeptKind kind{
      "cal_", "ics", "calendar_id",
      [](const std::string& before, const std::string& after, const std::string& version) {
        // With no events left in the version, only undoing a delete (after is empty) brings the
        // earlier text back; otherwise the resource stays gone.
        if (version.empty()) return after.empty() ? before : version;
        // Undoes a change by merging backwards, with its result as base and its starting point as
        // the edit. If it turned title A into B and a later version added a location, the title
        // returns to A and the location stays.
        return text_of(cal_merge_events(events_of(after), events_of(before), events_of(version), false).events);
      },
      [](const std::string& base, const std::string& mine, const std::string& theirs) {
        return text_of(cal_merge_events(events_of(base), events_of(mine), events_of(theirs), true).events);
      }};
  return kind;
}

// The events of the resource k names, as a drop reads and writes them.
DavLocalCopy local_events(Engine& engine, const QueueItem& item, const KeptChange& k) {
  DavLocalCopy local;
  // The callbacks copy k but hold engine and item by reference, so they must not outlive either.
  local.read = [&engine, k] {
    std::vector<CalEvent> rows = engine.store.list_cal_events_by_href(k.calendar_id, k.href);
    return text_of(rows);
  };
  local.tag = [&engine, k] {
    std::vector<CalEvent> rows = engine.store.list_cal_events_by_href(k.calendar_id, k.href);
    return rows.empty() ? std::string() : rows.front().etag;
  };
  local.write = [&engine, &item, k](const std::string& text, const std::string& etag, bool) {
    std::vector<CalEvent> rows = engine.store.list_cal_events_by_href(k.calendar_id, k.href);
    // An empty tag keeps the one on the stored rows, so it has to be looked up before they are
    // replaced.
    const std::string tag = etag.empty() && !rows.empty() ? rows.front().etag : etag;
    std::vector<CalEvent> events = ics_parse_events(text, k.href, tag);
    return replace_resource_events(engine.store, k.calendar_id, item.account_id, k.href, std::move(events));
  };
  local.read_again = [&engine, &item, k] { return engine.store.dav_reread_note(item.account_id, k.calendar_id, k.href); };
  local.keep_as_is = [](const json&) { return false; };
  return local;
}

}  // namespace

bool cal_give_up_change(Engine& engine, const QueueItem& item, DroppedAlong& along) {
  KeptChange k = kept_change(item);
  bool restored = false;
  const bool removed = dav_give_up_change(engine, item, calendar_kind(), local_events(engine, item, k), along, restored);
  // A removal that left the local events alone is not announced.
  if (removed && restored) announce(engine, item, k, "local_drop");
  return removed;
}

}  // namespace orvane
