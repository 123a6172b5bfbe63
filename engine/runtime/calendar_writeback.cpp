// Carrying a local calendar change to the CalDAV server: the resource's
// local events written into the server's copy as it reads now (or the
// resource deleted) under the version the change was made on. A copy
// changed since is merged with the change: what the user changed takes the
// user's values, what the other side changed keeps the server's. The
// version written becomes the local copy, its text with its tag. Only a
// field both sides changed, or a resource another client deleted under an
// edit, is a conflict, settled for the server: its copy (or its deletion)
// replaces the local events, clients are told what was overwritten, and
// the item stays in the queue ("conflict") with the user's version until
// the user takes it back (queue_retry, which writes a deleted one anew) or
// lets it go (queue_drop). A copy that says what the change says, or a
// write of the resource whose answer was lost, is no conflict. A new event
// whose name another resource on the server holds takes a made-up one;
// refused again, it keeps its local copy.

#include <algorithm>
#include <cstdint>

#include "commands/store_writes.h"
#include "dav/caldav_sync.h"
#include "dav/caldav_writes.h"
#include "dav/calendar_json.h"
#include "dav/event_merge.h"
#include "dav/ical_reader.h"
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

CalChange change_of(const QueueItem& item, json payload) {
  CalChange change;
  change.kind = item.kind;
  change.calendar_id = js_value(payload, "calendar_id", "");
  change.href = js_value(payload, "href", "");
  change.base_etag = js_value(payload, "base_etag", "");
  change.payload = std::move(payload);
  return change;
}

const char* conflict_action(const std::string& kind) {
  if (kind == "cal_create") return "create";
  if (kind == "cal_delete") return "delete";
  if (kind == "cal_delete_instance") return "delete_instance";
  return "update";
}

const char kConflictNotStored[] = "calendar conflict could not be stored";

// Shows the server's copy as the local events of the resource (replaced
// set then). The user's changes made here since the write was built from
// written_from (the local events as read then) stay on top of it: their
// own items, queued behind this one, write them. A conflict that brought
// no copy leaves the local events as they are: a later sync brings the
// server's, and until then the change is not lost. The change then names
// the event as listed now: one deleted here comes back under an id of its
// own. False when the store refused it.
bool apply_server_copy(Engine& engine, const Account& account, CalChange& change, const CalWriteOutcome& out,
                       const std::vector<CalEvent>& written_from, bool& replaced) {
  replaced = false;
  if (change.calendar_id.empty() || change.href.empty() || out.server_events.empty()) return true;
  if (!take_written_version(engine.store, change.calendar_id, account.id, change.href, out.etag,
                            out.server_events, written_from))
    return false;
  replaced = true;
  const std::string uid = js_value(change.payload, "icsuid", "");
  for (const CalEvent& e : engine.store.list_cal_events_by_href(change.calendar_id, change.href)) {
    if (e.icsuid == uid && e.recurrence_id.empty()) change.payload["event_id"] = e.id;
  }
  return true;
}

// What the user's change was, kept with the item the server's copy won:
// the resource as the change would have written it (empty for a delete)
// and the fields both sides changed; the copy that won is the version a
// retry is made on.
DavKeptConflict kept_conflict(const CalChange& change, const CalWriteOutcome& out,
                              const std::vector<CalEvent>& events, const std::vector<std::string>& contested) {
  DavKeptConflict kept;
  kept.user_text = change.kind == "cal_delete" ? std::string() : ics_build_resource(events, out.text);
  kept.contested = contested;
  // Another event under the name is no version of this one.
  if (!out.text.empty() && !out.other_object) kept.won = DavResourceRead{true, out.text, out.etag};
  kept.won_digest = cal_reading_digest(out.server_events);
  kept.reason = out.error;
  return kept;
}

