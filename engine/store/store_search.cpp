// Message and event search over the full-text tables.

#include <algorithm>

#include "store/cal_event_row.h"
#include "store/fts_hits.h"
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
// count and the page. A match's full-text row has the rowid of its
// message; CROSS JOIN keeps the matches as the outer loop, so a rare word
// never walks the account's messages.
std::string search_from_sql(const SearchFilter& f) {
  std::string sql = f.match.empty()
                        ? " FROM messages m WHERE m.account_id=?"
                        : " FROM msg_fts f CROSS JOIN messages m ON m.rowid=f.rowid "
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

// Messages of the account, of the folder searched (the account's when
// none) and of every other account, as the folders' kept counts have them:
// for choosing a plan, which their being off only slows.
struct Sizes {
  int64_t own = 0;
  int64_t in_folder = 0;
  int64_t others = 0;
};

Sizes plan_sizes(sqlite3* db, const std::string& account_id, const std::string& folder) {
  Statement st(db,
               "SELECT COALESCE(SUM(CASE WHEN account_id=? THEN total END),0), "
               "COALESCE(SUM(CASE WHEN account_id=? AND path=? THEN total END),0), "
               "COALESCE(SUM(CASE WHEN account_id<>? THEN total END),0) FROM folders");
  st.bind_all(account_id, account_id, folder, account_id);
  if (!st.next_row()) return {};
  const int64_t own = st.int64(0);
  return {own, folder.empty() ? own : st.int64(1), st.int64(2)};
}

// What the plans cost, in steps through an index read in its order: a
// match joined to its message reads the message's stored row, found by its
// rowid from the root of the table, whose rows hold whole bodies.
constexpr double kRowLookup = 25;

bool count_search(sqlite3* db, const SearchFilter& f, int64_t& total) {
  Statement count(db, "SELECT COUNT(*)" + search_from_sql(f));
  search_bind(count, f);
  if (count.next_row()) total = count.int64(0);
  return !count.failed();
}

// The matches are the hits of the scope's messages. For a whole account
// whose other accounts hold fewer messages: all hits less those of the
// other accounts; for a folder holding most of its account, also less
// those of the account's other folders. Else they are counted over the
// scope's entries of an index, or by joining every hit to its message,
// whichever costs less.
bool count_hits(sqlite3* db, const SearchFilter& f, const HitScope& scope,
                const RowidSet& hits, const Sizes& sizes, int64_t& total) {
  const double join = kRowLookup * static_cast<double>(hits.size());
  const bool narrowed = f.date_from > 0 || f.date_to > 0 || !f.from.empty();
  const int64_t other_folders = sizes.own - sizes.in_folder;
  const int64_t outside = sizes.others + other_folders;
  int64_t n = -1;
  if (!narrowed && outside < sizes.in_folder && static_cast<double>(outside) < join) {
    const int64_t elsewhere = hits_of_other_accounts(db, f.account_id, hits);
    const int64_t beside =
        f.folder.empty() ? 0 : hits_in_other_folders(db, f.account_id, f.folder, hits);
    if (elsewhere >= 0 && beside >= 0) n = hits.size() - elsewhere - beside;
  } else {
    // Dates and a sender narrow the scope by an unknown share, which an
    // index counts at a fraction of the cost of looking for the hits.
    const int64_t in_scope = narrowed ? messages_in_scope(db, scope) : sizes.in_folder;
    if (in_scope < 0) return false;
    if (static_cast<double>(in_scope) >= join) return count_search(db, f, total);
    n = hits_in_scope(db, scope, hits);
  }
  if (n < 0) return false;
  total = n;
  return true;
}

// The page is chosen on dates and ids alone and only its rows are read
// whole: sorting whole rows would read the bodies of every match.
bool page_by_join(sqlite3* db, const SearchFilter& f, int limit, int64_t before_epoch,
                  const std::string& before_id, std::vector<Message>& out) {
  Statement st(db, "SELECT " + message_columns() +
                       " FROM messages WHERE rowid IN (SELECT m.rowid" + search_from_sql(f) +
                       keyset_after_sql("m.", before_id) + keyset_order_sql("m.") +
                       ") ORDER BY date_epoch DESC, id DESC");
  st.bind(keyset_bind(st, search_bind(st, f), before_epoch, before_id), limit);
  while (st.next_row()) out.push_back(row_msg(st));
  return !st.failed();
}

// The whole rows of the given messages, in the given order.
bool read_messages_by_rowid(sqlite3* db, const std::vector<int64_t>& rowids,
                            std::vector<Message>& out) {
  Statement st(db, "SELECT " + message_columns() + " FROM messages WHERE rowid=?");
  for (int64_t rowid : rowids) {
    st.reset();
    st.bind_all(rowid);
    if (st.next_row()) {
      out.push_back(row_msg(st));
    } else if (st.failed()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<Message> Store::search(const std::string& account_id, const std::string& query,
                                   const std::string& folder, const std::string& from,
                                   const std::string& to, int64_t date_from, int64_t date_to,
                                   int limit, int has_attachments, int64_t before_epoch,
                                   const std::string& before_id, int64_t* total, bool* ok) {
  const ReadConnections::Lease reader = long_read_lease();
  std::unique_lock<std::recursive_mutex> lock;
  sqlite3* const conn = long_read_connection(reader, lock);
  const std::string match = fts_build_query(query);
  const SearchFilter filter{account_id, match, folder, from, to, date_from, date_to,
                            has_attachments};
  // Words, perhaps in one folder, between dates or from a sender, and
  // nothing else: the plans over the bare rowids of the matches apply
  // (fts_hits.h).
  const bool by_hits =
      !match.empty() && to.empty() && has_attachments != 0 && has_attachments != 1;
  const HitScope scope{account_id, folder, date_from, date_to,
                       from.empty() ? std::string() : contains_pattern(from)};
  RowidSet hits;
  bool good = !by_hits || fts_hit_rowids(conn, match, hits);
  const Sizes sizes = by_hits ? plan_sizes(conn, account_id, folder) : Sizes{};

  if (total) {
    *total = 0;
    good = (by_hits ? count_hits(conn, filter, scope, hits, sizes, *total)
                    : count_search(conn, filter, *total)) &&
           good;
  }

  std::vector<Message> out;
  std::vector<int64_t> newest;
  WalkEnd walk = WalkEnd::kGaveUp;
  const int64_t matches = hits.size();
  // A first page holds no more than the total: a walk stops once it has
  // them all instead of reading on to the oldest message, and a total of
  // none needs no page at all.
  int page_size = limit;
  if (total && good && before_id.empty() && *total < limit) page_size = static_cast<int>(*total);
  // Walking is worth it when the page is expected within fewer messages
  // than the cost of joining the matches: one in own / matches of the
  // messages walked is a hit, and on the date index, which holds every
  // folder's, one in own / in_folder is in the folder (the walk starts and
  // ends at the date bounds, and passes other senders' messages on the
  // index). Past that many it gives up.
  const double join = kRowLookup * static_cast<double>(matches);
  double expected_walk = static_cast<double>(page_size) * static_cast<double>(sizes.own) /
                         static_cast<double>(std::max<int64_t>(matches, 1));
  if (!walks_folder_index(scope)) {
    expected_walk *= static_cast<double>(sizes.own) /
                     static_cast<double>(std::max<int64_t>(sizes.in_folder, 1));
  }
  if (by_hits && good && page_size > 0 && matches > 0 && expected_walk < join) {
    walk = walk_newest_hits(conn, scope, before_epoch, before_id, hits, page_size,
                            static_cast<int64_t>(join), newest);
  }
  if (walk == WalkEnd::kPage) {
    good = read_messages_by_rowid(conn, newest, out) && good;
  } else if (walk == WalkEnd::kFailed) {
    good = false;
  } else if (page_size != 0 && (!by_hits || matches > 0)) {
    good = page_by_join(conn, filter, page_size, before_epoch, before_id, out) && good;
  }
  good = read_attachment_flags(conn, out) && good;
  if (ok) *ok = good;
  return out;
}

std::vector<CalEvent> Store::search_cal_events(const std::string& account_id,
                                               const std::string& query, bool include_hidden) {
  const ReadConnections::Lease reader = long_read_lease();
  std::unique_lock<std::recursive_mutex> lock;
  sqlite3* const conn = long_read_connection(reader, lock);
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
  Statement st(conn, sql);
  st.bind_all(match);
  if (!account_id.empty()) st.bind(2, account_id);
  while (st.next_row()) out.push_back(row_cal_event(st));
  return out;
}

}  // namespace orvane
