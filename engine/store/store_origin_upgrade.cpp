// Says, once, what each message stored before rows carried their origin
// is, as well as the store can tell: a row under a UID the server had
// given in its folder is a server copy; a row under a UID as import_eml
// gives one, or in a folder an import session made, is an import; a row
// under the engine's own UID (zero or below) is an import when the queued
// move that brought it there took it from an import's UID, else a sent copy
// in a Sent folder, else a moved row standing for its server copy. What the
// file cannot tell stays undecided until a sync, or the queued move, has
// asked the server: a row above the UIDs the folder's row knows of
// (fetched by a sync killed before the folder's end, or imported under a
// UID of the caller's) unless its UID is one from the time it was stored
// (a file older than the landing times, whose rows all read 0, tells no
// such time), a row moved from such a UID, and every row an import
// session stored under a UID of its own (an earlier release's sync took
// such rows for the server's copies where the server held that UID).

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/sql.h"
#include "store/store.h"
#include "store/store_meta.h"

namespace orvane {

namespace {

// import_eml gives a UID from the time of the import on: a UID more than
// this below the time its row was stored is no UID of an import's.
constexpr int64_t kImportTimeSlack = 3600;

using FolderKey = std::pair<std::string, std::string>;  // account id, path

bool run(sqlite3* db, const char* sql) {
  Statement st(db, sql);
  return st.run();
}

// The folders import sessions made, which held no server copy then.
bool import_made_folders(sqlite3* db, std::set<FolderKey>& made) {
  Statement sessions(db,
                     "SELECT s.account_id, i.ref FROM import_items i JOIN import_sessions s ON "
                     "s.id=i.session_id WHERE i.kind='folder_created'");
  while (sessions.next_row()) made.emplace(sessions.text(0), sessions.text(1));
  return !sessions.failed();
}

// The source folder and UID of each queued move, by the store id of the
// message it moves.
struct MoveSource {
  std::string account_id;
  std::string folder;
  int64_t uid = 0;
};
bool queued_move_sources(sqlite3* db, std::multimap<std::string, MoveSource>& out) {
  Statement st(db,
               "SELECT json_extract(payload_json, '$.message_id'), account_id, "
               "json_extract(payload_json, '$.src_folder'), json_extract(payload_json, '$.uid') "
               "FROM op_queue WHERE kind='move' AND json_valid(payload_json)");
  while (st.next_row()) out.emplace(st.text(0), MoveSource{st.text(1), st.text(2), st.int64(3)});
  return !st.failed();
}

}  // namespace

bool Store::mark_message_origins(std::string& err) {
  if (!db || store_meta_is_done(db, kOriginsMarked)) return true;
  // A pass that fails leaves every row as it was (the savepoint rolls back
  // as it goes) and runs again.
  auto fail = [&] {
    err = sql_error(db);
    return false;
  };
  Savepoint sp(db);
  std::set<FolderKey> made;
  std::multimap<std::string, MoveSource> move_sources;
  // What an import session stored under a UID of its own is asked of the
  // server: an earlier release's sync took it for the server's copy where
  // the server held that UID. The rest of what sessions stored is theirs.
  if (!sp.ok() ||
      !run(db,
           "UPDATE messages SET origin=CASE WHEN uid>=1 THEN 'undecided' ELSE 'import' END "
           "WHERE id IN (SELECT ref FROM import_items WHERE kind='message')") ||
      !import_made_folders(db, made) ||
      !queued_move_sources(db, move_sources))
    return fail();
  std::vector<FolderKey> folders;
  {
    Statement st(db, "SELECT DISTINCT account_id, folder_path FROM messages");
    while (st.next_row()) folders.emplace_back(st.text(0), st.text(1));
    if (st.failed()) return fail();
  }

  // The first UID the server had not given in each folder as far as its
  // row knows: the greatest of 1, its highest UID + 1 and its watermark's
  // UIDNEXT. Above it a sync killed before the folder's end (which writes
  // the highest UID) may have stored copies, and an import session that
  // declared the folder set the highest UID to 0 until its next sync.
  std::map<FolderKey, int64_t> given;
  auto first_not_given = [&](const FolderKey& key) {
    auto found = given.find(key);
    if (found != given.end()) return found->second;
    Folder folder;
    const int64_t first =
        get_folder(key.first, key.second, folder)
            ? std::max<int64_t>({1, folder.highest_uid + 1, folder.wm_uidnext})
            : 1;  // without its folder row nothing tells which UIDs the server gave
    return given.emplace(key, first).first->second;
  };
  // Whether uid, in the account's folder, is as import_eml gives one for a
  // row stored at landed_at, above the UIDs the server had given there. A
  // landing time of 0 is the column's default: not known.
  auto import_time_uid = [&](const FolderKey& key, int64_t uid, int64_t landed_at) {
    return uid >= first_not_given(key) && landed_at > 0 && uid >= landed_at - kImportTimeSlack;
  };
  // What a row a queued move took from uid in the account's folder was
  // there: a server copy under a UID the server had given, an import under
  // a UID from its time, else undecided.
  auto moved_from = [&](const FolderKey& key, int64_t uid, int64_t landed_at) {
    if (uid < first_not_given(key)) return MessageOrigin::moved;
    return import_time_uid(key, uid, landed_at) ? MessageOrigin::import
                                                : MessageOrigin::undecided;
  };

  std::vector<std::pair<std::string, MessageOrigin>> marks;
  std::set<FolderKey> asking;  // folders with undecided rows
  for (const FolderKey& key : folders) {
    const auto& [account_id, path] = key;
    Account account;
    const bool sent = is_sent_folder(account_id, path) ||
                      (get_account(account_id, account) && account.sent_folder == path);
    Statement st(db,
                 "SELECT id, uid, landed_at FROM messages WHERE account_id=? AND folder_path=? "
                 "AND (origin='undecided' OR (origin='server' AND (uid<=0 OR uid>=?)))");
    st.bind_all(account_id, path, first_not_given(key));
    while (st.next_row()) {
      const std::string id = st.text(0);
      const int64_t uid = st.int64(1), landed_at = st.int64(2);
      if (uid >= 1) {
        // The server never had a folder a session made, nor gave a UID
        // from the time of an import.
        if (made.count(key) > 0 || import_time_uid(key, uid, landed_at)) {
          marks.emplace_back(id, MessageOrigin::import);
        } else {
          marks.emplace_back(id, MessageOrigin::undecided);
          asking.insert(key);
        }
        continue;
      }
      // Moved here in the store: what it was where the move took it from.
      bool moved = false, imported = false, asked = false;
      auto [from, to] = move_sources.equal_range(id);
      for (auto it = from; it != to; ++it) {
        if (it->second.account_id != account_id) continue;
        moved = true;
        if (it->second.uid < 1) continue;
        const MessageOrigin was = moved_from({account_id, it->second.folder}, it->second.uid,
                                             landed_at);
        imported = imported || was == MessageOrigin::import;
        asked = asked || was == MessageOrigin::undecided;
      }
      marks.emplace_back(id, imported         ? MessageOrigin::import
                             : asked          ? MessageOrigin::undecided
                             : moved || !sent ? MessageOrigin::moved
                                              : MessageOrigin::sent);
    }
    if (st.failed()) return fail();
  }
  Statement mark(db, "UPDATE messages SET origin=? WHERE id=?");
  for (const auto& [id, origin] : marks) {
    mark.bind_all(message_origin_name(origin), id);
    if (!mark.run()) return fail();
    mark.reset();
  }
  // The next sync of a folder with undecided rows compares it in full,
  // reading every UID the server holds there.
  Statement unwatermark(db, "UPDATE folders SET wm_valid=0 WHERE account_id=? AND path=?");
  for (const auto& [account_id, path] : asking) {
    unwatermark.bind_all(account_id, path);
    if (!unwatermark.run()) return fail();
    unwatermark.reset();
  }
  if (!store_meta_put(db, kOriginsMarked, "done") || !sp.release()) return fail();
  return true;
}

}  // namespace orvane
