// Message and event search over the full-text tables.

#include "store/cal_event_row.h"
#include "store/fts_text.h"
#include "store/message_row.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

namespace {

// What a message search filters on; match is the built FTS5 expression,
// empty for none.
struct SearchFilter {
  const std::string& account_id;
  const std::string& match;
  const std::string& folder;
  const std::string& from;
  const std::string& to;
  int64_t date_from;
  int64_t date_to;
  int has_attachments;
};

// " FROM ... WHERE ..." of the messages the filter keeps, for both the
// count and the page.
//
// A match's message id is read from FTS5's content table through
// idx_msg_fts_rowid: read through msg_fts or from the table's own rows,
// every match would load its whole stored row, segmented body included.
// (The planner would pick the rowid lookup, hence INDEXED BY.) CROSS JOIN
// keeps the matches as the outer loop, so a rare word never walks the
// account's messages.
std::string search_from_sql(const SearchFilter& f) {
  std::string sql = f.match.empty()
                        ? " FROM messages m WHERE m.account_id=?"
                        : " FROM msg_fts f CROSS JOIN msg_fts_content c INDEXED BY "
                          "idx_msg_fts_rowid ON c.id=f.rowid CROSS JOIN messages m ON m.id=c.c0 "
                          "WHERE m.account_id=? AND msg_fts MATCH ?";
  if (!f.folder.empty()) sql += " AND m.folder_path=?";
  if (!f.from.empty()) sql += " AND m.from_addr LIKE ? ESCAPE '\\'";
  if (!f.to.empty()) sql += " AND m.to_addrs LIKE ? ESCAPE '\\'";
  if (f.date_from > 0) sql += " AND m.date_epoch>=?";
  if (f.date_to > 0) sql += " AND m.date_epoch<=?";
  if (f.has_attachments == 1) {
    sql += " AND EXISTS (SELECT 1 FROM attachments at WHERE at.message_id=m.id)";
  } else if (f.has_attachments == 0) {
    sql += " AND NOT EXISTS (SELECT 1 FROM attachments at WHERE at.message_id=m.id)";
  }
  return sql;
}

// A LIKE pattern matching any text that contains text: its own "%", "_"
// and escape bytes stand for themselves.
std::string contains_pattern(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

// Binds the values of search_from_sql; returns the next free position.
int search_bind(Statement& st, const SearchFilter& f) {
  int pos = 1;
  st.bind(pos++, f.account_id);
  if (!f.match.empty()) st.bind(pos++, f.match);
  if (!f.folder.empty()) st.bind(pos++, f.folder);
  if (!f.from.empty()) st.bind(pos++, contains_pattern(f.from));
  if (!f.to.empty()) st.bind(pos++, contains_pattern(f.to));
  if (f.date_from > 0) st.bind(pos++, f.date_from);
  if (f.date_to > 0) st.bind(pos++, f.date_to);
  return pos;
}

}  // namespace

std::vector<Message> Store::search(const std::string& account_id, const std::string& query,
                                   const std::string& folder, const std::string& from,
                                   const std::string& to, int64_t date_from, int64_t date_to,
                                   int limit, int has_attachments, int64_t before_epoch,
                                   const std::string& before_id, int64_t* total, bool* ok) {
  std::lock_guard lock(mu);
  flush_pending_fts();
  const std::string match = fts_build_query(query);
  const SearchFilter filter{account_id, match, folder, from, to, date_from, date_to,
                            has_attachments};
  const std::string from_sql = search_from_sql(filter);

  bool good = true;
  if (total) {
    *total = 0;
    Statement count(db, "SELECT COUNT(*)" + from_sql);
    search_bind(count, filter);
    if (count.next_row()) *total = count.int64(0);
    good = !count.failed();
  }

  // The page is chosen on dates and ids alone and only its rows are read
  // whole: sorting whole rows would read the bodies of every match.
  std::vector<Message> out;
  Statement st(db, "SELECT " + message_columns() +
                       " FROM messages WHERE rowid IN (SELECT m.rowid" + from_sql +
                       keyset_after_sql("m.", before_id) + keyset_order_sql("m.") +
                       ") ORDER BY date_epoch DESC, id DESC");
  st.bind(keyset_bind(st, search_bind(st, filter), before_epoch, before_id), limit);
  while (st.next_row()) out.push_back(row_msg(st));
  good = !st.failed() && fill_has_attachments(out) && good;
  if (ok) *ok = good;
  return out;
}

std::vector<CalEvent> Store::search_cal_events(const std::string& account_id,
                                               const std::string& query, bool include_hidden) {
  std::lock_guard lock(mu);
  std::vector<CalEvent> out;
  const std::string match = fts_build_query(query);
  if (match.empty()) return out;  // a query without a word finds no event
  std::string sql = std::string("SELECT ") + kCalEventColumns +
                    " FROM cal_events WHERE id IN (SELECT event_id FROM cal_fts WHERE cal_fts "
                    "MATCH ?) AND calendar_id IN (SELECT id FROM calendars WHERE 1=1";
  if (!include_hidden) sql += " AND visible=1";
  sql += ")";
  if (!account_id.empty()) sql += " AND account_id=?";
  sql += " ORDER BY start_epoch,id";
  Statement st(db, sql);
  st.bind_all(match);
  if (!account_id.empty()) st.bind(2, account_id);
  while (st.next_row()) out.push_back(row_cal_event(st));
  return out;
}

}  // namespace orvane
