/*
 * Stores calendars and their events, keeping each event's row in step with its full-text row.
 * Calendar paths and event hrefs pass through href_normal_form both when written and when looked
 * up, so two spellings of one address meet on the same row. An event is identified by calendar,
 * href, icsuid and recurrence_id together, so several rows can share one href, and the by-href
 * methods act on that whole group. Methods that touch more than one table group their steps in a
 * savepoint, and leaving before release gives the steps up.
 */
#include <utility>

#include "store/base/ids.h"
#include "store/base/json_lists.h"
#include "store/cal_event_row.h"
#include "store/cal_fts_rows.h"
#include "store/href.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

// Inserts the calendar or refreshes the row that already has this account and path. On a conflict
// the stored id stays, even when the record carries another, so events that point at the calendar
// through calendar_id keep their parent.
bool Store::upsert_calendar(const CalendarInfo& c) {
  std::lock_guard lock(mu);
  // visible is the user's choice: a server refresh never resets it.
  Statement st(db,
               "INSERT INTO calendars(id,account_id,path,name,description,color,sort_order,"
               "read_only,visible,ctag,sync_token) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
               "ON CONFLICT(account_id,path) DO UPDATE SET name=excluded.name, "
               "description=excluded.description, color=excluded.color, "
               "sort_order=excluded.sort_order, read_only=excluded.read_only, "
               "ctag=excluded.ctag, sync_token=excluded.sync_token");
  st.bind_all(c.id.empty() ? make_id("cal") : c.id, c.account_id, href_normal_form(c.path), c.name, c.description,
              c.color, c.sort_order, c.read_only, c.visible, c.ctag, c.sync_token);
  return st.run();
}

// An empty account_id lists the calendars of all accounts; get_calendar relies on that. The
// account test appears twice, once for the SQL text and once for the bind, and the two must agree
// or the placeholder and its value no longer match.
std::vector<CalendarInfo> Store::list_calendars(const std::string& account_id) {
  std::lock_guard lock(mu);
  std::string sql =
      "SELECT id,account_id,path,name,description,color,sort_order,read_only,visible,ctag,"
      "sync_token FROM calendars";
  if (!account_id.empty()) sql += " WHERE account_id=?";
  sql += " ORDER BY sort_order,name";
  Statement st(db, sql);
  if (!account_id.empty()) st.bind_all(account_id);
  std::vector<CalendarInfo> out;
  while (st.next_row()) {
    // The column numbers follow the SELECT list above, so a column added in the middle shifts
    // every index after it.
    CalendarInfo c;
    c.id = st.text(0);
    c.account_id = st.text(1);
    c.path = st.text(2);
    c.name = st.text(3);
    c.description = st.text(4);
    c.color = st.text(5);
    c.sort_order = st.int32(6);
    c.read_only = st.flag(7);
    c.visible = st.flag(8);
    c.ctag = st.text(9);
    c.sync_token = st.text(10);
    out.push_back(std::move(c));
  }
  return out;
}

// Looks through the calendars of all accounts for the id. The list is a private copy, so the match
// can be moved out of it; out is untouched when nothing matches.
bool Store::get_calendar(const std::string& id, CalendarInfo& out) {
  for (CalendarInfo& c : list_calendars("")) {
    if (c.id == id) {
      out = std::move(c);
      return true;
    }
  }
  return false;
}

bool Store::get_calendar_by_path(const std::string& account_id, const std::string& path,
                                 CalendarInfo& out) {
  // upsert_calendar stores paths in normal form, so the wanted path has to be brought to the same
  // form before a plain string comparison can match.
  std::string wanted = href_normal_form(path);
  for (CalendarInfo& c : list_calendars(account_id)) {
    if (c.path == wanted) {
      out = std::move(c);
      return true;
    }
  }
  return false;
}

