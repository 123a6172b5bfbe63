// Readers of message rows: single rows, tests and counts, offset and keyset
// pages, and the attachment flags of a page.

#include "store/message_row.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

namespace {

// The single-row readers' common end: out becomes the first row with its
// attachment flag; when there is none, out stays as it was. read, when
// given, says whether the statement ran.
bool read_single(Store& store, Statement& st, Message& out, bool* read = nullptr) {
  // next_row gives false both at the end of the rows and on an error, so failed() is asked before
  // the early return; otherwise a caller could not tell a missing message from a failed read.
  const bool found = st.next_row();
  if (read) *read = !st.failed();
  if (!found) return false;
  Message m = row_msg(st);
  // The callers already hold mu and this call locks it again, so mu has to be a recursive mutex.
  // The same holds for the page readers, which call folder_total and fill_has_attachments under
  // their own lock.
  m.has_attachments = store.message_has_attachments(m.id);
  out = std::move(m);
  return true;
}

// A failed count also comes out as 0; a caller that must tell the two apart asks st.failed()
// afterwards, as list_participant_heads does.
int64_t count_of(Statement& st) { return st.next_row() ? st.int64(0) : 0; }

}  // namespace

bool Store::get_message(const std::string& id, Message& out, bool* read) {
  std::lock_guard lock(mu);
  static const std::string sql = "SELECT " + message_columns() + " FROM messages WHERE id=?";
  Statement st(statements_, sql.c_str());
  st.bind_all(id);
  return read_single(*this, st, out, read);
}

// At most one row can match, because the ON CONFLICT clause of the upsert needs a unique key over
// these three columns.
bool Store::get_message_by_uid(const std::string& account_id, const std::string& folder_path,
                               int64_t uid, Message& out) {
  std::lock_guard lock(mu);
  static const std::string sql =
      "SELECT " + message_columns() + " FROM messages WHERE account_id=? AND folder_path=? AND uid=?";
  Statement st(statements_, sql.c_str());
  st.bind_all(account_id, folder_path, uid);
  return read_single(*this, st, out);
}

// One Message-ID can stand in several rows, for instance for copies in different folders; the one
// with the latest date is returned. Rows of equal date have no set order here.
bool Store::get_message_by_header_id(const std::string& account_id, const std::string& message_id,
                                     Message& out, bool* read) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT " + message_columns() +
                       " FROM messages WHERE account_id=? AND message_id=? ORDER BY date_epoch "
                       "DESC LIMIT 1");
  st.bind_all(account_id, message_id);
  return read_single(*this, st, out, read);
}

bool Store::find_message_by_identity(const std::string& account_id, const std::string& folder_path,
                                     const std::string& message_id, const std::string& date_iso,
                                     int64_t body_bytes, Message& out) {
  std::lock_guard lock(mu);
  // body_bytes is a count of bytes, while LENGTH of a text counts characters, hence the casts to
  // BLOB. In UTF-8 the text "né" with the HTML "<p>né</p>" gives 3+10=13 bytes, but only 2+9=11
  // characters. A NULL body makes the sum NULL, which matches nothing.
  static const std::string sql =
      "SELECT " + message_columns() +
      " FROM messages WHERE account_id=? AND folder_path=? AND message_id=? AND date_iso=? AND "
      "origin='import' AND (LENGTH(CAST(body_text AS BLOB))+LENGTH(CAST(body_html AS BLOB)))=?";
  Statement st(statements_, sql.c_str());
  st.bind_all(account_id, folder_path, message_id, date_iso, body_bytes);
  return read_single(*this, st, out);
}

bool Store::find_message_by_message_id(const std::string& account_id,
                                       const std::string& message_id) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT COUNT(*) FROM messages WHERE account_id=? AND message_id=?");
  st.bind_all(account_id, message_id);
  return count_of(st) > 0;
}

bool Store::message_has_attachments(const std::string& message_id) {
  std::lock_guard lock(mu);
  Statement st(statements_, "SELECT COUNT(*) FROM attachments WHERE message_id=?");
  st.bind_all(message_id);
  return count_of(st) > 0;
}

