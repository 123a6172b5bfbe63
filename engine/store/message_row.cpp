/*
 * Builds the SQL text for selecting and paging messages and turns the resulting rows into Message
 * values. kColumns fixes the order, column_list writes it out with or without bodies, and row_msg
 * reads it back by position. For a page, keyset_after_sql, keyset_bind and keyset_order_sql belong
 * together: the condition, its four values, then the order with its limit. read_attachment_flags
 * fills in afterwards what the row itself does not hold.
 */
#include "store/message_row.h"

#include <algorithm>
#include <set>

#include "store/store_meta.h"

namespace orvane {

namespace {

// The position here is the index row_msg reads, from 0 for id to 24 for origin. A column added,
// removed or moved must change there as well.
const char* const kColumns[] = {
    "id",        "account_id",   "folder_path",    "uid",         "subject",
    "from_addr", "to_addrs",     "cc_addrs",       "date_iso",    "body_text",
    "body_html", "snippet",      "references_hdr", "in_reply_to", "seen",
    "flagged",   "answered",     "deleted",        "draft",       "message_id",
    "reply_to",  "auth_results", "origin_agent", "date_epoch",  "origin",
};

std::string column_list(const std::string& prefix, bool bodies) {
  std::string out;
  for (const char* name : kColumns) {
    if (!out.empty()) out += ',';
    std::string col(name);
    if (!bodies && (col == "body_text" || col == "body_html")) {
      // The empty text keeps the column's place, so row_msg reads both lists with the same
      // indexes.
      out += "'' AS " + col;
    } else if (col == "origin") {
      out += origin_as_read(prefix) + " AS origin";
    } else {
      out += prefix + col;
    }
  }
  return out;
}

}  // namespace

std::string origin_as_read(const std::string& prefix) {
  // The subquery names no column of the row: SQLite runs it once a
  // statement.
  return "CASE WHEN " + prefix +
         "origin='server' AND NOT EXISTS (SELECT 1 FROM store_meta WHERE key='" + kOriginsMarked +
         "' AND value='done') THEN 'undecided' ELSE " + prefix + "origin END";
}

std::string message_columns(const std::string& prefix) { return column_list(prefix, true); }

std::string message_head_columns(const std::string& prefix) { return column_list(prefix, false); }

Message row_msg(const Statement& st) {
  Message m;
  m.id = st.text(0);
  m.account_id = st.text(1);
  m.folder_path = st.text(2);
  m.uid = st.int64(3);
  m.subject = st.text(4);
  m.from = st.text(5);
  m.to = st.text(6);
  m.cc = st.text(7);
  m.date_iso = st.text(8);
  m.body_text = st.text(9);
  m.body_html = st.text(10);
  m.snippet = st.text(11);
  m.references = st.text(12);
  m.in_reply_to = st.text(13);
  m.seen = st.flag(14);
  m.flagged = st.flag(15);
  m.answered = st.flag(16);
  m.deleted = st.flag(17);
  m.draft = st.flag(18);
  m.message_id = st.text(19);
  m.reply_to = st.text(20);
  m.auth_results = st.text(21);
  m.origin_agent = st.text(22);
  m.date_epoch = st.int64(23);
  m.origin = message_origin_from_name(st.text(24));
  return m;
}

std::vector<Message> read_message_rows(Statement& st) {
  std::vector<Message> out;
  while (st.next_row()) out.push_back(row_msg(st));
  // A partial result is dropped; st.failed() still tells the caller this from a query without
  // rows.
  if (st.failed()) out.clear();
  return out;
}

std::string keyset_after_sql(const std::string& prefix, const std::string& before_id) {
  if (before_id.empty()) return std::string();
  // With the cursor (100, "b"), the rows (100, "a") and (99, "z") are kept, while (100, "b")
  // itself and (100, "c") are left out.
  const std::string epoch = prefix + "date_epoch";
  // The leading bound adds nothing to the result; it lets SQLite start a
  // range scan of the date index at the cursor instead of walking every
  // newer row, so a deep page costs what the first one does.
  return " AND " + epoch + "<=? AND (" + epoch + "<? OR (" + epoch + "=? AND " + prefix + "id<?))";
}

// The condition has three placeholders for the epoch and then one for the id. From pos 2 they take
// 2 to 5, and 6 is returned for the next value, such as the limit.
int keyset_bind(Statement& st, int pos, int64_t before_epoch, const std::string& before_id) {
  if (before_id.empty()) return pos;
  st.bind(pos, before_epoch).bind(pos + 1, before_epoch).bind(pos + 2, before_epoch);
  st.bind(pos + 3, before_id);
  return pos + 4;
}

std::string keyset_order_sql(const std::string& prefix) {
  // The id breaks ties between equal epochs; without it the cursor could skip or repeat rows of
  // the same second.
  return " ORDER BY " + prefix + "date_epoch DESC, " + prefix + "id DESC LIMIT ?";
}

bool read_attachment_flags(sqlite3* db, std::vector<Message>& messages) {
  constexpr size_t kBatch = 500;
  std::set<std::string> with_attachments;
  bool good = true;
  // 1200 messages make statements of 500, 500 and 200 ids; an empty list runs none and returns
  // true.
  for (size_t start = 0; start < messages.size(); start += kBatch) {
    size_t end = std::min(messages.size(), start + kBatch);
    std::string sql = "SELECT DISTINCT message_id FROM attachments WHERE message_id IN (";
    for (size_t i = start; i < end; ++i) sql += i == start ? "?" : ",?";
    sql += ")";
    Statement st(db, sql);
    // Positions start at 1 in each statement, so message 500, the first of the second batch, binds
    // at 1.
    for (size_t i = start; i < end; ++i) st.bind(static_cast<int>(i - start + 1), messages[i].id);
    while (st.next_row()) {
      if (!st.is_null(0)) with_attachments.insert(st.text(0));
    }
    // The remaining batches still run, so after a false result some flags may be unset although
    // attachments exist.
    if (st.failed()) good = false;
  }
  for (Message& m : messages) m.has_attachments = with_attachments.count(m.id) > 0;
  return good;
}

}  // namespace orvane
