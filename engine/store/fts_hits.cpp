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

}  // namespace

// idx_msg_date gives the messages in the page's order, and
// idx_msg_fts_message each one's full-text rowid: neither reads a stored
// row, whose bodies make it large.
WalkEnd walk_newest_hits(sqlite3* db, const std::string& account_id, int64_t before_epoch,
                         const std::string& before_id, const std::vector<int64_t>& hits,
                         int limit, int64_t budget, std::vector<int64_t>& out) {
  out.clear();
  Statement st(db,
               "SELECT m.rowid, c.id FROM messages m INDEXED BY idx_msg_date CROSS JOIN "
               "msg_fts_content c INDEXED BY idx_msg_fts_message ON c.c0=m.id WHERE "
               "m.account_id=?" +
                   keyset_after_sql("m.", before_id) +
                   " ORDER BY m.date_epoch DESC, m.id DESC");
  st.bind_all(account_id);
  keyset_bind(st, 2, before_epoch, before_id);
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

int64_t hits_of_other_accounts(sqlite3* db, const std::string& account_id,
                               const std::vector<int64_t>& hits) {
  // Two ranges rather than "<>", which no index serves.
  Statement st(db,
               "SELECT c.id FROM messages m INDEXED BY idx_msg_date CROSS JOIN msg_fts_content c "
               "INDEXED BY idx_msg_fts_message ON c.c0=m.id WHERE m.account_id<? OR "
               "m.account_id>?");
  st.bind_all(account_id, account_id);
  int64_t n = 0;
  while (st.next_row()) n += is_hit(hits, st.int64(0)) ? 1 : 0;
  return st.failed() ? -1 : n;
}

}  // namespace orvane
