/*
 * Stores snoozed messages as rows of the snoozes table, one per message id, and reads them back as
 * SnoozeRow values. Both readers build on one shared column list and one row reader. Lookup and
 * removal take a key that may be either a message id or a stable id. Each public method takes the
 * store lock for its whole run.
 */
#include <utility>

#include "store/sql.h"
#include "store/store.h"

namespace orvane {

namespace {

// The order here fixes the indices in read_snooze: due_at_ms is the seventh column, so it is read
// as 6. The text stops before FROM, so callers append that with a leading space.
constexpr const char* kSnoozeColumns =
    "SELECT message_id,account_id,stable_id,from_folder,snoozed_folder,preset,due_at_ms,"
    "created_at_ms,subject,message_date_ms,status,dead_reason,dead_at_ms";

SnoozeRow read_snooze(const Statement& st) {
  SnoozeRow s;
  s.message_id = st.text(0);
  s.account_id = st.text(1);
  s.stable_id = st.text(2);
  s.from_folder = st.text(3);
  s.snoozed_folder = st.text(4);
  s.preset = st.text(5);
  s.due_at_ms = st.int64(6);
  s.created_at_ms = st.int64(7);
  s.subject = st.text(8);
  s.message_date_ms = st.int64(9);
  s.status = st.text(10);
  s.dead_reason = st.text(11);
  s.dead_at_ms = st.int64(12);
  return s;
}

}  // namespace

// Writes the row or, if the message id is already there, replaces its other twelve columns, so a
// second snooze of a message leaves one row. An empty message id is refused.
bool Store::snooze_put(const SnoozeRow& s) {
  if (s.message_id.empty()) return false;
  std::lock_guard lock(mu);
  Statement st(
      db,
      "INSERT INTO snoozes(message_id,account_id,stable_id,from_folder,snoozed_folder,preset,"
      "due_at_ms,created_at_ms,subject,message_date_ms,status,dead_reason,dead_at_ms) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(message_id) DO UPDATE SET "
      "account_id=excluded.account_id, stable_id=excluded.stable_id, "
      "from_folder=excluded.from_folder, snoozed_folder=excluded.snoozed_folder, "
      "preset=excluded.preset, due_at_ms=excluded.due_at_ms, "
      "created_at_ms=excluded.created_at_ms, subject=excluded.subject, "
      "message_date_ms=excluded.message_date_ms, status=excluded.status, "
      "dead_reason=excluded.dead_reason, dead_at_ms=excluded.dead_at_ms");
  // The values go in the order of the INSERT column list.
  st.bind_all(s.message_id, s.account_id, s.stable_id, s.from_folder, s.snoozed_folder, s.preset,
              s.due_at_ms, s.created_at_ms, s.subject, s.message_date_ms, s.status, s.dead_reason,
              s.dead_at_ms);
  return st.run();
}

std::vector<SnoozeRow> Store::snooze_list(const std::string& account_id) {
  std::lock_guard lock(mu);
  std::string sql = std::string(kSnoozeColumns) + " FROM snoozes";
  // An empty account id lists the snoozes of all accounts. The placeholder and its bind below hang
  // on the same test and must change together.
  if (!account_id.empty()) sql += " WHERE account_id=?";
  sql += " ORDER BY due_at_ms";
  Statement st(db, sql);
  if (!account_id.empty()) st.bind(1, account_id);
  std::vector<SnoozeRow> out;
  while (st.next_row()) out.push_back(read_snooze(st));
  return out;
}

bool Store::snooze_get(const std::string& key, SnoozeRow& out) {
  if (key.empty()) return false;
  std::lock_guard lock(mu);
  // The row keyed by message id wins over rows found by their stable key.
  Statement st(db, std::string(kSnoozeColumns) +
                       " FROM snoozes WHERE message_id=? OR (stable_id=? AND stable_id<>'') "
                       "ORDER BY (message_id=?) DESC LIMIT 1");
  // The key fills three placeholders. The last one is in the sort: the comparison gives 1 for a
  // message id match and 0 otherwise, so DESC puts that row first.
  st.bind_all(key, key, key);
  if (!st.next_row()) return false;
  out = read_snooze(st);
  return true;
}

// Unlike snooze_get, which picks one row, this deletes every row that matches either way. False
// means that nothing was deleted; ok, which may be null, tells a failed statement from a key with
// no row.
bool Store::snooze_remove(const std::string& key, bool* ok) {
  if (ok != nullptr) *ok = true;
  if (key.empty()) return false;
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM snoozes WHERE message_id=? OR (stable_id=? AND stable_id<>'')");
  st.bind_all(key, key);
  const bool ran = st.run();
  if (ok != nullptr) *ok = ran;
  return ran && st.changes() > 0;
}

}  // namespace orvane
