// The participants index: keys per message and the background backfill of
// messages stored before the index existed.

#include <cstdlib>
#include <set>

#include "store/participants.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

namespace {

// Holds the rowid of the last message a chunk went through; the next chunk starts just above it.
constexpr const char* kCursorKey = "participants_cursor";
constexpr const char* kDoneKey = "participants_index_v1";

void put_meta(sqlite3* db, const char* key, const std::string& value) {
  Statement st(db,
               "INSERT INTO store_meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
               "value=excluded.value");
  st.bind_all(key, value);
  st.run();
}

// The stored cursor read the way strtoll reads it: 0 when absent or holding
// no number.
int64_t backfill_cursor(sqlite3* db) {
  Statement st(db, "SELECT value FROM store_meta WHERE key=?");
  st.bind_all(kCursorKey);
  if (!st.next_row() || st.is_null(0)) return 0;
  return std::strtoll(st.text(0).c_str(), nullptr, 10);
}

}  // namespace

void Store::refresh_message_participants(const Message& m) { write_participants(m, false); }

// With fresh set the delete is skipped, which fits only a message that has no index rows yet: the
// insert ignores duplicates but would leave keys of earlier addresses behind.
void Store::write_participants(const Message& m, bool fresh) {
  std::lock_guard lock(mu);
  if (!fresh) {
    Statement del(statements_, "DELETE FROM message_participants WHERE message_id=?");
    del.bind_all(m.id);
    del.run();
  }

  // The set merges an address found in several headers, so each key is inserted once per message.
  std::set<std::string> keys;
  participant_add_keys(keys, m.from, false);  // one sender, commas and all
  participant_add_keys(keys, m.to, true);
  participant_add_keys(keys, m.cc, true);
  if (keys.empty()) return;
  Statement ins(statements_,
                "INSERT OR IGNORE INTO message_participants(message_id,account_id,participant) "
                "VALUES(?,?,?)");
  for (const std::string& key : keys) {
    ins.bind_all(m.id, m.account_id, key);
    ins.run();
    ins.reset();
  }
}

bool Store::participants_index_complete() {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT value FROM store_meta WHERE key=?");
  st.bind_all(kDoneKey);
  return st.next_row() && !st.is_null(0) && st.text(0) == "done";
}

int Store::backfill_participants_chunk(int n) {
  // The calls below lock mu again on this thread, so it has to be a recursive mutex.
  std::lock_guard lock(mu);
  if (participants_index_complete()) return 0;

  std::vector<int64_t> rowids;
  // The rows are read into memory first, so the SELECT is finished before the writes begin.
  std::vector<Message> chunk;
  {
    Statement st(db,
                 "SELECT rowid,id,account_id,from_addr,to_addrs,cc_addrs FROM messages WHERE "
                 "rowid>? ORDER BY rowid LIMIT ?");
    if (!st.ok()) return 0;
    st.bind_all(backfill_cursor(db), n);
    while (st.next_row()) {
      rowids.push_back(st.int64(0));
      Message m;
      m.id = st.text(1);
      m.account_id = st.text(2);
      m.from = st.text(3);
      m.to = st.text(4);
      m.cc = st.text(5);
      chunk.push_back(std::move(m));
    }
  }

  // One transaction for the chunk, or part of the caller's when one is open.
  Savepoint sp(db);
  // Each refresh deletes before it inserts, so messages indexed earlier can pass through again
  // without harm.
  for (const Message& m : chunk) refresh_message_participants(m);
  // Written under the same savepoint as the index rows, so the cursor and the rows it covers are
  // committed together.
  if (!rowids.empty()) put_meta(db, kCursorKey, std::to_string(rowids.back()));
  // With n=100 and 250 messages the chunks return 100, 100 and 50, and the third sets the mark;
  // with 200 messages a third, empty chunk sets it.
  if (static_cast<int64_t>(rowids.size()) < n) put_meta(db, kDoneKey, "done");
  sp.release();
  return static_cast<int>(rowids.size());
}

}  // namespace orvane
