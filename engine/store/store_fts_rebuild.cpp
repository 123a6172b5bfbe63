// Rebuilding full-text rows: the rows of chosen messages, and the one-time
// background pass that re-segments every message and event row.

#include <set>

#include "store/cal_event_row.h"
#include "store/cal_fts_rows.h"
#include "store/msg_fts_rows.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/store_meta.h"

namespace orvane {

namespace {

// Progress of the re-segmentation pass. The keys carry their own generation:
// rows indexed under an earlier segmentation rule are found only partly by
// today's queries, so a database that finished an earlier pass runs this
// one once more from the start.
constexpr const char* kDoneKey = "fts_seg_v2";
constexpr const char* kMessagesDoneKey = "fts_seg_v2_msg";
constexpr const char* kMessageCursorKey = "fts_seg_v2_cursor";
constexpr const char* kEventCursorKey = "fts_seg_v2_cal_cursor";

// A chunk lands whole or not at all: one whose old rows were deleted but
// whose new ones were not all written would leave those messages or events
// unsearchable with the cursor already past them. Returns the rows handled,
// 0 when the chunk was rolled back.
int land_chunk(Savepoint& sp, bool written, size_t fetched) {
  if (!written || !sp.release()) return 0;
  return static_cast<int>(fetched);
}

// Marks the chunk's progress: the cursor at its last row, and the phase
// finished when it came back short.
bool advance(sqlite3* db, const char* cursor_key, const char* done_key, int64_t last_rowid,
             size_t fetched, int n) {
  if (fetched > 0 && !store_meta_put(db, cursor_key, std::to_string(last_rowid))) return false;
  return fetched >= static_cast<size_t>(n) || store_meta_put(db, done_key, "done");
}

int reseg_message_chunk(sqlite3* db, int n) {
  std::vector<MsgFtsRow> rows;
  std::vector<std::string> ids;
  int64_t last_rowid = 0;
  {
    Statement st(db,
                 "SELECT rowid,id,subject,from_addr,to_addrs,body_text FROM messages WHERE "
                 "rowid>? ORDER BY rowid LIMIT ?");
    st.bind_all(store_meta_cursor(db, kMessageCursorKey), n);
    while (st.next_row()) {
      last_rowid = st.int64(0);
      rows.push_back({last_rowid, st.text(1), st.text(2), st.text(3), st.text(4), st.text(5)});
      ids.push_back(rows.back().id);
    }
    if (st.failed()) return 0;
  }
  Savepoint sp(db);
  bool written = sp.ok() && msg_fts_delete(db, ids) && msg_fts_insert(db, rows) &&
                 advance(db, kMessageCursorKey, kMessagesDoneKey, last_rowid, rows.size(), n);
  return land_chunk(sp, written, rows.size());
}

int reseg_event_chunk(sqlite3* db, int n) {
  std::vector<CalEvent> events;
  std::vector<std::string> ids;
  int64_t last_rowid = 0;
  {
    Statement st(db, std::string("SELECT ") + kCalEventColumns +
                         ",rowid FROM cal_events WHERE rowid>? ORDER BY rowid LIMIT ?");
    st.bind_all(store_meta_cursor(db, kEventCursorKey), n);
    while (st.next_row()) {
      events.push_back(row_cal_event(st));
      ids.push_back(events.back().id);
      last_rowid = st.int64(28);
    }
    if (st.failed()) return 0;
  }
  Savepoint sp(db);
  bool written = sp.ok() && cal_fts_delete(db, ids);
  for (size_t i = 0; written && i < events.size(); ++i)
    written = cal_fts_insert(db, ids[i], events[i]);
  written = written && advance(db, kEventCursorKey, kDoneKey, last_rowid, events.size(), n);
  return land_chunk(sp, written, events.size());
}

}  // namespace

bool Store::fts_refresh_rows(const std::vector<std::string>& message_ids) {
  if (message_ids.empty()) return true;
  std::lock_guard lock(mu);
  flush_pending_fts();
  const std::set<std::string> unique(message_ids.begin(), message_ids.end());
  const std::vector<std::string> ids(unique.begin(), unique.end());
  std::vector<MsgFtsRow> rows;
  {
    Statement st(db,
                 "SELECT rowid,id,subject,from_addr,to_addrs,body_text FROM messages WHERE id=?");
    for (const std::string& id : ids) {
      st.bind_all(id);
      if (st.next_row()) {
        rows.push_back({st.int64(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5)});
      } else if (st.failed()) {
        return false;
      }
      st.reset();
    }
  }
  // Old rows go and new ones come together, so a failure leaves every
  // message findable as it was.
  Savepoint sp(db);
  if (!sp.ok() || !msg_fts_delete(db, ids) || !msg_fts_insert(db, rows)) return false;
  return sp.release();
}

int Store::backfill_fts_seg_chunk(int n) {
  std::lock_guard lock(mu);
  flush_pending_fts();
  if (n <= 0 || store_meta_is_done(db, kDoneKey)) return 0;
  if (!store_meta_is_done(db, kMessagesDoneKey)) return reseg_message_chunk(db, n);
  return reseg_event_chunk(db, n);
}

}  // namespace orvane