// The server's copy won: the item keeps what the user's change was (kept)
// in one transaction with local, the local step the conflict makes, and
// the resource's changes along go with it as done; then clients are told,
// overwritten holding the local events the server's copy replaced (as
// local left it). False when the store refused it (nothing changed then).
bool report_conflict(Engine& engine, const QueueItem& item, const Account& account, const CalChange& change,
                     const CalWriteOutcome& out, const DavKeptConflict& kept, const std::function<bool()>& local,
                     const std::vector<CalEvent>& overwritten, const std::vector<QueueItem>& along = {}) {
  auto tell = [&] {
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
                     {"contested", kept.contested},
                     {"queue_id", item.id},
                     {"server_summary", server_summary},
                     {"overwritten_summary", js_value(change.payload, "summary", json::object())},
                     {"overwritten_events", std::move(overwritten_events)}});
    engine.emit("calendar_changed", json{{"account_id", account.id},
                                         {"calendar_id", change.calendar_id},
                                         {"source", "conflict_refresh"}});
  };
  return dav_keep_conflict(engine, item, change.payload, "ics", kept, local, tell, along);
}

void announce_written(Engine& engine, const Account& account, const CalChange& change) {
  engine.emit("calendar_changed",
              json{{"account_id", account.id}, {"calendar_id", change.calendar_id}, {"source", "writeback"}});
}

// Whether an edit of the resource other than the item is still to be
// written (waiting, being written or given up).
bool edit_waits(Engine& engine, const QueueItem& item, const std::string& href) {
  for (const QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
    if (q.id != item.id && q.kind == "cal_update" &&
        (q.status == "pending" || q.status == "processing" || q.status == "failed"))
      return true;
  }
  return false;
}

// The change's resource is gone from the server: another client deleted
// it since the change was made. That delete wins, and the local events go.
// An occurrence's delete then has nothing left to do (an edit of the
// event queued besides it keeps the local events, to be settled with the
// deletion itself); any other change is a conflict that keeps the user's
// version (the local events as they were), which queue_retry writes anew.
// The resource's changes along go with the item, as done; all of it is
// one transaction. False when the store refused it (nothing changed then).
bool settle_deleted_there(Engine& engine, const QueueItem& item, const Account& account, const CalChange& change,
                          const CalWriteOutcome& out, const std::vector<QueueItem>& along = {}) {
  std::vector<CalEvent> shown = engine.store.list_cal_events_by_href(change.calendar_id, change.href);
  std::vector<QueueItem> items = along;
  items.insert(items.begin(), item);
  auto remove_events = [&] {
    return replace_resource_events(engine.store, change.calendar_id, account.id, change.href, {});
  };
  if (change.kind == "cal_delete_instance" && edit_waits(engine, item, change.href)) {
    // Noted beside the edit, the deletion ends a given-up one as a
    // conflict at the next sync.
    return dav_done_with(
        engine, items,
        [&] {
          return engine.store.queue_note_server_copy(account.id, "cal_", "calendar_id", change.calendar_id,
                                                     change.href, "server_ics", "", "") > 0;
        },
        [] {});
  }
  if (change.kind == "cal_delete_instance")
    return dav_done_with(engine, items, remove_events, [&] { announce_written(engine, account, change); });
  std::string uid = js_value(change.payload, "icsuid", shown.empty() ? std::string() : shown.front().icsuid);
  DavKeptConflict kept;
  kept.user_text = shown.empty() ? std::string() : ics_build_resource(shown);
  kept.contested = {dav_removal_of(uid)};
  kept.won = DavResourceRead{};
  kept.reason = out.error;
  return report_conflict(engine, item, account, change, out, kept, remove_events, shown, along);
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


// The write or delete of the change, under the version it was made on:
// told by the digest it keeps where the server gave no strong tag. A
// change made on the server's deletion of the resource was made on no
// copy there: one found is another client's version.
DavWrite change_write(Engine& engine, const QueueItem& item, const CalChange& change) {
  DavWrite write = dav_item_write(engine, item, change.href, change.base_etag);
  write.create = change.kind == "cal_create";
  std::string digest = js_value(change.payload, "base_digest", "");
  if (made_on_deletion(change.payload, "base_ics")) {
    write.unchanged = [](const std::string&) { return false; };
  } else if (!digest.empty()) {
    write.unchanged = [digest](const std::string& copy) {
      return cal_reading_digest(ics_parse_events(copy, "", "")) == digest;
    };
  }
  return write;
}

// The resource's events in each version the server's copy (theirs) may
// have been made on, of those the change knows (dav_made_on), the nearest
// first: the version the change was made on, or a text an earlier attempt
// sent whose answer was lost, which another client may have changed
// since. Where that is the server's deletion of the resource, the copy is
// another client's, made anew: each event both it and mine hold was made
// on a blank one, so that only a field both set otherwise is contested.
std::vector<std::vector<CalEvent>> versions_under(const DavMadeOn& made_on, const std::string& copy,
                                                  const std::vector<CalEvent>& theirs,
                                                  const std::vector<CalEvent>& mine) {
  std::vector<std::string> texts = caldav_versions_under(made_on.known, made_on.sent, copy);
  if (texts.empty()) texts.push_back("");
  std::vector<std::vector<CalEvent>> versions;
  for (const std::string& text : texts) {
    if (!text.empty()) {
      versions.push_back(ics_parse_events(text, "", ""));
      continue;
    }
    std::vector<CalEvent> blanks;
    for (const CalEvent& t : theirs) {
      for (const CalEvent& m : mine) {
        if (m.icsuid != t.icsuid || m.recurrence_id != t.recurrence_id) continue;
        CalEvent blank;
        blank.icsuid = t.icsuid;
        blank.recurrence_id = t.recurrence_id;
        blanks.push_back(std::move(blank));
      }
    }
    versions.push_back(std::move(blanks));
  }
  return versions;
}

void add_each(std::vector<std::string>& into, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
  }
}

