/*
 * Removes and adds the cal_fts rows of events. The insert does not look for an earlier row, so
 * replacing an event's text takes a cal_fts_delete of its id first.
 */
#include "store/cal_fts_rows.h"

#include "store/fts_text.h"
#include "store/sql.h"

namespace orvane {

bool cal_fts_delete(sqlite3* db, const std::vector<std::string>& ids) {
  // FTS5 keeps the column values in cal_fts_content, where c0 is event_id.
  return run_for_each(
      db, "DELETE FROM cal_fts WHERE rowid IN (SELECT id FROM cal_fts_content WHERE c0=?)", ids);
}

bool cal_fts_insert(sqlite3* db, const std::string& id, const CalEvent& e) {
  Statement st(db,
               "INSERT INTO cal_fts(event_id,title,description,location,participants) "
               "VALUES(?,?,?,?,?)");
  st.bind_all(id, fts_segment_text(e.title), fts_segment_text(e.description),
              fts_segment_text(e.location), fts_segment_text(participants_text(e)));
  return st.run();
}

}  // namespace orvane
