// create_calendar_event, update_calendar_event and delete_calendar_event:
// each changes the local events at once, stores the change's queue item in
// the same transaction (both or neither), announces the change and runs
// one queue pass, so the server write is tried before the reply whenever
// that pass takes the item up. A changed occurrence of a series becomes an
// override of the same resource, a deleted one an excluded date (its
// override gone); a series whose start moves takes its excluded dates and
// overrides along, and one that ends sooner drops the overrides past its
// new end.

#include "commands/calendar_event_args.h"
#include "commands/command.h"
#include "commands/queued_op.h"
#include "dav/caldav_writes.h"
#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "dav/new_resource.h"
#include "dav/recurrence.h"
#include "dav/series_move.h"
#include "dav/time_zones.h"
#include "store/base/clock.h"
#include "store/base/ids.h"

namespace orvane {

namespace {

const ChangeRefusals kEventRefusals{"cannot store calendar event", "cannot queue calendar change"};

// The payload of a queued change to an event's stored resource, made on
// the version the event was read at; read before the change is stored.
// The resource as it reads then ("base_ics") tells what the change
// changed, should the server's copy have changed meanwhile. Where the
// server gave that version no entity tag, it is told by the digest of the
// resource's events (unless the server has no version of them yet, their
// create still on its way).
json resource_payload(Engine& engine, const CalEvent& event, const CalendarInfo& cal, json change) {
  std::vector<CalEvent> resource = engine.store.list_cal_events_by_href(cal.id, event.href);
  json payload{{"event_id", event.id},   {"calendar_id", cal.id},     {"href", event.href},
               {"icsuid", event.icsuid}, {"base_etag", event.etag}, {"summary", std::move(change)},
               {"base_ics", ics_build_resource(resource)}};
  if (event.etag.empty() && !create_on_its_way(engine, cal.account_id, event.href, "cal_create"))
    payload["base_digest"] = cal_reading_digest(resource);
  return payload;
}

// The stored master with this UID in the calendar, when there is one.
std::optional<CalEvent> master_with_uid(Engine& engine, const std::string& calendar_id, const std::string& uid) {
  for (CalEvent& e : engine.store.list_cal_events(calendar_id)) {
    if (e.icsuid == uid && e.recurrence_id.empty()) return std::move(e);
  }
  return std::nullopt;
}

void announce(Engine& engine, const CalendarInfo& cal, const char* source) {
  engine.emit("calendar_changed",
              json{{"account_id", cal.account_id}, {"calendar_id", cal.id}, {"source", source}});
}

std::string stored_etag(Engine& engine, const std::string& event_id) {
  CalEvent e;
  return engine.store.get_cal_event(event_id, e) ? e.etag : "";
}

// The href the event is stored under now: the write-back may have named a
// new event anew.
std::string stored_href(Engine& engine, const std::string& event_id, const std::string& made) {
  CalEvent e;
  return engine.store.get_cal_event(event_id, e) ? e.href : made;
}

// The calendar of a write, or the refusal: unknown or read-only.
std::optional<json> writable_calendar(Engine& engine, const CommandCall& call, const std::string& id,
                                      CalendarInfo& cal) {
  if (!engine.store.get_calendar(id, cal))
    return Engine::fail(call.id, "local", "calendar not found", false, id);
  if (cal.read_only)
    return Engine::fail(call.id, "local", "calendar is read-only: " + cal.name, false, cal.id);
  return std::nullopt;
}

json bad_time(const CommandCall& call, const std::string& message) {
  return Engine::fail(call.id, "protocol", message, false, "");
}

// The stored record of the resource with this UID and recurrence id (the
// last one listed); empty when there is none.
std::string stored_id(Engine& engine, const std::string& calendar_id, const std::string& href,
                      const std::string& uid, const std::string& recurrence_id) {
  std::string id;
  for (const CalEvent& e : engine.store.list_cal_events_by_href(calendar_id, href)) {
    if (e.icsuid == uid && e.recurrence_id == recurrence_id) id = e.id;
  }
  return id;
}

json summary(const CalEvent& e) {
  return json{{"title", e.title}, {"start", epoch_to_iso(e.start_epoch)}, {"end", epoch_to_iso(e.end_epoch)}};
}

// The UID a create names: among the event's fields, or at the top of the
// arguments beside "event", where a client retrying a create whose reply
// it lost puts it. Empty when none is named.
std::string named_uid(const json& args, ArgReader& in) {
  in.text("icsuid");
  in.text("uid");
  for (const json* where : {&event_fields(args), &args}) {
    for (const char* key : {"icsuid", "uid"}) {
      std::string uid = js_value(*where, key, "");
      if (!uid.empty()) return uid;
    }
  }
  return "";
}

json create_calendar_event(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  // An event given no calendar has none to go to: "calendar not found".
  const std::string calendar_id = in.text("calendar_id");
  check_event_args(call.args, in);
  std::string uid = named_uid(call.args, in);
  if (auto refused = in.refusal(call.id)) return *refused;
  const json& fields = event_fields(call.args);
  CalendarInfo cal;
  if (auto refusal = writable_calendar(engine, call, calendar_id, cal)) return *refusal;
  if (uid.empty()) uid = make_id("evt") + kUidDomain;

  CalEvent e;
  e.calendar_id = cal.id;
  e.account_id = cal.account_id;
  e.icsuid = uid;
  e.start_epoch = now_epoch();
  if (std::string bad = apply_event_fields(fields, e, true); !bad.empty()) return bad_time(call, bad);
  e.ics = ics_build_vevent(e);

  QueueItem item = new_queue_item(cal.account_id, "cal_create");
  std::string event_id;
  std::optional<CalEvent> duplicate;
  auto refusal = store_change(engine, call, cal.id, item, kEventRefusals, [&](json& payload) {
    // Looked for in the transaction, so that two creates of one UID at
    // once make one event: the second finds the first.
    duplicate = master_with_uid(engine, cal.id, uid);
    if (duplicate) return false;
    // Named in the transaction, so that no other write takes the name
    // between the look and the store.
    e.href = new_resource_href(cal.path, uid, ".ics", [&](const std::string& href) {
      return !engine.store.list_cal_events_by_href(cal.id, href).empty();
    });
    if (!engine.store.upsert_cal_event(e)) return false;
    event_id = stored_id(engine, cal.id, e.href, uid, "");
    payload = json{{"event_id", event_id}, {"calendar_id", cal.id}, {"href", e.href},
                   {"icsuid", uid},        {"summary", summary(e)}};
    return !event_id.empty();
  });
  if (duplicate) {
    return Engine::ok(call.id, json{{"event_id", duplicate->id},
                                    {"icsuid", duplicate->icsuid},
                                    {"duplicate", true},
                                    {"etag", duplicate->etag}});
  }
  if (refusal) return *refusal;
  announce(engine, cal, "local_create");
  std::string status = pass_and_status(engine, item.id).status;
  return Engine::ok(call.id, json{{"event_id", event_id},
                                  {"icsuid", uid},
                                  {"queued_op", item.id},
                                  {"queue_status", status},
                                  {"etag", stored_etag(engine, event_id)},
                                  {"href", stored_href(engine, event_id, e.href)}});
}

// The event an update or delete names and its writable calendar, or the
// refusal.
std::optional<json> addressed_event(Engine& engine, const CommandCall& call, CalEvent& e, CalendarInfo& cal) {
  ArgReader in(call.args);
  const std::string event_id = in.required_text("event_id");
  check_event_args(call.args, in);
  if (auto refused = in.refusal(call.id)) return refused;
  if (!engine.store.get_cal_event(event_id, e))
    return Engine::fail(call.id, "local", "calendar event not found", false, event_id);
  return writable_calendar(engine, call, e.calendar_id, cal);
}

bool instance_scope(const CommandCall& call) { return js_value(call.args, "scope", "series") == "instance"; }

// Stores records as the whole of the resource at href, each under its id.
// An override's identity is its RECURRENCE-ID, which a moved series
// changes, so the resource's records are written anew.
bool store_resource(Engine& engine, const std::string& calendar_id, const std::string& href,
                    const std::vector<CalEvent>& records) {
  if (!engine.store.delete_cal_events_by_href(calendar_id, href)) return false;
  for (const CalEvent& r : records) {
    if (!engine.store.upsert_cal_event(r)) return false;
  }
  return true;
}

// Stores an edited event. A master's change reaches its overrides: they
// move with a moved start, and those of occurrences the series no longer
// has go with them.
bool store_edit(Engine& engine, const CalEvent& was, const CalEvent& now) {
  if (!was.recurrence_id.empty()) return engine.store.upsert_cal_event(now);
  std::vector<CalEvent> records = engine.store.list_cal_events_by_href(was.calendar_id, was.href);
  if (!series_change_records(was, now, records)) return engine.store.upsert_cal_event(now);
  return store_resource(engine, was.calendar_id, was.href, records);
}

json update_series(Engine& engine, const CommandCall& call, const CalEvent& event, const CalendarInfo& cal) {
  CalEvent copy = event;
  if (std::string bad = apply_event_fields(event_fields(call.args), copy); !bad.empty())
    return bad_time(call, bad);
  if (event.recurrence_id.empty()) series_move_master(event, copy);
  copy.sequence_no += 1;
  copy.ics = ics_merge_vevent(copy);
  QueueItem item = new_queue_item(cal.account_id, "cal_update");
  json change = summary(copy);
  change["scope"] = "series";
  auto refusal = store_change(engine, call, cal.id, item, kEventRefusals, [&](json& payload) {
    payload = resource_payload(engine, event, cal, change);
    return store_edit(engine, event, copy);
  });
  if (refusal) return *refusal;
  announce(engine, cal, "local_update");
  std::string status = pass_and_status(engine, item.id).status;
  return Engine::ok(call.id, json{{"event_id", event.id},
                                  {"scope", "series"},
                                  {"queued_op", item.id},
                                  {"queue_status", status},
                                  {"etag", stored_etag(engine, event.id)}});
}

// Whether r is an override of base's series for the occurrence at the
// wall-clock time wanted, whatever form its RECURRENCE-ID was written in.
bool overrides_occurrence(const CalEvent& r, const CalEvent& base, int64_t wanted) {
  return r.icsuid == base.icsuid && !r.recurrence_id.empty() && ical_wall_epoch(r.recurrence_id, base.tzid) == wanted;
}

// The stored override of the occurrence at instance_id; empty when there
// is none.
std::string override_of(Engine& engine, const CalEvent& base, const std::string& instance_id) {
  int64_t wanted = ical_wall_epoch(instance_id, base.tzid);
  std::string id;
  for (const CalEvent& e : engine.store.list_cal_events_by_href(base.calendar_id, base.href)) {
    if (overrides_occurrence(e, base, wanted)) id = e.id;
  }
  return id;
}

json update_instance(Engine& engine, const CommandCall& call, const CalEvent& base, const CalendarInfo& cal) {
  std::string instance_id;
  std::string bad;
  if (!instance_id_arg(call.args, base, instance_id, bad)) return bad_time(call, bad);

  CalEvent record;
  std::string existing = override_of(engine, base, instance_id);
  if (existing.empty() || !engine.store.get_cal_event(existing, record))
    record = series_occurrence_record(base, instance_id);
  if (std::string bad_field = apply_event_fields(event_fields(call.args), record); !bad_field.empty())
    return bad_time(call, bad_field);
  record.sequence_no += 1;
  record.ics = ics_merge_vevent(record);

  QueueItem item = new_queue_item(cal.account_id, "cal_update");
  json change = summary(record);
  change["scope"] = "instance";
  change["instance"] = instance_id;
  std::string override_id;
  auto refusal = store_change(engine, call, cal.id, item, kEventRefusals, [&](json& payload) {
    payload = resource_payload(engine, base, cal, change);
    if (!engine.store.upsert_cal_event(record)) return false;
    override_id = stored_id(engine, cal.id, base.href, record.icsuid, record.recurrence_id);
    payload["override_id"] = override_id;
    return true;
  });
  if (refusal) return *refusal;
  announce(engine, cal, "local_update_instance");
  std::string status = pass_and_status(engine, item.id).status;
  return Engine::ok(call.id, json{{"event_id", base.id},
                                  {"override_id", override_id},
                                  {"scope", "instance"},
                                  {"instance_id", instance_id},
                                  {"queued_op", item.id},
                                  {"queue_status", status}});
}

json update_calendar_event(Engine& engine, const CommandCall& call) {
  CalEvent event;
  CalendarInfo cal;
  if (auto refusal = addressed_event(engine, call, event, cal)) return *refusal;
  return instance_scope(call) ? update_instance(engine, call, event, cal) : update_series(engine, call, event, cal);
}

json delete_series(Engine& engine, const CommandCall& call, const CalEvent& event, const CalendarInfo& cal) {
  QueueItem item = new_queue_item(cal.account_id, "cal_delete");
  std::vector<std::string> ended;
  auto refusal = store_change(engine, call, cal.id, item, kEventRefusals, [&](json& payload) {
    ended.clear();
    payload = resource_payload(engine, event, cal, {{"title", event.title}, {"action", "delete"}});
    return engine.store.delete_cal_events_by_href(cal.id, event.href) &&
           end_kept_conflicts(engine, cal.account_id, event.href, "cal_", payload, ended);
  });
  if (refusal) return *refusal;
  announce_superseded(engine, ended, item.id);
  announce(engine, cal, "local_delete");
  std::string status = pass_and_status(engine, item.id).status;
  return Engine::ok(call.id, json{{"event_id", event.id},
                                  {"scope", "series"},
                                  {"deleted", true},
                                  {"queued_op", item.id},
                                  {"queue_status", status}});
}

// The master of the series an event belongs to: the event itself, or the
// master stored in an override's resource; none for an override whose
// master the resource lacks.
std::optional<CalEvent> series_master(Engine& engine, const CalEvent& e) {
  if (e.recurrence_id.empty()) return e;
  for (CalEvent& r : engine.store.list_cal_events_by_href(e.calendar_id, e.href)) {
    if (r.icsuid == e.icsuid && r.recurrence_id.empty()) return std::move(r);
  }
  return std::nullopt;
}

// The occurrence an instance delete names, in the form of base, the
// series' master: through an override's id that override's own, unless
// instance_id or instance_start_epoch names another.
bool deleted_occurrence(const json& args, const CalEvent& addressed, const CalEvent& base, std::string& instance_id,
                        std::string& error) {
  int64_t named_start = js_value<long long>(args, "instance_start_epoch", 0);
  bool names_other = !js_value(args, "instance_id", "").empty() ||
                     (named_start != 0 && named_start != addressed.start_epoch);
  if (addressed.recurrence_id.empty() || names_other) {
    if (!instance_id_arg(args, base, instance_id, error)) return false;
  } else {
    instance_id = addressed.recurrence_id;
  }
  // The EXDATE is written under the master's TZID, so in its form.
  instance_id = ical_raw_for(base, ical_wall_epoch(instance_id, base.tzid));
  return true;
}

// The resource's records with the occurrence at instance_id (in the form
// of base, the series' master) deleted: its override gone, and the
// occurrence excluded in the master when there is one.
std::vector<CalEvent> without_occurrence(Engine& engine, const CalEvent& base, bool has_master,
                                         const std::string& instance_id) {
  const int64_t wanted = ical_wall_epoch(instance_id, base.tzid);
  std::vector<CalEvent> records = engine.store.list_cal_events_by_href(base.calendar_id, base.href);
  std::erase_if(records, [&](const CalEvent& r) { return overrides_occurrence(r, base, wanted); });
  for (CalEvent& r : records) {
    if (!has_master || r.id != base.id) continue;
    if (std::find(r.exdates.begin(), r.exdates.end(), instance_id) == r.exdates.end())
      r.exdates.push_back(instance_id);
    r.sequence_no += 1;
    r.ics = ics_merge_vevent(r);
  }
  return records;
}

// An occurrence is deleted from its series, through the master's id or
// an override's: the exclusion goes into the master, never into an
// override.
json delete_instance(Engine& engine, const CommandCall& call, const CalEvent& event, const CalendarInfo& cal) {
  std::optional<CalEvent> master = series_master(engine, event);
  const CalEvent& base = master ? *master : event;
  std::string instance_id;
  std::string bad;
  if (!deleted_occurrence(call.args, event, base, instance_id, bad)) return bad_time(call, bad);
  // An override without a master that was all the resource held: the
  // resource goes.
  if (!master && without_occurrence(engine, base, false, instance_id).empty())
    return delete_series(engine, call, event, cal);
  QueueItem item = new_queue_item(cal.account_id, "cal_delete_instance");
  auto refusal = store_change(engine, call, cal.id, item, kEventRefusals, [&](json& payload) {
    payload = resource_payload(
        engine, base, cal, {{"title", base.title}, {"instance", instance_id}, {"action", "delete_instance"}});
    std::vector<CalEvent> records = without_occurrence(engine, base, master.has_value(), instance_id);
    return store_resource(engine, cal.id, base.href, records);
  });
  if (refusal) return *refusal;
  announce(engine, cal, "local_delete_instance");
  std::string status = pass_and_status(engine, item.id).status;
  return Engine::ok(call.id, json{{"event_id", base.id},
                                  {"scope", "instance"},
                                  {"instance_id", instance_id},
                                  {"queued_op", item.id},
                                  {"queue_status", status}});
}

json delete_calendar_event(Engine& engine, const CommandCall& call) {
  CalEvent event;
  CalendarInfo cal;
  if (auto refusal = addressed_event(engine, call, event, cal)) return *refusal;
  return instance_scope(call) ? delete_instance(engine, call, event, cal) : delete_series(engine, call, event, cal);
}

}  // namespace

std::span<const Command> calendar_write_commands() {
  static const Command commands[] = {
      {"create_calendar_event", create_calendar_event},
      {"update_calendar_event", update_calendar_event},
      {"delete_calendar_event", delete_calendar_event},
  };
  return commands;
}

}  // namespace orvane