// The change (mine) merged into the server's copy (theirs) made on each of
// bases, the versions the copy may have been made on (versions_under): the
// nearest's merge, what any of them contests contested, and so is what
// they make otherwise of the change (a text sent may have landed and been
// undone since). The user's version a conflict keeps (users_version) is,
// of the merges where mine wins, the one that keeps most of mine.
EventMerge merge_on_any(const std::vector<std::vector<CalEvent>>& bases, const std::vector<CalEvent>& mine,
                        const std::vector<CalEvent>& theirs, std::vector<CalEvent>& users_version) {
  EventMerge merged = cal_merge_events(bases.front(), mine, theirs, false);
  size_t least = SIZE_MAX;
  for (size_t i = 0; i < bases.size(); ++i) {
    if (i > 0) {
      EventMerge other = cal_merge_events(bases[i], mine, theirs, false);
      add_each(merged.contested, other.contested);
      add_each(merged.contested, cal_events_otherwise(merged.events, other.events));
    }
    std::vector<CalEvent> users = cal_merge_events(bases[i], mine, theirs, true).events;
    const size_t apart = cal_events_apart(users, mine);
    if (apart < least) {
      least = apart;
      users_version = std::move(users);
    }
  }
  return merged;
}

// The change merged into the server's copy, about to be written there:
// the local events take the merge (edits made here since the write was
// built from written_from stay), under the copy's tag, and the change is
// made on that copy from then on; a retry after a lost answer then finds
// the merge here, never the change without what it took in. False when
// the store refused it (nothing changed then).
bool take_merge(Engine& engine, const QueueItem& item, const Account& account, CalChange& change,
                const DavResourceRead& copy, const std::vector<CalEvent>& merged,
                const std::vector<CalEvent>& written_from) {
  const std::string digest = cal_reading_digest(ics_parse_events(copy.text, "", ""));
  json payload = change.payload;
  const bool taken = write_together(engine.store, [&] {
    return take_written_version(engine.store, change.calendar_id, account.id, change.href, copy.etag, merged,
                                written_from) &&
           dav_rebase_change(engine, item, payload, change.href, "ics", copy, digest);
  });
  if (taken) change.payload = std::move(payload);
  return taken;
}

