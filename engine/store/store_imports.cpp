/*
 * Stores the progress of mail imports: one row per session in import_sessions, and in import_items
 * the set of things a session has dealt with. A session is created once and then rewritten as its
 * state and counters move on, while its items are added, tested and listed under the session id.
 * The two tables are written by separate calls, so a counter and the item it stands for do not
 * change in one step.
 */
#include "store/base/clock.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

bool Store::create_import_session(const ImportSession& s) {
  std::lock_guard lock(mu);
  Statement st(db,
               "INSERT INTO import_sessions(id,account_id,state,account_created,folders_declared,"
               "messages_accepted,messages_skipped,drafts_imported,created_at) "
               "VALUES(?,?,?,?,?,?,?,?,?)");
  // A created_at of 0 means now. The time goes only into the row, since s is const, so a caller
  // that needs it reads the session back.
  st.bind_all(s.id, s.account_id, s.state, s.account_created, s.folders_declared,
              s.messages_accepted, s.messages_skipped, s.drafts_imported,
              s.created_at == 0 ? now_epoch() : s.created_at);
  return st.run();
}

// False means no such session or a failed read; out is untouched in both cases.
bool Store::get_import_session(const std::string& id, ImportSession& out) {
  std::lock_guard lock(mu);
  Statement st(db,
               "SELECT id,account_id,state,account_created,folders_declared,messages_accepted,"
               "messages_skipped,drafts_imported,created_at FROM import_sessions WHERE id=?");
  st.bind_all(id);
  if (!st.next_row()) return false;
  out.id = st.text(0);
  out.account_id = st.text(1);
  out.state = st.text(2);
  out.account_created = st.flag(3);
  out.folders_declared = st.int64(4);
  out.messages_accepted = st.int64(5);
  out.messages_skipped = st.int64(6);
  out.drafts_imported = st.int64(7);
  out.created_at = st.int64(8);
  return true;
}

// The counters replace the stored ones and are not added to them, so s must carry the full totals.
// The account, account_created and created_at keep their first values.
bool Store::update_import_session(const ImportSession& s) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE import_sessions SET state=?, folders_declared=?, messages_accepted=?, "
               "messages_skipped=?, drafts_imported=? WHERE id=?");
  st.bind_all(s.state, s.folders_declared, s.messages_accepted, s.messages_skipped,
              s.drafts_imported, s.id);
  return st.run();
}

bool Store::add_import_item(const std::string& session_id, const std::string& kind,
                            const std::string& ref) {
  std::lock_guard lock(mu);
  // A repeated item is skipped without an error, so adding it again also returns true.
  Statement st(statements_, "INSERT OR IGNORE INTO import_items(session_id,kind,ref) VALUES(?,?,?)");
  st.bind_all(session_id, kind, ref);
  return st.run();
}

// A failed query gives the same false as an absent item.
bool Store::has_import_item(const std::string& session_id, const std::string& kind,
                            const std::string& ref) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT COUNT(*) FROM import_items WHERE session_id=? AND kind=? AND ref=?");
  st.bind_all(session_id, kind, ref);
  return st.next_row() && st.int64(0) > 0;
}

std::vector<std::string> Store::import_items(const std::string& session_id,
                                             const std::string& kind) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT ref FROM import_items WHERE session_id=? AND kind=? ORDER BY ref");
  st.bind_all(session_id, kind);
  std::vector<std::string> out;
  while (st.next_row()) out.push_back(st.text(0));
  return out;
}

}  // namespace orvane