// Removes the calendar with its events, their full-text rows and its dav_rereads rows. An unknown
// id returns false before anything is deleted.
bool Store::delete_calendar(const std::string& id) {
  std::lock_guard lock(mu);
  CalendarInfo c;
  if (!get_calendar(id, c)) return false;
  // The full-text rows are found through the event rows, so they go first;
  // through idx_cal_fts_event, since FTS5 does not index event_id.
  static const char* const kSteps[] = {
      "DELETE FROM cal_fts WHERE rowid IN (SELECT id FROM cal_fts_content WHERE c0 IN "
      "(SELECT id FROM cal_events WHERE calendar_id=?))",
      "DELETE FROM cal_events WHERE calendar_id=?",
      "DELETE FROM dav_rereads WHERE collection_id=?",
      "DELETE FROM calendars WHERE id=?",
  };
  Savepoint sp(db);
  // Each step has exactly one placeholder, the calendar id, which lets a single bind serve them
  // all. A new step has to keep to that, and has to come before the cal_events delete if it finds
  // its rows through the events.
  for (const char* sql : kSteps) {
    Statement st(db, sql);
    st.bind_all(id);
    if (!st.run()) return false;
  }
  return sp.release();
}

bool Store::set_calendar_visible(const std::string& id, bool visible) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE calendars SET visible=? WHERE id=?");
  st.bind_all(visible, id);
  return st.run();
}

namespace {

// The stored id of the event's identity, or "" when there is none.
std::string stored_event_id(sqlite3* db, const CalEvent& e) {
  // The four columns are the same ones write_event_row names in its conflict clause. Both must use
  // the same identity, or an event judged new here could land on an existing row there.
  Statement st(db,
               "SELECT id FROM cal_events WHERE calendar_id=? AND href=? AND icsuid=? AND "
               "recurrence_id=?");
  st.bind_all(e.calendar_id, href_normal_form(e.href), e.icsuid, e.recurrence_id);
  return st.next_row() ? st.text(0) : std::string();
}

// Inserts the event, or overwrites the row that holds its identity. The update leaves out id and
// the four identity columns, so an existing row keeps its id and the full-text row that refers to
// it stays reachable.
bool write_event_row(sqlite3* db, const std::string& id, const CalEvent& e) {
  Statement st(
      db, std::string("INSERT INTO cal_events(") + kCalEventColumns +
              ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
              "ON CONFLICT(calendar_id,href,icsuid,recurrence_id) DO UPDATE SET "
              "account_id=excluded.account_id, etag=excluded.etag, ics=excluded.ics, "
              "title=excluded.title, description=excluded.description, location=excluded.location, "
              "status=excluded.status, organizer_name=excluded.organizer_name, "
              "organizer_email=excluded.organizer_email, attendees_json=excluded.attendees_json, "
              "start_epoch=excluded.start_epoch, end_epoch=excluded.end_epoch, "
              "start_raw=excluded.start_raw, end_raw=excluded.end_raw, all_day=excluded.all_day, "
              "tzid=excluded.tzid, rrule=excluded.rrule, exdates_json=excluded.exdates_json, "
              "rdates_json=excluded.rdates_json, recurrence_epoch=excluded.recurrence_epoch, "
              "has_alarm=excluded.has_alarm, alarm_offset_seconds=excluded.alarm_offset_seconds, "
              "sequence_no=excluded.sequence_no");
  // The values are bound by position and must follow the order of kCalEventColumns. Attendees and
  // the exdates and rdates lists are stored as JSON text.
  st.bind_all(id, e.calendar_id, e.account_id, e.icsuid, href_normal_form(e.href), e.etag, e.ics, e.title,
              e.description, e.location, e.status, e.organizer_name, e.organizer_email,
              attendees_json_of(e.attendees), e.start_epoch, e.end_epoch, e.start_raw, e.end_raw,
              e.all_day, e.tzid, e.rrule, string_list_json(e.exdates), string_list_json(e.rdates),
              e.recurrence_id, e.recurrence_epoch, e.has_alarm, e.alarm_offset_seconds,
              e.sequence_no);
  return st.run();
}

// Writes the event's full-text row in place of its old one; a new event has
// none to remove, since every path that deletes events deletes their
// full-text rows with them.
bool write_event_fts(sqlite3* db, const std::string& id, const CalEvent& e, bool is_new) {
  if (!is_new && !cal_fts_delete(db, {id})) return false;
  return cal_fts_insert(db, id, e);
}

}  // namespace