// Counts the rows themselves and does not use the total kept in the folder row, as folder_total
// does. A failed count returns 0.
int64_t Store::count_messages(const std::string& account_id, const std::string& folder_path) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT COUNT(*) FROM messages WHERE account_id=? AND folder_path=?");
  st.bind_all(account_id, folder_path);
  return count_of(st);
}

// Local UIDs lie below 0, so uid>=1 leaves them out, and the origin test drops rows that hold a
// positive UID without being the server's copy. On false, out may hold only part of the UIDs and
// must not be taken for the whole folder.
bool Store::server_copy_uids(const std::string& account_id, const std::string& folder_path,
                             std::unordered_set<int64_t>& out) {
  std::lock_guard lock(mu);
  out.clear();
  static const std::string sql =
      "SELECT uid FROM messages WHERE account_id=? AND folder_path=? AND uid>=1 AND " +
      origin_as_read() + "='server'";
  Statement st(db, sql);
  st.bind_all(account_id, folder_path);
  while (st.next_row()) out.insert(st.int64(0));
  return !st.failed();
}

// The counter is raised by note_placeholder_missed, which has the same uid<1 limit. Unlike
// placeholders_in, this does not look at the origin. When ok comes back false the set may be
// incomplete.
std::set<std::string> Store::placeholders_missed(const std::string& account_id,
                                                const std::string& folder_path, bool* ok) {
  std::lock_guard lock(mu);
  Statement st(db,
               "SELECT id FROM messages WHERE account_id=? AND folder_path=? AND uid<1 AND "
               "missed_reads>0");
  st.bind_all(account_id, folder_path);
  std::set<std::string> out;
  while (st.next_row()) out.insert(st.text(0));
  if (ok) *ok = !st.failed();
  return out;
}

// Lists the rows that stand for a server copy whose UID is not known yet; imports under a local
// UID are left out by the origin test. The attachment flags are not looked up here, so
// has_attachments must not be relied on.
std::vector<Message> Store::placeholders_in(const std::string& account_id,
                                            const std::string& folder_path, bool* ok) {
  std::lock_guard lock(mu);
  static const std::string sql = "SELECT " + message_head_columns() +
                                 " FROM messages WHERE account_id=? AND folder_path=? AND uid<1 "
                                 "AND " + origin_as_read() + " IN ('moved','sent','sent_by_provider')";
  Statement st(db, sql);
  st.bind_all(account_id, folder_path);
  std::vector<Message> out = read_message_rows(st);
  if (ok) *ok = !st.failed();
  return out;
}

bool Store::folder_total(const std::string& account_id, const std::string& folder_path,
                         int64_t& total) {
  std::lock_guard lock(mu);
  // The folder row keeps its count with every write; only messages whose
  // folder row is missing are counted.
  Statement kept(statements_, "SELECT total FROM folders WHERE account_id=? AND path=?");
  kept.bind_all(account_id, folder_path);
  // The kept total is changed by adjust_folder_counts, whose UPDATE does nothing when the folder
  // has no row. That is the case the count further down serves.
  if (kept.next_row()) {
    total = kept.int64(0);
    return true;
  }
  // Without this test a failed read would pass for a missing folder row. total is left as it was
  // here, whereas a failed count below sets it to 0.
  if (kept.failed()) return false;
  Statement count(db, "SELECT COUNT(*) FROM messages WHERE account_id=? AND folder_path=?");
  count.bind_all(account_id, folder_path);
  total = count.next_row() ? count.int64(0) : 0;
  return !count.failed();
}

std::vector<Message> Store::list_message_heads(const std::string& account_id,
                                               const std::string& folder_path, int offset,
                                               int limit, int64_t* total, bool* ok) {
  std::lock_guard lock(mu);
  // A null total skips the count. Total and page are read under one lock, so no write through this
  // Store falls between them.
  bool good = !total || folder_total(account_id, folder_path, *total);
  // The id breaks ties of equal dates: without a total order, offset pages
  // would skip some rows and repeat others.
  Statement st(db, "SELECT " + message_head_columns() +
                       " FROM messages WHERE account_id=? AND folder_path=? ORDER BY date_epoch "
                       "DESC, id DESC LIMIT ? OFFSET ?");
  // A limit of 50 with an offset of 100 gives the 101st to the 150th row. SQLite takes a negative
  // limit as no limit.
  st.bind_all(account_id, folder_path, limit, offset);
  std::vector<Message> out = read_message_rows(st);
  // good stands last so that a failed total does not keep the flags from being filled; the rows
  // are still returned, with ok false.
  good = !st.failed() && fill_has_attachments(out) && good;
  if (ok) *ok = good;
  return out;
}

