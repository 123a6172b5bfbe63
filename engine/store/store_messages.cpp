// Writers of message rows: upsert, flags, local move, deletes and the
// header rewrite of the start-up pass.

#include <algorithm>

#include "store/base/body_text.h"
#include "store/base/clock.h"
#include "store/base/date_parse.h"
#include "store/base/ids.h"
#include "store/message_row.h"
#include "store/msg_fts_rows.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/store_meta.h"

namespace orvane {

namespace {

// What a write needs to know of a row it is about to change.
struct RowState {
  int64_t rowid = 0;
  std::string id;
  std::string account_id;
  std::string folder_path;
  bool unread = false;  // seen=0 exactly, as the folder counts read it
  int64_t date_epoch = 0;
  MessageOrigin origin = MessageOrigin::server;
};

bool read_row_state(Statement& st, RowState& out) {
  if (!st.next_row()) return false;
  out.id = st.text(0);
  out.account_id = st.text(1);
  out.folder_path = st.text(2);
  out.unread = st.int64(3) == 1;
  out.date_epoch = st.int64(4);
  out.rowid = st.int64(5);
  out.origin = message_origin_from_name(st.text(6));
  return true;
}

const std::string& row_state_columns() {
  static const std::string columns =
      "SELECT id,account_id,folder_path,seen=0,date_epoch,rowid," + origin_as_read();
  return columns;
}

bool row_state_by_id(sqlite3* db, const std::string& id, RowState& out) {
  Statement st(db, row_state_columns() + " FROM messages WHERE id=?");
  st.bind_all(id);
  return read_row_state(st, out);
}

bool row_state_by_key(StatementCache& statements, const Message& m, RowState& out) {
  static const std::string sql =
      row_state_columns() + " FROM messages WHERE account_id=? AND folder_path=? AND uid=?";
  Statement st(statements, sql.c_str());
  st.bind_all(m.account_id, m.folder_path, m.uid);
  return read_row_state(st, out);
}

bool run_by_id(sqlite3* db, const char* sql, const std::string& id) {
  Statement st(db, sql);
  st.bind_all(id);
  return st.run();
}

// The snooze record keyed by the row from goes to the row to, which stands
// for the same message from now on, unless to has one of its own.
bool hand_snooze_over(sqlite3* db, const std::string& from, const std::string& to) {
  Statement st(db, "UPDATE OR IGNORE snoozes SET message_id=? WHERE message_id=?");
  st.bind_all(to, from);
  return st.run() && run_by_id(db, "DELETE FROM snoozes WHERE message_id=?", from);
}

// Moves a folder's counts by the change one write made. A recount reads the
// whole folder (every row, for the seen flag), which would make each write
// cost as much as the folder is large; the delta lands in the same
// savepoint as the write, so the counts stay what a recount would give: a
// write whose delta fails is undone with it.
bool adjust_folder_counts(StatementCache& statements, const std::string& account_id,
                          const std::string& path, int64_t total_delta, int64_t unread_delta) {
  if (total_delta == 0 && unread_delta == 0) return true;
  Statement st(statements,
               "UPDATE folders SET total=total+?, unread=unread+? WHERE account_id=? AND path=?");
  st.bind_all(total_delta, unread_delta, account_id, path);
  return st.run();
}

// Takes a row that leaves its folder out of the folder's counts.
bool forget_in_counts(StatementCache& statements, const RowState& row) {
  return adjust_folder_counts(statements, row.account_id, row.folder_path, -1,
                              row.unread ? -1 : 0);
}

const char* const kUpsertSql =
    "INSERT INTO "
    "messages(id,account_id,folder_path,uid,subject,from_addr,to_addrs,cc_addrs,date_iso,"
    "date_epoch,body_text,body_html,snippet,references_hdr,in_reply_to,seen,flagged,answered,"
    "deleted,draft,message_id,reply_to,auth_results,origin_agent,landed_at,origin) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(account_id,folder_path,uid) DO UPDATE SET subject=excluded.subject, "
    "from_addr=excluded.from_addr, to_addrs=excluded.to_addrs, cc_addrs=excluded.cc_addrs, "
    "body_text=excluded.body_text, body_html=excluded.body_html, snippet=excluded.snippet, "
    "references_hdr=excluded.references_hdr, in_reply_to=excluded.in_reply_to, "
    "message_id=excluded.message_id, reply_to=excluded.reply_to, "
    "auth_results=excluded.auth_results, origin_agent=excluded.origin_agent, "
    "seen=excluded.seen, flagged=excluded.flagged, answered=excluded.answered, "
    "deleted=excluded.deleted, draft=excluded.draft, date_iso=excluded.date_iso, "
    "date_epoch=excluded.date_epoch";


// A local UID for the folder: below every UID there and below 0, which no
// server UID can be.
int64_t below_every_uid(sqlite3* db, const std::string& account_id, const std::string& folder_path) {
  int64_t min_uid = 0;
  Statement lowest(db, "SELECT COALESCE(MIN(uid),0) FROM messages WHERE account_id=? AND folder_path=?");
  lowest.bind_all(account_id, folder_path);
  if (lowest.next_row()) min_uid = lowest.int64(0);
  return std::min<int64_t>(min_uid, 0) - 1;
}

// Gives the folder's row id a local UID, which frees the UID it held.
bool set_aside(sqlite3* db, const std::string& account_id, const std::string& folder_path,
               const std::string& id) {
  Statement aside(db, "UPDATE messages SET uid=? WHERE id=?");
  aside.bind_all(below_every_uid(db, account_id, folder_path), id);
  return aside.run();
}

}  // namespace

bool Store::upsert_message(const Message& m, std::string* stored_id) {
  std::lock_guard lock(mu);
  Savepoint sp = message_savepoint();
  if (!sp.ok()) return false;

  RowState existing;
  bool update = row_state_by_key(statements_, m, existing);
  // A row is rewritten in place only by a write of its own origin. The
  // server's copy of a UID comes before a row only this store holds under
  // that UID (an import under a UID the server has given since), which
  // takes a local UID and stays; any other write there is refused.
  // A row whose kind is not known yet is no import to set aside: it may
  // be the server's copy itself, and stays as it is until a sync decides.
  if (update && existing.origin != m.origin) {
    if (m.origin != MessageOrigin::server || existing.origin == MessageOrigin::undecided ||
        !set_aside(db, existing.account_id, existing.folder_path, existing.id))
      return false;
    update = false;
  }
  // On an update the statement keeps the row's own id, so a record naming
  // another row's id would silently rewrite the wrong message.
  RowState other;
  if (update && !m.id.empty() && m.id != existing.id && row_state_by_id(db, m.id, other)) {
    return false;
  }

  const bool seen = m.seen;
  int64_t epoch = date_epoch_strict(m.date_iso);
  // An unreadable date keeps the row where it was in the list instead of
  // jumping to the top at every rewrite.
  if (epoch < 0) epoch = update ? existing.date_epoch : now_epoch();
  const std::string id = update ? existing.id : (m.id.empty() ? make_row_id("msg") : m.id);

  {
    Statement st(statements_, kUpsertSql);
    st.bind_all(id, m.account_id, m.folder_path, m.uid, m.subject, m.from, m.to, m.cc,
                m.date_iso, epoch, m.body_text, m.body_html,
                m.snippet.empty() ? make_snippet(m.body_text, m.body_html) : m.snippet,
                m.references, m.in_reply_to, seen, m.flagged, m.answered, m.deleted, m.draft,
                m.message_id, m.reply_to, m.auth_results, m.origin_agent,
                m.landed_at > 0 ? m.landed_at : now_epoch(), message_origin_name(m.origin));
    if (!st.run()) return false;
  }

  MsgFtsRow fts{update ? existing.rowid : sqlite3_last_insert_rowid(db), id, m.subject, m.from,
                m.to, m.body_text};
  // A message is stored with exactly one full-text row or not at all: a
  // stale row would find it by words it no longer has, a missing one never.
  if (update) {
    // The old row may still be among the held-back ones.
    flush_pending_fts();
    if (!msg_fts_delete(db, {id})) return false;
  }
  if (!transaction_open_ && !msg_fts_insert(statements_, {fts})) return false;

  Message keys;
  keys.id = id;
  keys.account_id = m.account_id;
  keys.from = m.from;
  keys.to = m.to;
  keys.cc = m.cc;
  write_participants(keys, !update);

  const int64_t unread_before = update && existing.unread ? 1 : 0;
  if (!adjust_folder_counts(statements_, m.account_id, m.folder_path, update ? 0 : 1,
                            (seen ? 0 : 1) - unread_before)) {
    return false;
  }
  if (!update) follow_repairs_mark(fts.rowid);
  if (!sp.release()) return false;
  if (transaction_open_) pending_fts_.push_back(std::move(fts));
  if (stored_id) *stored_id = id;
  return true;
}

bool Store::set_flags(const std::string& id, bool seen, bool flagged, bool answered, bool deleted,
                      bool draft) {
  std::lock_guard lock(mu);
  RowState row;
  const bool exists = row_state_by_id(db, id, row);

  Savepoint sp(db);
  if (!sp.ok()) return false;
  Statement st(db, "UPDATE messages SET seen=?,flagged=?,answered=?,deleted=?,draft=? WHERE id=?");
  st.bind_all(seen, flagged, answered, deleted, draft, id);
  if (!st.run()) return false;
  if (exists && !adjust_folder_counts(statements_, row.account_id, row.folder_path, 0,
                                      (seen ? 0 : 1) - (row.unread ? 1 : 0))) {
    return false;
  }
  return sp.release();
}

bool Store::set_flags_as_read(const Message& as_read, bool seen, bool flagged, bool answered,
                              bool deleted, bool draft) {
  std::lock_guard lock(mu);
  bool now[5];
  {
    Statement st(db, "SELECT seen,flagged,answered,deleted,draft FROM messages WHERE id=?");
    st.bind_all(as_read.id);
    if (!st.next_row()) return !st.failed();
    for (int i = 0; i < 5; ++i) now[i] = st.flag(i);
  }
  const bool was[5] = {as_read.seen, as_read.flagged, as_read.answered, as_read.deleted,
                       as_read.draft};
  const bool wanted[5] = {seen, flagged, answered, deleted, draft};
  for (int i = 0; i < 5; ++i)
    if (now[i] == was[i]) now[i] = wanted[i];
  return set_flags(as_read.id, now[0], now[1], now[2], now[3], now[4]);
}

int64_t Store::unused_local_uid(const std::string& account_id, const std::string& folder_path,
                                int64_t wanted) {
  std::lock_guard lock(mu);
  Statement taken(db, "SELECT 1 FROM messages WHERE account_id=? AND folder_path=? AND uid=?");
  taken.bind_all(account_id, folder_path, wanted);
  return taken.next_row() ? below_every_uid(db, account_id, folder_path) : wanted;
}

namespace {

// Sets the row's folder, UID and origin inside the caller's savepoint, with
// the counts of the folders it leaves and joins.
bool relocate_row(sqlite3* db, StatementCache& statements, const RowState& row,
                  const std::string& folder_path, int64_t uid, MessageOrigin origin) {
  Statement update(db, "UPDATE messages SET folder_path=?,uid=?,origin=? WHERE id=?");
  update.bind_all(folder_path, uid, message_origin_name(origin), row.id);
  if (!update.run()) return false;
  if (row.folder_path == folder_path) return true;
  return forget_in_counts(statements, row) &&
         adjust_folder_counts(statements, row.account_id, folder_path, 1, row.unread ? 1 : 0);
}

}  // namespace

bool Store::move_message_local(const std::string& id, const std::string& folder_path) {
  std::lock_guard lock(mu);
  RowState row;
  if (!row_state_by_id(db, id, row)) return false;
  if (row.folder_path == folder_path) return true;
  // An import moves as what it is, and so does a row whose kind is not
  // known yet, until its queued move has asked the server about it where
  // it came from; any other row now stands for the server's copy in its new
  // folder.
  const MessageOrigin origin =
      row.origin == MessageOrigin::import || row.origin == MessageOrigin::undecided
          ? row.origin
          : MessageOrigin::moved;
  Savepoint sp(db);
  return sp.ok() &&
         relocate_row(db, statements_, row, folder_path,
                      below_every_uid(db, row.account_id, folder_path), origin) &&
         sp.release();
}

bool Store::put_back_local(const std::string& id, const std::string& folder_path, int64_t uid) {
  std::lock_guard lock(mu);
  RowState row;
  if (!row_state_by_id(db, id, row) ||
      (row.origin != MessageOrigin::import && row.origin != MessageOrigin::undecided))
    return false;
  const int64_t to = uid >= 1 ? unused_local_uid(row.account_id, folder_path, uid)
                              : below_every_uid(db, row.account_id, folder_path);
  Savepoint sp(db);
  return sp.ok() && relocate_row(db, statements_, row, folder_path, to, row.origin) &&
         sp.release();
}

bool Store::place_message(const std::string& id, const std::string& folder_path, int64_t uid,
                          const std::string& copy_row) {
  std::lock_guard lock(mu);
  RowState row;
  if (uid < 1 || !row_state_by_id(db, id, row) || row.origin == MessageOrigin::import ||
      row.origin == MessageOrigin::undecided)
    return false;
  Savepoint sp(db);
  if (!sp.ok()) return false;
  std::string other;  // the row that holds the UID there now
  bool same_message = false;
  {
    Statement holder(db,
                     "SELECT o.id, " + origin_as_read("o.") +
                         "='server' AND o.message_id<>'' AND o.message_id=m.message_id FROM "
                         "messages o JOIN messages m ON m.id=? WHERE o.account_id=? AND "
                         "o.folder_path=? AND o.uid=? AND o.id<>m.id");
    holder.bind_all(id, row.account_id, folder_path, uid);
    if (holder.next_row()) {
      other = holder.text(0);
      same_message = holder.int64(1) == 1;
    } else if (holder.failed()) {
      return false;
    }
  }
  if (!other.empty() && (same_message || other == copy_row)) {
    // A second copy of this very message: the sync stored it meanwhile,
    // and the user may have tagged it since.
    Statement tags(db,
                   "INSERT OR IGNORE INTO message_tags(message_id, tag) SELECT ?, tag FROM "
                   "message_tags WHERE message_id=?");
    tags.bind_all(id, other);
    if (!tags.run() || !run_by_id(db, "DELETE FROM message_tags WHERE message_id=?", other) ||
        !hand_snooze_over(db, other, id) || !delete_message_local(other))
      return false;
  } else if (!other.empty()) {
    // Another row holds the UID: an import under a UID of its own, or a
    // row an older version moved that kept its source UID. It stays, under
    // a local UID; one whose kind was not known is no copy of the server's
    // message of that UID, which is this one: an import.
    static const std::string decided =
        "UPDATE messages SET origin='import' WHERE id=? AND " + origin_as_read() + "='undecided'";
    if (!set_aside(db, row.account_id, folder_path, other) ||
        !run_by_id(db, decided.c_str(), other))
      return false;
  }
  // The server gave the UID: a change of the folder's UIDVALIDITY must
  // remove this row with its other server copies.
  Statement highest(db,
                    "UPDATE folders SET highest_uid=max(highest_uid, ?) WHERE account_id=? AND "
                    "path=?");
  highest.bind_all(uid, row.account_id, folder_path);
  return relocate_row(db, statements_, row, folder_path, uid, MessageOrigin::server) &&
         highest.run() && sp.release();
}

bool Store::decide_origin(const std::string& id, MessageOrigin origin) {
  std::lock_guard lock(mu);
  // Also a row the marking of an earlier release's file has not reached
  // yet: the server's answer is what it is.
  static const std::string sql =
      "UPDATE messages SET origin=? WHERE id=? AND " + origin_as_read() + "='undecided'";
  Statement st(db, sql);
  st.bind_all(message_origin_name(origin), id);
  return st.run() && st.changes() == 1;
}

bool Store::delete_message_local(const std::string& id) {
  std::lock_guard lock(mu);
  RowState row;
  bool exists = row_state_by_id(db, id, row);
  flush_pending_fts();
  Savepoint sp(db);
  if (!sp.ok()) return false;
  run_by_id(db, "DELETE FROM message_participants WHERE message_id=?", id);
  // A full-text row left behind would still be counted among a search's
  // matches.
  if (!msg_fts_delete(db, {id})) return false;
  if (!run_by_id(db, "DELETE FROM messages WHERE id=?", id)) return false;
  if (exists && !forget_in_counts(statements_, row)) return false;
  return sp.release();
}

bool Store::replace_placeholder(const std::string& placeholder_id, const std::string& copy_id) {
  std::lock_guard lock(mu);
  RowState placeholder, copy;
  if (placeholder_id == copy_id || !row_state_by_id(db, placeholder_id, placeholder) ||
      !stands_for_server_copy(placeholder.origin) || !row_state_by_id(db, copy_id, copy) ||
      copy.origin != MessageOrigin::server)
    return false;
  Savepoint sp(db);
  if (!sp.ok()) return false;
  Statement tags(db,
                 "INSERT OR IGNORE INTO message_tags(message_id, tag) SELECT ?, tag FROM "
                 "message_tags WHERE message_id=?");
  tags.bind_all(copy_id, placeholder_id);
  Statement agent(db,
                  "UPDATE messages SET origin_agent=COALESCE((SELECT origin_agent FROM messages "
                  "WHERE id=?), '') WHERE id=? AND origin_agent=''");
  agent.bind_all(placeholder_id, copy_id);
  if (!tags.run() || !agent.run() ||
      !run_by_id(db, "DELETE FROM message_tags WHERE message_id=?", placeholder_id) ||
      !hand_snooze_over(db, placeholder_id, copy_id) || !delete_message_local(placeholder_id))
    return false;
  return sp.release();
}

bool Store::delete_gone_message(const std::string& id) {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  return sp.ok() && delete_message_local(id) &&
         run_by_id(db, "DELETE FROM snoozes WHERE message_id=?", id) && sp.release();
}

bool Store::delete_stray_placeholder(const std::string& id, const std::string& folder_path) {
  std::lock_guard lock(mu);
  RowState row;
  if (!row_state_by_id(db, id, row) || row.folder_path != folder_path ||
      !stands_for_server_copy(row.origin))
    return false;
  return delete_gone_message(id);
}

bool Store::note_placeholder_missed(const std::string& id) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE messages SET missed_reads=missed_reads+1 WHERE id=? AND uid<1");
  st.bind_all(id);
  return st.run() && st.changes() > 0;
}

