#include "store/fts_hits.h"

#include <algorithm>

#include "store/message_row.h"
#include "store/sql.h"

namespace orvane {

bool fts_hit_rowids(sqlite3* db, const std::string& match, RowidSet& out) {
  out.clear();
  Statement st(db, "SELECT COUNT(*) FROM msg_fts WHERE msg_fts MATCH ? AND rowid_set_add(rowid, ?)");
  st.bind_all(match).bind_pointer(2, &out, kRowidSetPointer);
  return st.next_row();
}

namespace {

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

// " FROM messages m INDEXED BY ... WHERE ..." of the scope's messages, on
// an index that holds what the conditions read, so that no stored row,
// whose bodies make it large, is read. idx_msg_folder holds only one
// folder's entries; idx_msg_date holds the sender and the id that orders
// ties on the date.
std::string scope_from_sql(const HitScope& scope, bool by_id_too) {
  const bool one_folder = walks_folder_index(scope) && !by_id_too;
  return std::string(" FROM messages m INDEXED BY ") +
         (one_folder ? "idx_msg_folder" : "idx_msg_date") + " WHERE m.account_id=?" +
         scope_sql(scope);
}

// The count of a statement "SELECT COUNT(*) ... AND rowid_set_has(m.rowid, ?)"
// whose last parameter, at pos, is hits.
int64_t count_hits(Statement& st, int pos, const RowidSet& hits) {
  st.bind_pointer(pos, const_cast<RowidSet*>(&hits), kRowidSetPointer);
  return st.next_row() ? st.int64(0) : -1;
}

}  // namespace

bool walks_folder_index(const HitScope& scope) {
  return !scope.folder.empty() && scope.from_pattern.empty();
}

namespace {

// The walk on idx_msg_date, which holds the id that breaks ties on the
// date, so the index gives the page's order itself.
WalkEnd walk_by_date_index(sqlite3* db, const HitScope& scope, int64_t before_epoch,
                           const std::string& before_id, const RowidSet& hits, int limit,
                           int64_t budget, std::vector<int64_t>& out) {
  Statement st(db, "SELECT m.rowid" + scope_from_sql(scope, true) +
                       keyset_after_sql("m.", before_id) +
                       " ORDER BY m.date_epoch DESC, m.id DESC");
  keyset_bind(st, bind_scope(st, scope), before_epoch, before_id);
  int64_t read = 0;
  while (static_cast<int>(out.size()) < limit) {
    if (!st.next_row()) return st.failed() ? WalkEnd::kFailed : WalkEnd::kPage;
    if (++read > budget) return WalkEnd::kGaveUp;
    if (hits.has(st.int64(0))) out.push_back(st.int64(0));
  }
  return WalkEnd::kPage;
}

// The walk on idx_msg_folder, which holds only the folder's messages (on
// idx_msg_date the folder's are among every other folder's) but not their
// ids: the hits come in date order, those sharing the date of the page's
// last one are read to the end of that date, and only the ids of the hits
// kept are read to order ties. (The keyset's id is read from the row only
// for messages of the cursor's own date.)
WalkEnd walk_by_folder_index(sqlite3* db, const HitScope& scope, int64_t before_epoch,
                             const std::string& before_id, const RowidSet& hits, int limit,
                             int64_t budget, std::vector<int64_t>& out) {
  Statement st(db, "SELECT m.rowid, m.date_epoch" + scope_from_sql(scope, false) +
                       keyset_after_sql("m.", before_id) + " ORDER BY m.date_epoch DESC");
  keyset_bind(st, bind_scope(st, scope), before_epoch, before_id);
  struct Hit {
    int64_t epoch;
    int64_t rowid;
    std::string id;
  };
  std::vector<Hit> found;
  int64_t read = 0;
  while (true) {
    if (!st.next_row()) {
      if (st.failed()) return WalkEnd::kFailed;
      break;
    }
    const int64_t epoch = st.int64(1);
    if (static_cast<int>(found.size()) >= limit && epoch != found.back().epoch) break;
    if (++read > budget) return WalkEnd::kGaveUp;
    if (hits.has(st.int64(0))) found.push_back({epoch, st.int64(0), {}});
  }
  Statement id_of(db, "SELECT id FROM messages WHERE rowid=?");
  for (Hit& h : found) {
    id_of.reset();
    id_of.bind_all(h.rowid);
    if (id_of.next_row()) {
      h.id = id_of.text(0);
    } else if (id_of.failed()) {
      return WalkEnd::kFailed;
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Hit& a, const Hit& b) {
    return a.epoch != b.epoch ? a.epoch > b.epoch : a.id > b.id;
  });
  if (static_cast<int>(found.size()) > limit) found.resize(static_cast<size_t>(limit));
  for (const Hit& h : found) out.push_back(h.rowid);
  return WalkEnd::kPage;
}

}  // namespace

WalkEnd walk_newest_hits(sqlite3* db, const HitScope& scope, int64_t before_epoch,
                         const std::string& before_id, const RowidSet& hits,
                         int limit, int64_t budget, std::vector<int64_t>& out) {
  out.clear();
  return walks_folder_index(scope)
             ? walk_by_folder_index(db, scope, before_epoch, before_id, hits, limit, budget, out)
             : walk_by_date_index(db, scope, before_epoch, before_id, hits, limit, budget, out);
}

int64_t messages_in_scope(sqlite3* db, const HitScope& scope) {
  Statement st(db, "SELECT COUNT(*)" + scope_from_sql(scope, false));
  bind_scope(st, scope);
  return st.next_row() ? st.int64(0) : -1;
}

int64_t hits_in_scope(sqlite3* db, const HitScope& scope, const RowidSet& hits) {
  Statement st(db, "SELECT COUNT(*)" + scope_from_sql(scope, false) +
                       " AND rowid_set_has(m.rowid, ?)");
  return count_hits(st, bind_scope(st, scope), hits);
}

int64_t hits_in_other_folders(sqlite3* db, const std::string& account_id,
                              const std::string& folder, const RowidSet& hits) {
  int64_t n = 0;
  // The folders before it and after it: two ranges of the index.
  for (const char* side : {"<", ">"}) {
    Statement st(db, std::string("SELECT COUNT(*) FROM messages m INDEXED BY idx_msg_folder WHERE "
                                 "m.account_id=? AND m.folder_path") +
                         side + "? AND rowid_set_has(m.rowid, ?)");
    st.bind_all(account_id, folder);
    const int64_t in_range = count_hits(st, 3, hits);
    if (in_range < 0) return -1;
    n += in_range;
  }
  return n;
}

int64_t hits_of_other_accounts(sqlite3* db, const std::string& account_id, const RowidSet& hits) {
  // Two ranges rather than "<>", which no index serves.
  Statement st(db,
               "SELECT COUNT(*) FROM messages m INDEXED BY idx_msg_date WHERE (m.account_id<? OR "
               "m.account_id>?) AND rowid_set_has(m.rowid, ?)");
  st.bind_all(account_id, account_id);
  return count_hits(st, 3, hits);
}

}  // namespace orvane
