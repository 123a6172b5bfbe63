#include "dav/caldav_sync.h"

#include <map>
#include <set>

#include "dav/caldav_discovery.h"
#include "dav/dav_collection_sync.h"
#include "dav/dav_members.h"
#include "dav/event_merge.h"
#include "dav/ical_reader.h"
#include "dav/ical_writer.h"

namespace orvane {

namespace {

const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const char kXml[] = "application/xml";
const char kCaldavRoot[] = " xmlns=\"urn:ietf:params:xml:ns:caldav\" xmlns:d=\"DAV:\">";
// Listings ask for each member's tag and length only: the data of the
// members that changed comes by multiget, in requests small enough for
// any answer, however large the calendar.
const char kListedProps[] = "<d:prop><d:getetag/><d:getcontentlength/></d:prop>";
const DavMultigetForm& multiget_form() {
  static const DavMultigetForm form{
      std::string(kXmlDecl) + "<calendar-multiget" + kCaldavRoot + "<d:prop><d:getetag/><calendar-data/></d:prop>",
      "</calendar-multiget>", "calendar-data", "calendar-multiget", "calendar resource"};
  return form;
}

std::string calendar_query_body(int64_t from, int64_t to) {
  return std::string(kXmlDecl) + "<calendar-query" + kCaldavRoot + kListedProps +
         "<filter><comp-filter name=\"VCALENDAR\"><comp-filter name=\"VEVENT\"><time-range start=\"" +
         epoch_to_ical_utc(from) + "\" end=\"" + epoch_to_ical_utc(to) +
         "\"/></comp-filter></comp-filter></filter></calendar-query>";
}

DavResponse report(const CalDav& dav, const CalendarInfo& cal, const std::string& body) {
  return dav.request("REPORT", dav.resolve(cal.path), body, kXml, {{"Depth", "1"}});
}

std::string event_key(const CalEvent& e) { return e.icsuid + '\x1f' + e.recurrence_id; }

// Replaces the resource's local events with events, keeping the local id
// of an event with the same key; the caller holds the transaction.
bool write_resource_events(Store& store, const std::string& calendar_id, const std::string& account_id,
                           const std::string& href, std::vector<CalEvent> events) {
  std::map<std::string, std::string> old_ids;
  for (const CalEvent& old : store.list_cal_events_by_href(calendar_id, href)) old_ids[event_key(old)] = old.id;
  if (!store.delete_cal_events_by_href(calendar_id, href)) return false;
  for (CalEvent& e : events) {
    e.calendar_id = calendar_id;
    e.account_id = account_id;
    auto it = old_ids.find(event_key(e));
    e.id = it != old_ids.end() ? it->second : "";
    if (!store.upsert_cal_event(e)) return false;
  }
  return true;
}

// Runs write in one transaction: a refused write is rolled back whole.
bool in_one_transaction(Store& store, const std::function<bool()>& write) {
  bool in_transaction = store.begin_transaction();
  bool written = write();
  if (in_transaction && !written) {
    store.rollback_transaction();
    return false;
  }
  if (in_transaction && !store.commit_transaction()) return false;
  return written;
}

// Changes the resource's local events with write unless queued changes
// still have to carry them to the server (kept then set). Those events are
// the user's latest word on the resource: the write-back's entity-tag
// precondition decides between them and the server's copy, which a sync
// must not settle by overwriting or deleting them first. The test and the
// write share one transaction, so an edit stored meanwhile is not lost.
bool write_unless_owed(Store& store, const CalendarInfo& cal, const std::string& href, bool& kept,
                       const std::function<bool()>& write) {
  return in_one_transaction(store, [&] {
    kept = store.queue_owes_resource(cal.account_id, "cal_", "calendar_id", cal.id, href);
    return kept || write();
  });
}

// Shows the server's copy of the resource (events) with the changes that
// queued items still owe the server on top: the local events, which hold
// those changes, merged into it against the version they show them on
// (the server's copy the last sync read, or else the version the first of
// them was made on), each field either side changed taking that side's
// value, the local one where both did. So a change the server has not
// taken (waiting for its retry, or given up) never hides what other
// clients changed since, nor keeps what they changed back. Where the
// version made on is not known (a new event, an item queued before changes
// kept theirs), or nothing is held here (a delete), the local events stay
// as they are. The caller holds the transaction.
bool show_unwritten_on(Store& store, const CalendarInfo& cal, const std::string& href,
                       const std::vector<CalEvent>& server) {
  std::optional<std::string> base = store.queue_owed_shown_on(cal.account_id, "cal_", "calendar_id", cal.id, href, "ics");
  std::vector<CalEvent> here = store.list_cal_events_by_href(cal.id, href);
  if (!base || here.empty()) return true;
  // The local events keep the tag of the version their changes were made on.
  const std::string etag = here.front().etag;
  EventMerge shown = cal_merge_events(ics_parse_events(*base, "", ""), cal_events_as_read(here), server, true);
  for (CalEvent& e : shown.events) {
    e.href = href;
    e.etag = etag;
  }
  return write_resource_events(store, cal.id, cal.account_id, href, std::move(shown.events));
}

// Removes the resource's local events unless queued changes owe them to
// the server; deleted counts a removal.
bool delete_unless_owed(Store& store, const CalendarInfo& cal, const std::string& href, int32_t& deleted) {
  bool kept = false;
  if (!write_unless_owed(store, cal, href, kept, [&] { return store.delete_cal_events_by_href(cal.id, href); }))
    return false;
  if (kept) {
    store.queue_note_server_copy(cal.account_id, "cal_", "calendar_id", cal.id, href, "server_ics", "", "");
  } else {
    deleted += 1;
  }
  return true;
}

// One calendar's part of a sync: the client, the store, the calendar as
// stored, the run's counters, and why the calendar failed.
struct CalendarStep : DavCollectionStep {
  CalendarStep(const CalDav& d, Store& st, CalendarInfo& c, CalSyncOutcome& o) : dav(d), store(st), cal(c), out(o) {}

