// Brings hrefs stored before the store kept them in one spelling to their
// normal form, once. Where a resource was stored under two spellings (the
// copy the engine wrote and the one its server listed back), one copy
// stays: the one holding a local edit, else the one queued changes name,
// else the server's; queued changes that named the other follow it.

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "store/base/json_util.h"
#include "store/cal_fts_rows.h"
#include "store/href.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/store_meta.h"

namespace orvane {

namespace {

constexpr const char* kHrefsNormalKey = "hrefs_normal_form";

// A resource spelling: its collection's id and the href as stored.
using Spelling = std::pair<std::string, std::string>;

// Collection paths in normal form, unless another collection of the
// account already has that one (it stays as it is, and the next sync,
// which lists the collection once, drops it as vanished).
bool normalise_paths(sqlite3* db, const std::string& table) {
  std::set<std::pair<std::string, std::string>> taken;
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> rows;  // id, (account, path)
  {
    Statement st(db, "SELECT id,account_id,path FROM " + table);
    while (st.next_row()) {
      taken.insert({st.text(1), st.text(2)});
      rows.push_back({st.text(0), {st.text(1), st.text(2)}});
    }
    if (st.failed()) return false;
  }
  Statement up(db, "UPDATE " + table + " SET path=? WHERE id=?");
  for (const auto& [id, where] : rows) {
    std::string normal = href_normal_form(where.second);
    if (normal == where.second || !taken.insert({where.first, normal}).second) continue;
    up.bind_all(normal, id);
    if (!up.run()) return false;
    up.reset();
  }
  return true;
}

struct QueuedChange {
  std::string id;
  json payload;
};

// The calendar and contact changes waiting in the queue, whatever their
// status, and the resources they name as spelled there.
bool queued_changes(sqlite3* db, std::vector<QueuedChange>& out, std::set<Spelling>& named) {
  Statement st(db, "SELECT id,payload_json FROM op_queue WHERE substr(kind,1,4)='cal_' OR substr(kind,1,5)='card_'");
  while (st.next_row()) {
    json payload = json::parse(st.text(1), nullptr, false);
    if (!payload.is_object()) continue;
    std::string href = js_value(payload, "href", "");
    named.insert({js_value(payload, "calendar_id", ""), href});
    named.insert({js_value(payload, "book_id", ""), href});
    out.push_back({st.text(0), std::move(payload)});
  }
  return !st.failed();
}

struct EventRow {
  std::string id;
  std::string key;  // UID and recurrence id
};

// Events: of each resource stored under several spellings one spelling's
// events stay. remap leads from each dropped event to the kept event of the
// same UID and recurrence id, when there is one.
bool normalise_events(sqlite3* db, const std::set<Spelling>& named, std::map<std::string, std::string>& remap) {
  // (calendar, normal href) -> spelling -> its events
  std::map<Spelling, std::map<std::string, std::vector<EventRow>>> resources;
  {
    Statement st(db, "SELECT id,calendar_id,href,icsuid,recurrence_id FROM cal_events");
    while (st.next_row()) {
      resources[{st.text(1), href_normal_form(st.text(2))}][st.text(2)].push_back(
          {st.text(0), st.text(3) + '\x1f' + st.text(4)});
    }
    if (st.failed()) return false;
  }
  Statement del(db, "DELETE FROM cal_events WHERE id=?");
  Statement up(db, "UPDATE cal_events SET href=? WHERE calendar_id=? AND href=?");
  for (const auto& [resource, spellings] : resources) {
    const auto& [calendar_id, normal] = resource;
    std::string kept = spellings.count(normal) ? normal : spellings.begin()->first;
    for (const auto& [href, rows] : spellings) {
      if (named.count({calendar_id, href})) kept = href;
    }
    std::map<std::string, std::string> kept_ids;
    for (const EventRow& e : spellings.at(kept)) kept_ids[e.key] = e.id;
    for (const auto& [href, rows] : spellings) {
      if (href == kept) continue;
      std::vector<std::string> dropped;
      for (const EventRow& e : rows) {
        dropped.push_back(e.id);
        if (kept_ids.count(e.key)) remap[e.id] = kept_ids[e.key];
      }
      if (!cal_fts_delete(db, dropped)) return false;
      for (const std::string& id : dropped) {
        del.bind_all(id);
        if (!del.run()) return false;
        del.reset();
      }
    }
    if (kept == normal) continue;
    up.bind_all(normal, calendar_id, kept);
    if (!up.run()) return false;
    up.reset();
  }
  return true;
}

struct ContactRow {
  std::string id;
  std::string href;
  int rank = 0;  // higher stays
};

// Contacts: of each card stored under several spellings one row stays, the
// one with a local edit or a conflict first.
bool normalise_contacts(sqlite3* db, const std::set<Spelling>& named, std::map<std::string, std::string>& remap) {
  std::map<Spelling, std::vector<ContactRow>> cards;  // (book, normal href) -> rows
  {
    Statement st(db, "SELECT id,book_id,href,dirty,conflict FROM contacts");
    while (st.next_row()) {
      std::string href = st.text(2);
      std::string normal = href_normal_form(href);
      int rank = (st.flag(3) ? 8 : 0) + (st.flag(4) ? 4 : 0) + (named.count({st.text(1), href}) ? 2 : 0) +
                 (href == normal ? 1 : 0);
      cards[{st.text(1), normal}].push_back({st.text(0), href, rank});
    }
    if (st.failed()) return false;
  }
  Statement del(db, "DELETE FROM contacts WHERE id=?");
  Statement up(db, "UPDATE contacts SET href=? WHERE id=?");
  for (const auto& [card, rows] : cards) {
    const ContactRow* kept = &rows.front();
    for (const ContactRow& r : rows) {
      if (r.rank > kept->rank) kept = &r;
    }
    for (const ContactRow& r : rows) {
      if (&r == kept) continue;
      remap[r.id] = kept->id;
      del.bind_all(r.id);
      if (!del.run()) return false;
      del.reset();
    }
    if (kept->href == card.second) continue;
    up.bind_all(card.second, kept->id);
    if (!up.run()) return false;
    up.reset();
  }
  return true;
}

// Queued changes name their resource in normal form, and the kept copy of
// a record that was dropped.
bool rewrite_queued(sqlite3* db, std::vector<QueuedChange>& changes, const std::map<std::string, std::string>& remap) {
  Statement up(db, "UPDATE op_queue SET payload_json=? WHERE id=?");
  for (QueuedChange& c : changes) {
    json before = c.payload;
    if (c.payload.contains("href")) c.payload["href"] = href_normal_form(js_value(c.payload, "href", ""));
    for (const char* key : {"event_id", "override_id", "contact_id"}) {
      auto it = remap.find(js_value(c.payload, key, ""));
      if (it != remap.end()) c.payload[key] = it->second;
    }
    if (c.payload == before) continue;
    up.bind_all(json_dump_safe(c.payload), c.id);
    if (!up.run()) return false;
    up.reset();
  }
  return true;
}

}  // namespace

void Store::normalise_stored_hrefs() {
  if (!db || store_meta_is_done(db, kHrefsNormalKey)) return;
  Savepoint sp(db);
  std::vector<QueuedChange> changes;
  std::set<Spelling> named;
  std::map<std::string, std::string> remap;
  bool ok = sp.ok() && normalise_paths(db, "calendars") && normalise_paths(db, "address_books") &&
            queued_changes(db, changes, named) && normalise_events(db, named, remap) &&
            normalise_contacts(db, named, remap) && rewrite_queued(db, changes, remap) &&
            store_meta_put(db, kHrefsNormalKey, "done");
  // A pass that failed leaves everything as it was and runs again at the
  // next start.
  if (ok) sp.release();
}

}  // namespace orvane
