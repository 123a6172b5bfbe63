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

// Each message of the account's that the extra conditions keep, as its
// `messages` rowid and its full-text rowid. idx_msg_date holds everything
// the conditions and the order read, and idx_msg_fts_message leads to the
// full-text rowid: neither reads a stored row, whose bodies make it large.
std::string account_hits_sql(const std::string& conditions) {
  return "SELECT m.rowid, c.id FROM messages m INDEXED BY idx_msg_date CROSS JOIN "
         "msg_fts_content c INDEXED BY idx_msg_fts_message ON c.c0=m.id WHERE m.account_id=?" +
         conditions;
}

std::string folder_sql(const std::string& folder) {
  return folder.empty() ? std::string() : " AND m.folder_path=?";
}

int64_t count_listed_hits(Statement& st, const std::vector<int64_t>& hits, int column) {
  int64_t n = 0;
  while (st.next_row()) n += is_hit(hits, st.int64(column)) ? 1 : 0;
  return st.failed() ? -1 : n;
}

}  // namespace

WalkEnd walk_newest_hits(sqlite3* db, const std::string& account_id, const std::string& folder,
                         int64_t before_epoch, const std::string& before_id,
                         const std::vector<int64_t>& hits, int limit, int64_t budget,
                         std::vector<int64_t>& out) {
  out.clear();
  Statement st(db, account_hits_sql(folder_sql(folder) + keyset_after_sql("m.", before_id) +
                                    " ORDER BY m.date_epoch DESC, m.id DESC"));
  st.bind_all(account_id);
  int pos = 2;
  if (!folder.empty()) st.bind(pos++, folder);
  keyset_bind(st, pos, before_epoch, before_id);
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

int64_t hits_of_account(sqlite3* db, const std::string& account_id, const std::string& folder,
                        const std::vector<int64_t>& hits) {
  Statement st(db, account_hits_sql(folder_sql(folder)));
  st.bind_all(account_id);
  if (!folder.empty()) st.bind(2, folder);
  return count_listed_hits(st, hits, 1);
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