// Continues from a row named by its date and id, not by a position. With offsets, one new message
// at the top would push the 50th row to place 51 and show it again on the second page.
std::vector<Message> Store::list_message_heads_cursor(const std::string& account_id,
                                                      const std::string& folder_path,
                                                      int64_t before_epoch,
                                                      const std::string& before_id, int limit,
                                                      int64_t* total, bool* ok) {
  std::lock_guard lock(mu);
  bool good = !total || folder_total(account_id, folder_path, *total);
  Statement st(db, "SELECT " + message_head_columns() +
                       " FROM messages WHERE account_id=? AND folder_path=?" +
                       keyset_after_sql("", before_id) + keyset_order_sql(""));
  st.bind_all(account_id, folder_path);
  // Parameters 1 and 2 are bound above, so the keyset starts at 3, and keyset_bind returns the
  // number that limit takes. The SQL text was built from before_id, so both calls must get the
  // same value.
  st.bind(keyset_bind(st, 3, before_epoch, before_id), limit);
  std::vector<Message> out = read_message_rows(st);
  good = !st.failed() && fill_has_attachments(out) && good;
  if (ok) *ok = good;
  return out;
}

// Pages through one participant's messages in all folders of the account, with the same keyset as
// list_message_heads_cursor.
std::vector<Message> Store::list_participant_heads(const std::string& account_id,
                                                   const std::string& participant,
                                                   int64_t before_epoch,
                                                   const std::string& before_id, int limit,
                                                   int64_t* total, bool* ok) {
  std::lock_guard lock(mu);
  bool good = true;
  if (total) {
    // Counts participant rows without joining messages, so the total fits the list only while each
    // such row has its message. Code that deletes a message must delete its participant rows too,
    // as delete_message_local does.
    Statement count(db,
                    "SELECT COUNT(*) FROM message_participants WHERE account_id=? AND "
                    "participant=?");
    count.bind_all(account_id, participant);
    *total = count_of(count);
    good = !count.failed();
  }
  Statement st(db, "SELECT " + message_head_columns("m.") +
                       " FROM messages m JOIN message_participants p ON p.message_id=m.id WHERE "
                       "p.account_id=? AND p.participant=?" +
                       keyset_after_sql("m.", before_id) + keyset_order_sql("m."));
  st.bind_all(account_id, participant);
  st.bind(keyset_bind(st, 3, before_epoch, before_id), limit);
  std::vector<Message> out = read_message_rows(st);
  good = !st.failed() && fill_has_attachments(out) && good;
  if (ok) *ok = good;
  return out;
}

// Returns every copy in the account, newest first, with the id settling equal dates. Failures are
// not reported.
std::vector<Message> Store::list_messages_by_header_id(const std::string& account_id,
                                                       const std::string& message_id) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT " + message_columns() +
                       " FROM messages WHERE account_id=? AND message_id=? ORDER BY date_epoch "
                       "DESC, id ASC");
  st.bind_all(account_id, message_id);
  std::vector<Message> out = read_message_rows(st);
  fill_has_attachments(out);
  return out;
}

std::vector<std::pair<std::string, int64_t>> Store::all_message_from_headers() {
  std::lock_guard lock(mu);
  std::vector<std::pair<std::string, int64_t>> out;
  Statement st(db, "SELECT from_addr, date_epoch FROM messages");
  while (st.next_row()) out.emplace_back(st.text(0), st.int64(1));
  // A partial list is dropped, so a caller never takes it for the whole table; an empty result can
  // therefore mean a failed read as well as no messages.
  if (st.failed()) out.clear();
  return out;
}

bool Store::fill_has_attachments(std::vector<Message>& messages) {
  // An empty page counts as success and needs neither the lock nor a query.
  if (messages.empty()) return true;
  std::lock_guard lock(mu);
  return read_attachment_flags(db, messages);
}

}  // namespace orvane
