#include "commands/calendar_kept_changes.h"

#include "commands/queued_op.h"
#include "commands/store_writes.h"
#include "dav/caldav_sync.h"
#include "dav/event_merge.h"
#include "dav/ical_reader.h"

namespace orvane {

namespace {

// The resource a calendar item changes, as its payload names it.
struct KeptChange {
  json payload;
  std::string calendar_id;
  std::string href;
};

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
  json payload = k.payload;
  payload.erase("user_ics");
  payload.erase("contested");
  const bool taken = write_together(engine.store, [&] {
    std::vector<CalEvent> rows = engine.store.list_cal_events_by_href(k.calendar_id, k.href);
    // The local copy keeps the tag of the server's version it holds.
    std::string etag = rows.empty() ? js_value(k.payload, "base_etag", "") : rows.front().etag;
    EventMerge merged = cal_merge_events(won, user, cal_events_as_read(rows), true);
    for (CalEvent& e : merged.events) {
      e.href = k.href;
      e.etag = etag;
    }
    return replace_resource_events(engine.store, k.calendar_id, item.account_id, k.href,
                                   std::move(merged.events)) &&
           engine.store.queue_set_payload_idle(item.id, json_dump_safe(payload)) &&
           engine.store.queue_reset_idle(item.id);
  });
  if (taken) announce(engine, item, k, "local_retry");
  return taken;
}

namespace {

// The local events without what the dropped change k changed, where no
// change after it (next the first of them, made on k's) changed the same
// field: the changes still queued write the local events, and would
// otherwise write the dropped one too. False when the store refused it.
bool take_out_change(Engine& engine, const KeptChange& k, const std::optional<QueueItem>& next, bool& restored) {
  std::vector<CalEvent> rows = engine.store.list_cal_events_by_href(k.calendar_id, k.href);
  // Nothing tells what the change changed where it kept no version it was
  // made on (a new event, or an item queued before changes kept theirs).
  if (rows.empty() || !k.payload.contains("base_ics")) return true;
  const std::vector<CalEvent> now = cal_events_as_read(rows);
  std::vector<CalEvent> after = now;
  if (next) {
    json made_on = json::parse(next->payload_json, nullptr, false);
    if (!made_on.is_object() || !made_on.contains("base_ics")) return true;
    after = ics_parse_events(js_value(made_on, "base_ics", ""), "", "");
  }
  const std::vector<CalEvent> before = ics_parse_events(js_value(k.payload, "base_ics", ""), "", "");
  EventMerge merged = cal_merge_events(after, before, now, false);
  for (CalEvent& e : merged.events) {
    e.href = k.href;
    e.etag = rows.front().etag;
  }
  restored = replace_resource_events(engine.store, k.calendar_id, rows.front().account_id, k.href,
                                     std::move(merged.events));
  return restored;
}

}  // namespace

bool cal_give_up_change(Engine& engine, const QueueItem& item, DroppedAlong& along) {
  KeptChange k = kept_change(item);
  bool restored = false;
  const bool removed = write_together(engine.store, [&] {
    along = DroppedAlong();
    OtherChanges others = other_changes_of(engine, item, k.href, "cal_");
    if (!engine.store.queue_remove_idle(item.id)) return false;
    if (item.kind == "cal_create") {
      // The changes of the new event go with it, and so does the event.
      if (!drop_changes_after_create(engine, others, along)) return false;
      others.any = false;
    }
    if (others.any) {
      std::optional<QueueItem> next;
      if (!others.after.empty()) next = others.after.front();
      return take_out_change(engine, k, next, restored);
    }
    // Nothing of the change is held here when its events were deleted
    // since (unless it was that delete).
    if (item.kind != "cal_delete" && engine.store.list_cal_events_by_href(k.calendar_id, k.href).empty())
      return true;
    const bool noted = k.payload.contains("server_ics");
    // A change an earlier release queued kept no copy of the server's: the
    // next sync reads the resource again, and its copy replaces the events
    // here or, gone from the server, removes them.
    if (!noted && !k.payload.contains("base_ics") && item.kind != "cal_create")
      return engine.store.dav_reread_note(item.account_id, k.calendar_id, k.href);
    const char* text_key = noted ? "server_ics" : "base_ics";
    const char* etag_key = noted ? "server_etag" : "base_etag";
    std::vector<CalEvent> server = ics_parse_events(js_value(k.payload, text_key, ""), k.href,
                                                    js_value(k.payload, etag_key, ""));
    restored = replace_resource_events(engine.store, k.calendar_id, item.account_id, k.href, std::move(server));
    return restored;
  });
  if (restored) announce(engine, item, k, "local_drop");
  return removed;
}

}  // namespace orvane