void write_resource(Engine& engine, const QueueItem& item, const Account& account, const CalDav& dav,
                    CalChange& change) {
  std::vector<CalEvent> events = engine.store.list_cal_events_by_href(change.calendar_id, change.href);
  if (events.empty()) {
    // Deleted here since the change was made: there is nothing left to
    // write, and the delete queued after it settles the server's copy.
    dav_item_deleted_here(engine, item, change.href);
    return;
  }
  DavWrite write = change_write(engine, item, change);
  // A resource deleted on the server since the change was made is written
  // anew only by a change made on that deletion (a conflict taken back),
  // or where its create was given up and the server may never have had it.
  write.write_anew =
      made_on_deletion(change.payload, "base_ics") || dav_create_given_up(engine, item, change.href);
  // An edit goes into the server's copy, whose calendar-level parts (time
  // zone definitions above all) and lines the engine does not map the
  // local events do not hold.
  write.text_on = [&events](const std::string& copy) { return ics_build_resource(events, copy); };
  // A copy changed since the change was made takes the change where the
  // other side did not change the same field.
  std::vector<CalEvent> mine = cal_events_as_read(events);
  DavMadeOn made_on = dav_made_on(engine, item, change.payload, write, "ics");
  std::vector<std::string> contested;
  // The user's version a conflict keeps: the change, with what the other
  // side alone changed taken in, so that taking it back undoes nothing of
  // the other side's but the contested fields.
  std::vector<CalEvent> users_version = events;
  if (made_on.any()) {
    write.merge_onto = [&](const std::string& copy) -> std::optional<std::string> {
      const std::vector<CalEvent> theirs = ics_parse_events(copy, "", "");
      std::vector<CalEvent> users;
      EventMerge merged = merge_on_any(versions_under(made_on, copy, theirs, mine), mine, theirs, users);
      contested = merged.contested;
      if (!contested.empty()) {
        users_version = std::move(users);
        return std::nullopt;
      }
      return ics_build_resource(merged.events, copy);
    };
    // The merge about to be written is the change from then on: the local
    // events take it, made on the copy it went into, the version the
    // server is last known to hold.
    write.merged_into = [&](const DavResourceRead& copy, const std::string& merged) {
      std::vector<CalEvent> taken = ics_parse_events(merged, "", "");
      if (!take_merge(engine, item, account, change, copy, taken, mine)) return false;
      made_on = DavMadeOn{copy.text, {}};
      mine = std::move(taken);
      return true;
    };
  }
  CalWriteOutcome out = caldav_put_resource(dav, write);
  if (out.other_object && write.create && rename_new_resource(engine.store, account, change)) {
    // Another resource holds the name the new event was given: it is not
    // this event's older version, so the event goes under a made-up name,
    // once.
    write.href = change.href;
    write.sent_before.clear();
    made_on.sent.clear();
    out = caldav_put_resource(dav, write);
  }
  if (out.ok) {
    // The version written is the local copy now, its text with its tag, so
    // that the next change starts from it, with what it merged in from the
    // server's copy; one whose text the write could not tell is not taken.
    if (!out.server_events.empty())
      take_written_version(engine.store, change.calendar_id, account.id, change.href, out.etag,
                           out.server_events, mine);
    dav_note_written(engine, item, change.calendar_id, change.href, out.etag);
    if (!out.etag.empty()) {
      // Changes queued meanwhile were made on top of this one, which is
      // the server's copy a drop of them brings back.
      engine.store.queue_rebase_resource(account.id, "cal_", "calendar_id", change.calendar_id, change.href,
                                         out.etag);
      if (!out.server_events.empty())
        engine.store.queue_note_server_copy(account.id, "cal_", "calendar_id", change.calendar_id, change.href,
                                            "server_ics", out.etag, out.text);
    }
    dav_settle_earlier_failed(engine, item, change.href);
    announce_written(engine, account, change);
    engine.dav_item_done(item);
  } else if (out.conflict) {
    // A new event refused because another resource holds its name is no
    // older version of that resource: the server's copy is another event,
    // and taken over the local one it would leave the new event nowhere.
    // A copy of the event itself is its other version, and wins.
    const std::vector<CalEvent> shown = engine.store.list_cal_events_by_href(change.calendar_id, change.href);
    std::vector<CalEvent> overwritten;
    auto take_copy = [&] {
      bool replaced = false;
      if (!out.other_object && !apply_server_copy(engine, account, change, out, mine, replaced)) return false;
      overwritten = replaced ? shown : std::vector<CalEvent>{};
      return true;
    };
    if (!report_conflict(engine, item, account, change, out, kept_conflict(change, out, users_version, contested),
                         take_copy, overwritten))
      engine.dav_item_retry_or_fail(item, kConflictNotStored, "local");
  } else if (out.gone) {
    if (!settle_deleted_there(engine, item, account, change, out))
      engine.dav_item_retry_or_fail(item, kConflictNotStored, "local");
  } else {
    dav_item_not_written(engine, item, account, dav, out);
  }
}

