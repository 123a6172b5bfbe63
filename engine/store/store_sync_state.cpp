/*
 * Keeps one sync_state row per account with two JSON texts, the in-flight record and the last-sync
 * record. Either can be written without the other, and saving the last-sync record normally
 * empties the in-flight one. The op_id inside the in-flight record ties it to an operation, so a
 * late call from one operation leaves another's record alone. Methods that read before they write
 * hold the store lock across both steps.
 */
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

namespace {

// Writes the in-flight record, leaving the last-sync record as it is. The
// caller holds the store lock.
bool write_inflight(sqlite3* db, const std::string& account_id, const std::string& inflight_json) {
  Statement st(db,
               "INSERT INTO sync_state(account_id,inflight_json) VALUES(?,?) ON "
               "CONFLICT(account_id) DO UPDATE SET inflight_json=excluded.inflight_json");
  st.bind_all(account_id, inflight_json);
  return st.run();
}

}  // namespace

void Store::sync_state_save_inflight(const std::string& account_id,
                                     const std::string& inflight_json) {
  std::lock_guard lock(mu);
  write_inflight(db, account_id, inflight_json);
}

void Store::sync_state_save_last(const std::string& account_id, const std::string& last_json,
                                 const std::string& op_id) {
  // sync_state_load locks mu again on this thread, so mu has to be a recursive mutex. Holding it
  // from here keeps the record from changing between the check and the write.
  std::lock_guard lock(mu);
  std::string inflight, last;
  bool successors = false;
  // With an empty op_id there is no check, and whatever is in flight is cleared.
  if (!op_id.empty() && sync_state_load(account_id, inflight, last) && !inflight.empty()) {
    json record = json::parse(inflight, nullptr, false);
    // If "a" ends while the record names "b", this is true and b's record stays. Text that does
    // not parse to an object leaves it false, so unreadable records are cleared.
    successors = record.is_object() && js_value(record, "op_id", "") != op_id;
  }
  // Both statements take the same two values and start a new row with nothing in flight. They
  // differ only in whether an existing in-flight record is emptied.
  exec_bound(db,
             successors ? "INSERT INTO sync_state(account_id,inflight_json,last_json) VALUES(?,'',?) "
                          "ON CONFLICT(account_id) DO UPDATE SET last_json=excluded.last_json"
                        : "INSERT INTO sync_state(account_id,inflight_json,last_json) VALUES(?,'',?) "
                          "ON CONFLICT(account_id) DO UPDATE SET inflight_json='', "
                          "last_json=excluded.last_json",
             {account_id, last_json});
}

bool Store::sync_state_load(const std::string& account_id, std::string& inflight_json,
                            std::string& last_json) {
  std::lock_guard lock(mu);
  Statement st(statements_, "SELECT inflight_json,last_json FROM sync_state WHERE account_id=?");
  st.bind_all(account_id);
  // With no row for the account, both output strings stay as the caller passed them.
  if (!st.next_row()) return false;
  inflight_json = st.text(0);
  last_json = st.text(1);
  return true;
}

std::map<std::string, std::string> Store::sync_state_last_all() {
  std::lock_guard lock(mu);
  std::map<std::string, std::string> out;
  Statement st(statements_, "SELECT account_id,last_json FROM sync_state WHERE last_json<>''");
  while (st.next_row()) out[st.text(0)] = st.text(1);
  return out;
}

// Replaces only the progress field and writes the record back. It never creates a record: a
// missing, empty or unreadable one, or one of another operation, returns false and leaves the row
// unchanged.
bool Store::sync_state_update_inflight_progress(const std::string& account_id,
                                                const std::string& op_id, const json& progress) {
  std::lock_guard lock(mu);
  std::string inflight, last;
  if (!sync_state_load(account_id, inflight, last) || inflight.empty()) return false;
  json record = json::parse(inflight, nullptr, false);
  if (!record.is_object()) return false;
  if (js_value(record, "op_id", "") != op_id) return false;
  record["progress"] = progress;
  return write_inflight(db, account_id, json_dump_safe(record));
}

std::vector<std::string> Store::sync_state_inflight_accounts() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  Statement st(db, "SELECT account_id FROM sync_state WHERE inflight_json<>''");
  while (st.next_row()) {
    if (!st.is_null(0)) out.push_back(st.text(0));
  }
  return out;
}

}  // namespace orvane