// Finds the id first, then writes the row and its full-text row under that id. For example, if the
// identity is stored as evt_7 and the record says evt_9, both writes use evt_7; if nothing is
// stored, evt_9 is used, and a record with an empty id gets one from make_row_id.
bool Store::upsert_cal_event(const CalEvent& e) {
  std::lock_guard lock(mu);
  // A stored event keeps its id whatever the record carries; a record id is
  // used for a new row so a refresh can carry ids over from rows it deleted.
  std::string id = stored_event_id(db, e);
  bool is_new = id.empty();
  if (is_new) id = e.id.empty() ? make_row_id("evt") : e.id;
  // The row and its full-text row land together: an event is never stored
  // without being findable, nor findable under stale text.
  Savepoint sp(db);
  // The full-text write runs after the row write succeeds, and a failure of either returns before
  // the release.
  if (!write_event_row(db, id, e) || !write_event_fts(db, id, e, is_new)) return false;
  return sp.release();
}

// Events that start at the same moment are ordered by id, so the order is the same from one call
// to the next.
std::vector<CalEvent> Store::list_cal_events(const std::string& calendar_id) {
  std::lock_guard lock(mu);
  Statement st(db, std::string("SELECT ") + kCalEventColumns +
                       " FROM cal_events WHERE calendar_id=? ORDER BY start_epoch,id");
  st.bind_all(calendar_id);
  std::vector<CalEvent> out;
  while (st.next_row()) out.push_back(row_cal_event(st));
  return out;
}

// Returns all rows stored under one href, which can be several because icsuid and recurrence_id
// also belong to an event's identity.
std::vector<CalEvent> Store::list_cal_events_by_href(const std::string& calendar_id,
                                                     const std::string& href) {
  std::lock_guard lock(mu);
  // The same order as list_cal_events. The unary plus keeps the planner on
  // the identity index: left to itself it walks the whole calendar through
  // the start-time index to save sorting a handful of rows.
  Statement st(db, std::string("SELECT ") + kCalEventColumns +
                       " FROM cal_events WHERE calendar_id=? AND href=? ORDER BY +start_epoch,id");
  st.bind_all(calendar_id, href_normal_form(href));
  std::vector<CalEvent> out;
  while (st.next_row()) out.push_back(row_cal_event(st));
  return out;
}

bool Store::get_cal_event(const std::string& id, CalEvent& out) {
  std::lock_guard lock(mu);
  Statement st(db, std::string("SELECT ") + kCalEventColumns + " FROM cal_events WHERE id=?");
  st.bind_all(id);
  if (!st.next_row()) return false;
  out = row_cal_event(st);
  return true;
}

// Gives one etag per href. Rows that share an href fall on the same key and the one read last
// stands; set_cal_etag_by_href writes the etag to all rows of an href, which keeps them equal.
std::map<std::string, std::string> Store::cal_etags_by_href(const std::string& calendar_id) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT href,etag FROM cal_events WHERE calendar_id=?");
  st.bind_all(calendar_id);
  std::map<std::string, std::string> out;
  while (st.next_row()) out[st.text(0)] = st.text(1);
  return out;
}

// Deletes all events under the href. The full-text step runs first because it finds its rows
// through cal_events, which the second step empties. An href with no events is not an error and
// returns true.
bool Store::delete_cal_events_by_href(const std::string& calendar_id, const std::string& href) {
  std::lock_guard lock(mu);
  static const char* const kSteps[] = {
      "DELETE FROM cal_fts WHERE rowid IN (SELECT id FROM cal_fts_content WHERE c0 IN "
      "(SELECT id FROM cal_events WHERE calendar_id=? AND href=?))",
      "DELETE FROM cal_events WHERE calendar_id=? AND href=?",
  };
  Savepoint sp(db);
  for (const char* sql : kSteps) {
    Statement st(db, sql);
    st.bind_all(calendar_id, href_normal_form(href));
    if (!st.run()) return false;
  }
  return sp.release();
}

bool Store::set_cal_etag_by_href(const std::string& calendar_id, const std::string& href,
                                 const std::string& etag) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE cal_events SET etag=? WHERE calendar_id=? AND href=?");
  st.bind_all(etag, calendar_id, href_normal_form(href));
  return st.run();
}

// Renames the href on all of its rows in place. Event ids do not change, so the full-text rows,
// which are tied to the event id, need no rewrite. If the new href already holds an event with the
// same icsuid and recurrence_id, the unique identity makes the update fail and the method returns
// false.
bool Store::move_cal_resource(const std::string& calendar_id, const std::string& href,
                              const std::string& new_href) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE cal_events SET href=? WHERE calendar_id=? AND href=?");
  st.bind_all(href_normal_form(new_href), calendar_id, href_normal_form(href));
  return st.run();
}

}  // namespace orvane
