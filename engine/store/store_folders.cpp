#include <cstdint>
#include <set>
#include <utility>

#include "store/base/ids.h"
#include "store/message_row.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

bool Store::upsert_folder(const Folder& f) {
  std::lock_guard lock(mu);
  Statement st(
      db,
      "INSERT INTO folders(id,account_id,path,special_use,uidvalidity,highest_uid,unread,total,"
      "on_server,selectable) VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(account_id,path) DO UPDATE "
      "SET special_use=excluded.special_use, uidvalidity=excluded.uidvalidity, "
      "highest_uid=excluded.highest_uid, on_server=excluded.on_server, "
      "selectable=excluded.selectable");
  st.bind_all(f.id.empty() ? make_id("fld") : f.id, f.account_id, f.path, f.special_use,
              f.uidvalidity, f.highest_uid, f.unread, f.total, f.on_server, f.selectable);
  bool ok = st.run();
  refresh_folder_counts(f.account_id, f.path);
  return ok;
}

std::vector<Folder> Store::list_folders(const std::string& account_id) {
  std::lock_guard lock(mu);
  std::vector<Folder> out;
  Statement st(
      db,
      "SELECT "
      "id,account_id,path,special_use,uidvalidity,highest_uid,unread,total,wm_uidnext,wm_exists,"
      "wm_modseq,wm_condstore,wm_qresync,wm_valid,on_server,selectable FROM folders WHERE "
      "account_id=? ORDER BY path");
  st.bind_all(account_id);
  while (st.next_row()) {
    Folder f;
    f.id = st.text(0);
    f.account_id = account_id;
    f.path = st.text(2);
    f.special_use = st.text(3);
    f.uidvalidity = st.int64(4);
    f.highest_uid = st.int64(5);
    f.unread = st.int64(6);
    f.total = st.int64(7);
    f.wm_uidnext = st.int64(8);
    f.wm_exists = st.int64(9);
    f.wm_modseq = st.int64(10);
    f.wm_condstore = st.flag(11);
    f.wm_qresync = st.flag(12);
    f.wm_valid = st.flag(13);
    f.on_server = st.flag(14);
    f.selectable = st.flag(15);
    out.push_back(std::move(f));
  }
  if (st.failed()) out.clear();
  return out;
}

bool Store::get_folder(const std::string& account_id, const std::string& path, Folder& out) {
  for (Folder& f : list_folders(account_id)) {
    if (f.path == path) {
      out = std::move(f);
      return true;
    }
  }
  return false;
}

bool Store::wipe_folder_messages(const std::string& account_id, const std::string& path) {
  std::lock_guard lock(mu);
  flush_pending_fts();
  // Attachment rows go with their messages through the foreign key. The
  // ids are read through the folder's own index: left to itself SQLite
  // reads them from the date index, which holds them too, and passes every
  // message of the account to find the folder's.
  static const char* const kSteps[] = {
      "DELETE FROM message_participants WHERE message_id IN "
      "(SELECT id FROM messages INDEXED BY idx_msg_folder WHERE account_id=? AND folder_path=?)",
      "DELETE FROM msg_fts WHERE rowid IN (SELECT rowid FROM messages WHERE account_id=? AND "
      "folder_path=?)",
      "DELETE FROM messages WHERE account_id=? AND folder_path=?",
      // Message writes keep the counts by deltas, so an emptied folder must
      // say it is empty, or the refill would count on top of the old rows.
      "UPDATE folders SET total=0, unread=0 WHERE account_id=? AND path=?",
  };
  Savepoint sp(db);
  for (const char* sql : kSteps) {
    Statement st(db, sql);
    st.bind_all(account_id, path);
    if (!st.run()) return false;
  }
  return sp.release();
}

bool Store::wipe_folder_server_copies(const std::string& account_id, const std::string& path) {
  std::lock_guard lock(mu);
  flush_pending_fts();
  static const std::string copies =
      "account_id=? AND folder_path=? AND " + origin_as_read() + "='server'";
  static const std::string kSteps[] = {
      "DELETE FROM message_participants WHERE message_id IN (SELECT id FROM messages WHERE " +
          copies + ")",
      "DELETE FROM msg_fts WHERE rowid IN (SELECT rowid FROM messages WHERE " + copies + ")",
      "DELETE FROM messages WHERE " + copies,
  };
  Savepoint sp(db);
  for (const std::string& sql : kSteps) {
    Statement st(db, sql);
    st.bind_all(account_id, path);
    if (!st.run()) return false;
  }
  if (!drop_folder_watermark(account_id, path)) return false;
  refresh_folder_counts(account_id, path);
  return sp.release();
}

