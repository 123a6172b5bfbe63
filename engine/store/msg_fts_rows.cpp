/*
 * Deletes and inserts the msg_fts rows that share a rowid with their row in messages. Both
 * msg_fts_insert overloads run the same SQL through insert_rows and differ only in what the
 * statement is made from.
 */
#include "store/msg_fts_rows.h"

#include "store/fts_text.h"
#include "store/sql.h"

namespace orvane {

// For an id without a message row the subquery gives NULL, which matches nothing.
bool msg_fts_delete(sqlite3* db, const std::vector<std::string>& ids) {
  return run_for_each(
      db, "DELETE FROM msg_fts WHERE rowid=(SELECT rowid FROM messages WHERE id=?)", ids);
}

namespace {

const char* const kInsert =
    "INSERT INTO msg_fts(rowid,message_id,subject,from_addr,to_addrs,body_text) "
    "VALUES(?,?,?,?,?,?)";

bool insert_rows(Statement& st, const std::vector<MsgFtsRow>& rows) {
  bool ok = st.ok();
  for (const MsgFtsRow& r : rows) {
    st.bind_all(r.rowid, r.id, fts_segment_text(r.subject), fts_segment_text(r.from),
                fts_segment_text(r.to), fts_segment_text(r.body_text));
    // run() stands before ok so that a failed row does not keep the later ones from being
    // inserted.
    ok = st.run() && ok;
    st.reset();
  }
  return ok;
}

}  // namespace

bool msg_fts_insert(sqlite3* db, const std::vector<MsgFtsRow>& rows) {
  Statement st(db, kInsert);
  return insert_rows(st, rows);
}

bool msg_fts_insert(StatementCache& statements, const std::vector<MsgFtsRow>& rows) {
  Statement st(statements, kInsert);
  return insert_rows(st, rows);
}

}  // namespace orvane