bool Store::keep_sent_copy_local(const std::string& account_id, const std::string& message_id) {
  std::lock_guard lock(mu);
  static const std::string sql = "UPDATE messages SET origin='import' WHERE account_id=? AND "
                                 "message_id=? AND " + origin_as_read() + "='sent'";
  Statement st(db, sql);
  st.bind_all(account_id, message_id);
  return st.run();
}

bool Store::delete_message_fully(const std::string& id) {
  std::lock_guard lock(mu);
  RowState row;
  if (!row_state_by_id(db, id, row)) return false;
  flush_pending_fts();
  Savepoint sp(db);
  if (!sp.ok()) return false;
  run_by_id(db, "DELETE FROM attachments WHERE message_id=?", id);
  run_by_id(db, "DELETE FROM message_participants WHERE message_id=?", id);
  if (!msg_fts_delete(db, {id})) return false;
  if (!run_by_id(db, "DELETE FROM messages WHERE id=?", id) || !forget_in_counts(statements_, row)) {
    return false;
  }
  return sp.release();
}

std::vector<Message> Store::messages_with_encoded_headers() {
  std::lock_guard lock(mu);
  std::vector<Message> out;
  std::string sql =
      "SELECT id,subject,from_addr FROM messages WHERE rowid>? AND (subject LIKE '%=?%' OR "
      "from_addr LIKE '%=?%')";
  if (!store_meta_is_done(db, kImportedHeadersChecked))
    sql +=
        " UNION SELECT m.id,m.subject,m.from_addr FROM import_items i JOIN messages m ON "
        "m.id=i.ref WHERE i.kind='message' AND (m.subject LIKE '%=?%' OR m.from_addr LIKE "
        "'%=?%')";
  Statement st(db, sql);
  st.bind_all(store_meta_cursor(db, kRepairsCheckedRowid));
  while (st.next_row()) {
    Message m;
    m.id = st.text(0);
    m.subject = st.text(1);
    m.from = st.text(2);
    out.push_back(std::move(m));
  }
  if (st.failed()) out.clear();
  return out;
}

bool Store::update_message_headers(const std::string& id, const std::string& subject,
                                   const std::string& from) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE messages SET subject=?,from_addr=? WHERE id=?");
  st.bind_all(subject, from, id);
  if (!st.run()) return false;
  Message m;
  if (get_message(id, m)) refresh_message_participants(m);
  return true;
}

}  // namespace orvane
