#include "store/fts_hits.h"

#include <algorithm>

#include "store/message_row.h"
#include "store/sql.h"

namespace orvane {

bool fts_hit_rowids(sqlite3* db, const std::string& match, std::vector<int64_t>& out) {
  out.clear();
  Statement st(db, "SELECT rowid FROM msg_fts WHERE msg_fts MATCH ? ORDER BY rowid");
  st.bind_all(match);
  while (st.next_row()) out.push_back(st.int64(0));
  return !st.failed();
}

namespace {

bool is_hit(const std::vector<int64_t>& hits, int64_t rowid) {
  return std::binary_search(hits.begin(), hits.end(), rowid);
}

// " AND ..." of the scope beyond its account.
std::string scope_sql(const HitScope& scope) {
  std::string sql;
  if (!scope.folder.empty()) sql += " AND m.folder_path=?";
  if (scope.date_from > 0) sql += " AND m.date_epoch>=?";
  if (scope.date_to > 0) sql += " AND m.date_epoch<=?";
  if (!scope.from_pattern.empty()) sql += " AND m.from_addr LIKE ? ESCAPE '\\'";
  return sql;
}

// Binds the account and the values of scope_sql from position 1 on;
// returns the next free position.
int bind_scope(Statement& st, const HitScope& scope) {
  int pos = 1;
  st.bind(pos++, scope.account_id);
  if (!scope.folder.empty()) st.bind(pos++, scope.folder);
  if (scope.date_from > 0) st.bind(pos++, scope.date_from);
  if (scope.date_to > 0) st.bind(pos++, scope.date_to);
  if (!scope.from_pattern.empty()) st.bind(pos++, scope.from_pattern);
  return pos;
}

// Each message of the scope's that the extra conditions keep, as its
// `messages` rowid and its full-text rowid. idx_msg_date holds everything
// the conditions and the order read, and idx_msg_fts_message leads to the
// full-text rowid: neither reads a stored row, whose bodies make it large.
std::string scope_hits_sql(const HitScope& scope, const std::string& conditions) {
  return "SELECT m.rowid, c.id FROM messages m INDEXED BY idx_msg_date CROSS JOIN "
         "msg_fts_content c INDEXED BY idx_msg_fts_message ON c.c0=m.id WHERE m.account_id=?" +
         scope_sql(scope) + conditions;
}

int64_t count_listed_hits(Statement& st, const std::vector<int64_t>& hits, int column) {
  int64_t n = 0;
  while (st.next_row()) n += is_hit(hits, st.int64(column)) ? 1 : 0;
  return st.failed() ? -1 : n;
}

}  // namespace

WalkEnd walk_newest_hits(sqlite3* db, const HitScope& scope, int64_t before_epoch,
                         const std::string& before_id, const std::vector<int64_t>& hits,
                         int limit, int64_t budget, std::vector<int64_t>& out) {
  out.clear();
  Statement st(db, scope_hits_sql(scope, keyset_after_sql("m.", before_id) +
                                             " ORDER BY m.date_epoch DESC, m.id DESC"));
  keyset_bind(st, bind_scope(st, scope), before_epoch, before_id);
  int64_t read = 0;
  while (static_cast<int>(out.size()) < limit) {
    if (!st.next_row()) return st.failed() ? WalkEnd::kFailed : WalkEnd::kPage;
    if (++read > budget) return WalkEnd::kGaveUp;
    const int64_t message = st.int64(0);
    // A message with two full-text rows would come twice in a row.
    if (is_hit(hits, st.int64(1)) && (out.empty() || out.back() != message)) {
      out.push_back(message);
    }
  }
  return WalkEnd::kPage;
}

int64_t messages_in_scope(sqlite3* db, const HitScope& scope) {
  Statement st(db, "SELECT COUNT(*) FROM messages m INDEXED BY idx_msg_date WHERE m.account_id=?" +
                       scope_sql(scope));
  bind_scope(st, scope);
  return st.next_row() ? st.int64(0) : -1;
}

int64_t hits_in_scope(sqlite3* db, const HitScope& scope, const std::vector<int64_t>& hits) {
  Statement st(db, scope_hits_sql(scope, ""));
  bind_scope(st, scope);
  return count_listed_hits(st, hits, 1);
}

int64_t hits_in_folder(sqlite3* db, const std::string& account_id, const std::string& folder,
                       const std::vector<int64_t>& hits) {
  Statement st(db,
               "SELECT c.id FROM messages m INDEXED BY idx_msg_search CROSS JOIN msg_fts_content c "
               "INDEXED BY idx_msg_fts_message ON c.c0=m.id WHERE m.account_id=?" +
                   std::string(folder.empty() ? "" : " AND m.folder_path=?"));
  st.bind_all(account_id);
  if (!folder.empty()) st.bind(2, folder);
  return count_listed_hits(st, hits, 0);
}

int64_t hits_of_other_accounts(sqlite3* db, const std::string& account_id,
                               const std::vector<int64_t>& hits) {
  // Two ranges rather than "<>", which no index serves.
  Statement st(db,
               "SELECT c.id FROM messages m INDEXED BY idx_msg_date CROSS JOIN msg_fts_content c "
               "INDEXED BY idx_msg_fts_message ON c.c0=m.id WHERE m.account_id<? OR "
               "m.account_id>?");
  st.bind_all(account_id, account_id);
  return count_listed_hits(st, hits, 0);
}

}  // namespace orvane