  const CalDav& dav;
  Store& store;
  CalendarInfo& cal;
  CalSyncOutcome& out;
};

// Fetches the listed members the store does not hold in the listed
// version; gone collects those deleted on the server since the listing.
bool fetch_changed(CalendarStep& s, const std::vector<DavMember>& listed, std::vector<std::string>& gone) {
  std::vector<DavMember> wanted =
      dav_changed_members(listed, s.store.cal_etags_by_href(s.cal.id),
                          s.store.queue_owed_shown_etags(s.cal.account_id, "cal_", "calendar_id", s.cal.id));
  DavMemberSink sink{[&](const std::string& href, const std::string& etag, const std::string& data) {
                       s.changed = true;
                       return apply_resource_to_store(s.store, s.cal, href, etag, data, s.out.fetched);
                     },
                     [&](const std::string& href) {
                       gone.push_back(href);
                       return true;
                     }};
  return dav_fetch_members(s.dav, s.dav.resolve(s.cal.path), multiget_form(), wanted, sink, s);
}

// Removes the local events of resources the server no longer has, unless
// queued changes still owe them to it.
bool remove_gone(CalendarStep& s, const std::vector<std::string>& hrefs) {
  for (const std::string& href : hrefs) {
    s.changed = true;
    if (!delete_unless_owed(s.store, s.cal, href, s.out.deleted))
      return s.fail("calendar resource could not be removed: " + href, "local");
  }
  return true;
}

// Reads the calendar's resources overlapping [from, to) with a
// calendar-query, fetches those that changed, and removes the local
// resources starting inside the window that the server no longer has.
bool full_window_refresh(CalendarStep& s, int64_t from, int64_t to) {
  DavResponse r = report(s.dav, s.cal, calendar_query_body(from, to));
  if (!r.ok) return s.fail(r.error);
  if (!is_2xx(r.status)) return s.fail_status(s.dav, "calendar-query", r);
  DavListing listing;
  if (!dav_read_listing(s.dav, r.body, listing)) return s.fail("calendar-query answer cut short");
  std::vector<std::string> gone;
  if (!fetch_changed(s, listing.present, gone)) return false;

  // Only a resource whose master starts inside the window may be missing
  // from the answer for being gone: one starting outside it is simply not
  // in it. Even such a one may start outside it on the server (another
  // client moved it, or the start here is a change not written yet), so it
  // is asked for, and gone only where the server says so. One the server
  // has never had (no entity tag) is missing for that reason alone.
  std::set<std::string> seen;
  for (const DavMember& m : listing.present) seen.insert(m.href);
  std::map<std::string, int64_t> master_start;
  for (const CalEvent& e : s.store.list_cal_events(s.cal.id)) {
    if (e.recurrence_id.empty() && !e.etag.empty()) master_start[e.href] = e.start_epoch;
  }
  std::vector<DavMember> unseen;
  for (const auto& [href, start] : master_start) {
    if (seen.count(href) == 0 && from <= start && start < to) unseen.push_back({href, "", -1});
  }
  return fetch_changed(s, unseen, gone) && remove_gone(s, gone);
}

// Brings one calendar up to date from its stored token; a read of the
// window stands in for the whole calendar where that is needed.
bool sync_calendar(CalendarStep& s, const CalendarInfo& remote, const CalendarInfo* stored, int64_t from,
                   int64_t to) {
  DavCollectionSync c;
  c.url = s.dav.resolve(s.cal.path);
  c.any_refusal = true;
  c.stored_token = stored ? stored->sync_token : "";
  c.stored_ctag = stored ? stored->ctag : "";
  c.remote_ctag = remote.ctag;
  c.fetch_changed = [&](const std::vector<DavMember>& listed, std::vector<std::string>& gone) {
    return fetch_changed(s, listed, gone);
  };
  c.remove_gone = [&](const std::vector<std::string>& gone) { return remove_gone(s, gone); };
  c.read_whole = [&] { return full_window_refresh(s, from, to); };
  c.save = [&](const std::string& token, const std::string& ctag) {
    if (!token.empty()) s.cal.sync_token = token;
    s.cal.ctag = ctag;
    return s.store.upsert_calendar(s.cal) || s.fail("calendar could not be stored: " + s.cal.path, "local");
  };
  bool synced = dav_sync_with_rereads(s.store, s.cal.id, s.dav, c, s);
  if (s.used_token_fallback) s.out.used_token_fallback = true;
  return synced;
}

// Records a failure of the store's in the run's outcome; the run goes on
// and fails at its end.
void record_failure(CalSyncOutcome& out, const std::string& error) {
  DavStepFailure failure;
  failure.fail(error, "local");
  dav_add_failure(out.error, out.category, failure);
}

bool contains_path(const std::vector<CalendarInfo>& list, const std::string& path) {
  for (const CalendarInfo& c : list) {
    if (c.path == path) return true;
  }
  return false;
}

}  // namespace

bool replace_resource_events(Store& store, const std::string& calendar_id, const std::string& account_id,
                             const std::string& href, std::vector<CalEvent> events) {
  // The old copy goes and the new one comes in one transaction, so a
  // refused write leaves the old events rather than none.
  return in_one_transaction(store, [&] {
    return write_resource_events(store, calendar_id, account_id, href, std::move(events));
  });
}

bool take_written_version(Store& store, const std::string& calendar_id, const std::string& account_id,
                          const std::string& href, const std::string& etag, const std::vector<CalEvent>& written,
                          const std::vector<CalEvent>& written_from) {
  return in_one_transaction(store, [&] {
    std::vector<CalEvent> now = cal_events_as_read(store.list_cal_events_by_href(calendar_id, href));
    EventMerge merged = cal_merge_events(written_from, now, written, true);
    for (CalEvent& e : merged.events) {
      e.href = href;
      e.etag = etag;
    }
    return write_resource_events(store, calendar_id, account_id, href, std::move(merged.events));
  });
}

bool apply_resource_to_store(Store& store, const CalendarInfo& cal, const std::string& href,
                             const std::string& etag, const std::string& ics, int32_t& fetched) {
  std::vector<CalEvent> events = ics_parse_events(ics, href, etag);
  size_t count = events.size();
  bool kept = false;
  if (!in_one_transaction(store, [&] {
        kept = store.queue_owes_resource(cal.account_id, "cal_", "calendar_id", cal.id, href);
        if (kept) return show_unwritten_on(store, cal, href, events);
        return write_resource_events(store, cal.id, cal.account_id, href, std::move(events));
      }))
    return false;
  if (kept) {
    store.queue_note_server_copy(cal.account_id, "cal_", "calendar_id", cal.id, href, "server_ics", etag, ics);
  } else {
    fetched += static_cast<int32_t>(count);
  }
  return true;
}

CalSyncOutcome caldav_sync_account(Store& store, const Account& account, const std::string& secret,
                                   int64_t window_start, int64_t window_end,
                                   const std::function<bool()>& cancel) {
  CalSyncOutcome out;
  CalDav dav = dav_client_for(account, secret);
  if (dav.base_url.empty()) {
    out.ok = true;
    out.no_caldav = true;
    return out;
  }

  std::vector<CalendarInfo> remote;
  bool no_caldav = false;
  if (!caldav_discover(dav, remote, no_caldav, out.error, out.category)) return out;
  if (no_caldav) {
    out.ok = true;
    out.no_caldav = true;
    return out;
  }
  for (CalendarInfo& r : remote) r.path = dav.stored_href(r.path);

  for (const CalendarInfo& local : store.list_calendars(account.id)) {
    if (!contains_path(remote, local.path) && !store.delete_calendar(local.id))
      record_failure(out, "calendar could not be removed: " + local.path);
  }

  for (const CalendarInfo& r : remote) {
    if (cancel && cancel()) {
      out.cancelled = true;
      return out;
    }
    CalendarInfo stored;
    bool known = store.get_calendar_by_path(account.id, r.path, stored);
    // The token and ctag stay those of the last completed step: a calendar
    // seen for the first time has none, so that a failed first sync is
    // started again from nothing rather than from the listing's token.
    CalendarInfo fresh = r;
    fresh.account_id = account.id;
    fresh.sync_token = known ? stored.sync_token : "";
    fresh.ctag = known ? stored.ctag : "";
    if (known) {
      fresh.id = stored.id;
      fresh.visible = stored.visible;
    }
    out.calendar_count += 1;
    CalendarInfo cal;
    if (!store.upsert_calendar(fresh) || !store.get_calendar_by_path(account.id, r.path, cal)) {
      // Events can't be kept without their calendar row.
      record_failure(out, "calendar could not be stored: " + r.path);
      continue;
    }
    CalendarStep step(dav, store, cal, out);
    if (!sync_calendar(step, r, known ? &stored : nullptr, window_start, window_end)) {
      if (dav_removed_since_listed(dav, dav.resolve(cal.path), step)) {
        // Another client removed it while this sync ran: gone, as at the
        // next listing, rather than a failure retried until then.
        out.calendar_count -= 1;
        if (!store.delete_calendar(cal.id)) record_failure(out, "calendar could not be removed: " + cal.path);
        continue;
      }
      dav_add_failure(out.error, out.category, step);
    }
    if (step.changed) out.changed_calendars.push_back(cal.id);
  }
  out.ok = out.error.empty();
  return out;
}

}  // namespace orvane
