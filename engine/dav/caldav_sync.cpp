#include "dav/caldav_sync.h"

#include <map>
#include <set>

#include "dav/caldav_discovery.h"
#include "dav/dav_xml.h"
#include "dav/ical_reader.h"
#include "dav/ical_writer.h"

namespace orvane {

namespace {

const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const char kXml[] = "application/xml";
const char kReportProps[] = "<d:prop><d:getetag/><calendar-data/></d:prop>";
const char kCaldavRoot[] = " xmlns=\"urn:ietf:params:xml:ns:caldav\" xmlns:d=\"DAV:\">";
// Bodies beyond this size are refused by some servers.
const size_t kMaxSyncBody = 8191;

std::string sync_collection_body(const std::string& token) {
  return std::string(kXmlDecl) + "<sync-collection xmlns=\"DAV:\"><sync-token>" + xml_escape(token) +
         "</sync-token><sync-level>1</sync-level><prop><getetag/>"
         "<calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\"/></prop></sync-collection>";
}

std::string multiget_head() {
  return std::string(kXmlDecl) + "<calendar-multiget" + kCaldavRoot + kReportProps;
}

const char kMultigetTail[] = "</calendar-multiget>";

std::string calendar_query_body(int64_t from, int64_t to) {
  return std::string(kXmlDecl) + "<calendar-query" + kCaldavRoot + kReportProps +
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

// Removes the resource's local events unless queued changes owe them to
// the server; deleted counts a removal.
bool delete_unless_owed(Store& store, const CalendarInfo& cal, const std::string& href, int32_t& deleted) {
  bool kept = false;
  if (!write_unless_owed(store, cal, href, kept, [&] { return store.delete_cal_events_by_href(cal.id, href); }))
    return false;
  if (!kept) deleted += 1;
  return true;
}

// Fetches the hrefs' resources by calendar-multiget and stores them;
// all_stored turns false when the store refused one of them.
bool fetch_by_multiget(const CalDav& dav, Store& store, const CalendarInfo& cal,
                       const std::vector<std::string>& hrefs, int32_t& fetched, bool& all_stored,
                       std::string& error) {
  std::vector<std::string> bodies;
  if (!multiget_bodies(multiget_head(), kMultigetTail, hrefs, bodies)) {
    error = "calendar-multiget href too long to request";
    return false;
  }
  for (const std::string& body : bodies) {
    DavResponse r = report(dav, cal, body);
    if (!r.ok) {
      error = r.error;
      return false;
    }
    if (!is_2xx(r.status)) {
      error = "calendar-multiget failed with HTTP " + std::to_string(r.status);
      return false;
    }
    for (const std::string& block : response_blocks(r.body)) {
      std::string href = elem_text(block, "href");
      std::string data = elem_text(block, "calendar-data");
      if (href.empty() || data.empty()) continue;
      all_stored &= apply_resource_to_store(store, cal, href, elem_text(block, "getetag"), data, fetched);
    }
  }
  return true;
}

// One sync-collection round for a calendar from token (empty: from the
// start). invalid_token says the server refused the token, which the caller
// answers with a fallback rather than a failure. Only a completed round
// moves the calendar's token and ctag on.
bool sync_collection_step(const CalDav& dav, Store& store, CalendarInfo& cal, const CalendarInfo& remote,
                          CalSyncOutcome& outcome, const std::string& token, bool& invalid_token,
                          bool& changed, std::string& error) {
  invalid_token = false;
  std::string body = sync_collection_body(token);
  if (body.size() > kMaxSyncBody) {
    // A token too long to send is as good as one the server refused.
    invalid_token = true;
    error = "sync token too long to send";
    return false;
  }
  DavResponse r = report(dav, cal, body);
  if (!r.ok) {
    error = r.error;
    return false;
  }
  // Some servers answer a token they no longer know with a 500 rather
  // than with the precondition error.
  if (((r.status == 400 || r.status == 403 || r.status == 409) &&
       (r.body.find("valid-sync-token") != std::string::npos || !token.empty())) ||
      (r.status == 500 && !token.empty())) {
    invalid_token = true;
    error = "sync-collection refused the sync token with HTTP " + std::to_string(r.status);
    return false;
  }
  if (!is_2xx(r.status)) {
    error = "sync-collection failed with HTTP " + std::to_string(r.status);
    return false;
  }

  std::string new_token = elem_text(r.body, "sync-token");
  std::vector<std::string> to_fetch;
  bool all_stored = true;
  for (const std::string& block : response_blocks(r.body)) {
    std::string href = elem_text(block, "href");
    if (href.empty()) continue;
    if (response_status(block).find("404") != std::string::npos) {
      all_stored &= delete_unless_owed(store, cal, href, outcome.deleted);
      changed = true;
      continue;
    }
    std::string data = elem_text(block, "calendar-data");
    if (data.empty()) {
      to_fetch.push_back(href);
      continue;
    }
    all_stored &= apply_resource_to_store(store, cal, href, elem_text(block, "getetag"), data, outcome.fetched);
    changed = true;
  }
  if (!to_fetch.empty()) {
    if (!fetch_by_multiget(dav, store, cal, to_fetch, outcome.fetched, all_stored, error)) return false;
    changed = true;
  }

  // A change the store refused keeps the old token and ctag, so the next
  // run is sent that change again instead of skipping it.
  if (!all_stored) return true;
  if (!new_token.empty()) cal.sync_token = new_token;
  cal.ctag = remote.ctag;
  store.upsert_calendar(cal);
  return true;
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

bool apply_resource_to_store(Store& store, const CalendarInfo& cal, const std::string& href,
                             const std::string& etag, const std::string& ics, int32_t& fetched) {
  std::vector<CalEvent> events = ics_parse_events(ics, href, etag);
  size_t count = events.size();
  bool kept = false;
  if (!write_unless_owed(store, cal, href, kept, [&] {
        return write_resource_events(store, cal.id, cal.account_id, href, std::move(events));
      }))
    return false;
  if (!kept) fetched += static_cast<int32_t>(count);
  return true;
}

bool full_window_refresh(const CalDav& dav, Store& store, const CalendarInfo& cal, int64_t from,
                         int64_t to, int32_t& fetched, int32_t& deleted, std::string& error) {
  DavResponse r = report(dav, cal, calendar_query_body(from, to));
  if (!r.ok) {
    error = r.error;
    return false;
  }
  if (!is_2xx(r.status)) {
    error = "calendar-query failed with HTTP " + std::to_string(r.status);
    return false;
  }
  std::set<std::string> seen;
  for (const std::string& block : response_blocks(r.body)) {
    std::string href = elem_text(block, "href");
    if (!href.empty()) seen.insert(href);
    std::string data = elem_text(block, "calendar-data");
    if (!data.empty()) apply_resource_to_store(store, cal, href, elem_text(block, "getetag"), data, fetched);
  }

  // Only a resource whose master starts inside the window can be known to
  // be gone: one starting before it is simply not in the answer. One the
  // server has never had (no entity tag) is missing for that reason alone.
  std::map<std::string, int64_t> master_start;
  for (const CalEvent& e : store.list_cal_events(cal.id)) {
    if (e.recurrence_id.empty() && !e.etag.empty()) master_start[e.href] = e.start_epoch;
  }
  for (const auto& [href, start] : master_start) {
    if (seen.count(href) == 0 && from <= start && start < to) delete_unless_owed(store, cal, href, deleted);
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
  if (!caldav_discover(dav, remote, no_caldav, out.error)) return out;
  if (no_caldav) {
    out.ok = true;
    out.no_caldav = true;
    return out;
  }

  for (const CalendarInfo& local : store.list_calendars(account.id)) {
    if (!contains_path(remote, local.path)) store.delete_calendar(local.id);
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
    CalendarInfo cal;
    if (!store.upsert_calendar(fresh) || !store.get_calendar_by_path(account.id, r.path, cal)) {
      // Events can't be kept without their calendar row: stop rather than
      // report a run that stored nothing as a success.
      out.error = "calendar could not be stored: " + r.path;
      out.category = "local";
      return out;
    }
    out.calendar_count += 1;

    bool invalid_token = false;
    bool changed = false;
    std::string error;
    if (known && !stored.sync_token.empty()) {
      if (sync_collection_step(dav, store, cal, r, out, stored.sync_token, invalid_token, changed, error)) {
        if (!changed) continue;
      } else if (!invalid_token) {
        out.error = error;
        return out;
      } else {
        out.used_token_fallback = true;
        if (r.ctag.empty() || r.ctag != stored.ctag) {
          if (!full_window_refresh(dav, store, cal, window_start, window_end, out.fetched, out.deleted,
                                   out.error)) {
            return out;
          }
        }
        // A fresh token for the next run. The fallback is taken once: a
        // server that fails this too is failing, not refusing a token.
        if (!sync_collection_step(dav, store, cal, r, out, "", invalid_token, changed, error)) {
          out.error = error;
          return out;
        }
      }
    } else if (sync_collection_step(dav, store, cal, r, out, "", invalid_token, changed, error)) {
      if (!changed) continue;
    } else if (!full_window_refresh(dav, store, cal, window_start, window_end, out.fetched, out.deleted,
                                    out.error)) {
      return out;
    } else {
      cal.ctag = r.ctag;
      store.upsert_calendar(cal);
    }
    out.changed_calendars.push_back(cal.id);
  }
  out.ok = true;
  return out;
}

}  // namespace orvane
