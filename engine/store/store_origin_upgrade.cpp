// Says, once, what each message stored before rows carried their origin
// is, as well as the store can tell: what the import ledger recorded, and
// a UID at or above every UID the server gave in its folder, are imports;
// a row under the engine's own UID (zero or below) is a sent copy in a
// Sent folder, else a moved row standing for its server copy; the rest are
// server copies.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "store/sql.h"
#include "store/store.h"
#include "store/store_meta.h"

namespace orvane {

namespace {

constexpr const char* kOriginsMarked = "message_origins_marked";

bool run(sqlite3* db, const char* sql) {
  Statement st(db, sql);
  return st.run();
}

// Every (account, folder) that holds messages, read from the folder index.
bool folders_with_messages(sqlite3* db, std::vector<std::pair<std::string, std::string>>& out) {
  Statement st(db, "SELECT DISTINCT account_id, folder_path FROM messages");
  while (st.next_row()) out.emplace_back(st.text(0), st.text(1));
  return !st.failed();
}

}  // namespace

void Store::mark_message_origins() {
  if (!db || store_meta_is_done(db, kOriginsMarked)) return;
  Savepoint sp(db);
  std::vector<std::pair<std::string, std::string>> folders;
  bool ok = sp.ok() &&
            run(db,
                "UPDATE messages SET origin='import' WHERE id IN (SELECT ref FROM import_items "
                "WHERE kind='message')") &&
            run(db,
                "UPDATE messages SET origin='moved' WHERE origin='server' AND uid<=0 AND id IN "
                "(SELECT json_extract(payload_json, '$.message_id') FROM op_queue WHERE "
                "kind='move' AND json_valid(payload_json))") &&
            folders_with_messages(db, folders);
  Statement imports(db,
                    "UPDATE messages SET origin='import' WHERE account_id=? AND folder_path=? AND "
                    "uid>=? AND origin='server'");
  Statement local(db,
                  "UPDATE messages SET origin=? WHERE account_id=? AND folder_path=? AND uid<=0 "
                  "AND origin='server'");
  for (const auto& [account_id, path] : folders) {
    if (!ok) break;
    // The first UID the server has not given in the folder, as far as its
    // row tells (1 for a folder never synchronised).
    Folder folder;
    if (get_folder(account_id, path, folder)) {
      imports.bind_all(account_id, path,
                       std::max<int64_t>({1, folder.highest_uid + 1, folder.wm_uidnext}));
      ok = imports.run();
      imports.reset();
    }
    Account account;
    const bool sent = is_sent_folder(account_id, path) ||
                      (get_account(account_id, account) && account.sent_folder == path);
    local.bind_all(message_origin_name(sent ? MessageOrigin::sent : MessageOrigin::moved),
                   account_id, path);
    ok = ok && local.run();
    local.reset();
  }
  // A pass that failed leaves every row as it was and runs again at the
  // next start.
  if (ok && store_meta_put(db, kOriginsMarked, "done")) sp.release();
}

}  // namespace orvane