bool Store::settle_unlisted_folder(const std::string& account_id, const std::string& path) {
  std::lock_guard lock(mu);
  // A change of the user's not written to the server yet: a pending,
  // running or held queue item (a failed one is given up).
  static const char* const kUnsettled = "status IN ('pending','processing','held')";
  {
    // A create or rename of the user's that brings the folder (or a folder
    // above it) to the server: not listed yet, but on its way.
    Statement coming(
        db, std::string("SELECT 1 FROM (SELECT kind, CASE WHEN json_valid(payload_json) THEN "
                        "json_extract(payload_json,'$.folder') END AS f, CASE WHEN "
                        "json_valid(payload_json) THEN json_extract(payload_json,'$.new_path') END "
                        "AS np FROM op_queue WHERE account_id=?1 AND ") +
                kUnsettled +
                ") WHERE (kind='create_folder' AND f=?2) OR (kind='rename_folder' AND (np=?2 OR "
                "substr(?2, 1, length(np) + 1) IN (np || '/', np || '.')))");
    coming.bind_all(account_id, path);
    if (coming.next_row()) return true;
    if (coming.failed()) return false;
  }
  flush_pending_fts();
  // The server copies go, but for those a change of the user's still has
  // to reach the server for; so does a moved row no queued move brings
  // here any longer, which stands for no server message. What stands for a
  // copy the server gives later (a moved row on its way, a sent copy) and
  // imports stay.
  const std::string changed = std::string(
                                  "SELECT id FROM (SELECT kind, CASE WHEN json_valid(payload_json) "
                                  "THEN json_extract(payload_json,'$.message_id') END AS id, CASE "
                                  "WHEN json_valid(payload_json) THEN "
                                  "json_extract(payload_json,'$.dest_folder') END AS dest FROM "
                                  "op_queue WHERE account_id=?1 AND kind IN "
                                  "('set_flags','move','delete') AND ") +
                              kUnsettled + ") WHERE id IS NOT NULL";
  const std::string doomed =
      "SELECT id FROM messages WHERE account_id=?1 AND folder_path=?2 AND ((" + origin_as_read() +
      "='server' AND id NOT IN (" + changed + ")) OR (" + origin_as_read() +
      "='moved' AND id NOT IN (" + changed + " AND kind='move' AND dest=?2)))";
  const std::string steps[] = {
      // A snooze of a message gone with the folder ended where it went.
      "DELETE FROM snoozes WHERE message_id IN (" + doomed + ")",
      "DELETE FROM message_participants WHERE message_id IN (" + doomed + ")",
      "DELETE FROM msg_fts WHERE rowid IN (SELECT rowid FROM messages WHERE id IN (" + doomed +
          "))",
      "DELETE FROM messages WHERE id IN (" + doomed + ")",
      // What stays is this store's alone: no role of the server's, no
      // watermark, and no longer a place the server's messages go.
      "UPDATE folders SET on_server=0, special_use='', wm_valid=0 WHERE account_id=?1 AND path=?2",
      "DELETE FROM folders WHERE account_id=?1 AND path=?2 AND NOT EXISTS (SELECT 1 FROM "
      "messages WHERE account_id=?1 AND folder_path=?2)",
  };
  Savepoint sp(db);
  for (const std::string& sql : steps) {
    Statement st(db, sql);
    st.bind_all(account_id, path);
    if (!st.run()) return false;
  }
  refresh_folder_counts(account_id, path);
  return sp.release();
}

bool Store::set_folder_uidvalidity(const std::string& account_id, const std::string& path,
                                   int64_t uidvalidity, int64_t highest_uid) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE folders SET uidvalidity=?, highest_uid=? WHERE account_id=? AND path=?");
  st.bind_all(uidvalidity, highest_uid, account_id, path);
  return st.run();
}

bool Store::set_folder_watermark(const std::string& account_id, const std::string& path,
                                 int64_t uidnext, int64_t exists, int64_t modseq, bool condstore,
                                 bool qresync) {
  std::lock_guard lock(mu);
  Statement st(
      db,
      "UPDATE folders SET wm_uidnext=?, wm_exists=?, wm_modseq=?, wm_condstore=?, wm_qresync=?, "
      "wm_valid=1 WHERE account_id=? AND path=?");
  st.bind_all(uidnext, exists, modseq, condstore, qresync, account_id, path);
  return st.run();
}

bool Store::drop_folder_watermark(const std::string& account_id, const std::string& path) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE folders SET wm_valid=0 WHERE account_id=? AND path=?");
  st.bind_all(account_id, path);
  return st.run();
}

bool Store::delete_folder(const std::string& account_id, const std::string& path) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM folders WHERE account_id=? AND path=?");
  st.bind_all(account_id, path);
  return st.run() && st.changes() > 0;
}

bool Store::rename_folder(const std::string& account_id, const std::string& old_path,
                          const std::string& new_path) {
  std::lock_guard lock(mu);
  std::set<std::string> existing;
  for (const Folder& f : list_folders(account_id)) existing.insert(f.path);
  if (!existing.count(old_path) || existing.count(new_path)) return false;

  // Every target is checked before anything moves: a clash anywhere in the
  // tree refuses the whole rename.
  std::vector<std::pair<std::string, std::string>> moves;
  for (const std::string& path : existing) {
    if (!path_within(path, old_path)) continue;
    std::string target = new_path + path.substr(old_path.size());
    if (existing.count(target)) return false;
    moves.emplace_back(path, std::move(target));
  }

  Savepoint sp(db);
  for (const auto& [from, to] : moves) {
    Statement msgs(db, "UPDATE messages SET folder_path=? WHERE account_id=? AND folder_path=?");
    msgs.bind_all(to, account_id, from);
    if (!msgs.run()) return false;
    Statement folder(db, "UPDATE folders SET path=? WHERE account_id=? AND path=?");
    folder.bind_all(to, account_id, from);
    if (!folder.run()) return false;
  }
  return sp.release();
}

bool Store::delete_folder_with_messages(const std::string& account_id, const std::string& path) {
  // Locked throughout so the folder list can't change under the deletion.
  std::lock_guard lock(mu);
  std::vector<std::string> doomed;
  for (const Folder& f : list_folders(account_id)) {
    if (path_within(f.path, path)) doomed.push_back(f.path);
  }
  if (doomed.empty() || doomed.front() != path) return false;

  Savepoint sp(db);
  for (const std::string& p : doomed) {
    if (!wipe_folder_messages(account_id, p) || !delete_folder(account_id, p)) return false;
  }
  return sp.release();
}

}  // namespace orvane