void delete_resource(Engine& engine, const QueueItem& item, const Account& account, const CalDav& dav,
                     CalChange& change) {
  DavWrite write = change_write(engine, item, change);
  // A copy changed since the delete was made is deleted still where the
  // other side changed nothing the engine reads (its own lines, an
  // alarm's acknowledgement); else the change there and the delete are
  // both the same event's.
  const DavMadeOn made_on = dav_made_on(engine, item, change.payload, write, "ics");
  std::vector<std::string> contested;
  dav_delete_where_unchanged(write, made_on, [&made_on](const std::string& copy) {
    const std::vector<CalEvent> theirs = ics_parse_events(copy, "", "");
    EventMerge merged = cal_merge_events(versions_under(made_on, copy, theirs, {}).front(), {}, theirs, false);
    std::vector<std::string> changed = merged.contested;
    if (changed.empty() && !merged.events.empty()) changed.push_back("what the server's copy added");
    return changed;
  }, contested);
  CalWriteOutcome out = caldav_delete_resource(dav, write);
  if (out.ok) {
    dav_settle_before_delete(engine, item, change.href);
    announce_written(engine, account, change);
    engine.dav_item_done(item);
  } else if (out.conflict) {
    // Where the merge could not tell (no version made on), the delete and
    // the server's copy still contest the event's removal.
    if (contested.empty()) contested.push_back(dav_removal_of(js_value(change.payload, "icsuid", "")));
    bool replaced = false;
    if (!report_conflict(
            engine, item, account, change, out, kept_conflict(change, out, {}, contested),
            [&] { return apply_server_copy(engine, account, change, out, {}, replaced); }, {}))
      engine.dav_item_retry_or_fail(item, kConflictNotStored, "local");
  } else {
    dav_item_not_written(engine, item, account, dav, out);
  }
}

}  // namespace

void Engine::settle_given_up_cal_changes(const Account& account) {
  dav_settle_given_up_on_deleted(*this, account.id, "cal_", "ics", [&](const QueueItem& item,
                                                                      const std::vector<QueueItem>& along) {
    CalChange change = change_of(item, json::parse(item.payload_json));
    // Deleted here as well, the event has nothing to keep.
    if (change.calendar_id.empty() || change.href.empty() ||
        store.list_cal_events_by_href(change.calendar_id, change.href).empty())
      return false;
    CalWriteOutcome out;
    out.error = "calendar write refused: the event was deleted on the server";
    out.category = "server";
    return settle_deleted_there(*this, item, account, change, out, along);
  });
}

void Engine::handle_cal_queue(const QueueItem& claimed, const Account& account) {
  QueueItem item;
  json payload;
  std::optional<CalDav> client = dav_writeback_begin(*this, claimed, account, item, payload);
  if (!client) return;
  const CalDav& dav = *client;
  CalChange change = change_of(item, std::move(payload));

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
