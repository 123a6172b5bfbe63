// The start-up passes that mend rows an earlier run left inconsistent:
// dates, snippets, sent placeholders a server copy replaced, and messages
// whose folder row is missing.

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "store/base/body_text.h"
#include "store/base/date_parse.h"
#include "store/base/text.h"
#include "store/message_row.h"
#include "store/placeholder_match.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/store_meta.h"

namespace orvane {

namespace {

// Runs sql (binding value, then id) for every row in one transaction and
// returns how many rows it changed. A row whose update fails is skipped.
template <typename Value>
size_t update_rows(sqlite3* db, const char* sql,
                   const std::vector<std::pair<std::string, Value>>& rows) {
  if (rows.empty()) return 0;
  Savepoint sp(db);
  if (!sp.ok()) return 0;
  size_t changed = 0;
  {
    Statement st(db, sql);
    for (const auto& [id, value] : rows) {
      st.bind_all(value, id);
      if (st.run() && st.changes() == 1) ++changed;
      st.reset();
    }
  }
  return sp.release() ? changed : 0;
}

// Oldest first by the date as its text gives it (unreadable dates first),
// then by id.
void sort_by_date(std::vector<Message>& messages) {
  std::vector<std::pair<int64_t, Message>> keyed;
  keyed.reserve(messages.size());
  for (Message& m : messages) keyed.emplace_back(date_epoch_strict(m.date_iso), std::move(m));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.id < b.second.id;
  });
  messages.clear();
  for (auto& [epoch, m] : keyed) messages.push_back(std::move(m));
}

// A pass over the rows past the checked mark reads each of them once, so
// the connection's large page cache only costs it: tens of megabytes of
// fresh memory to fill, as long again as the reading itself when the pass
// reads the whole store. The pass reads with SQLite's default cache; the
// large one is back after it and fills as later reads need it.
class DefaultCacheWhileReading {
 public:
  explicit DefaultCacheWhileReading(sqlite3* db) : db_(db) {
    Statement st(db_, "PRAGMA cache_size");
    if (st.next_row()) kept_ = st.int64(0);
    sqlite3_exec(db_, "PRAGMA cache_size=-2000", nullptr, nullptr, nullptr);
  }
  ~DefaultCacheWhileReading() {
    if (kept_ == 0) return;
    const std::string sql = "PRAGMA cache_size=" + std::to_string(kept_);
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  DefaultCacheWhileReading(const DefaultCacheWhileReading&) = delete;
  DefaultCacheWhileReading& operator=(const DefaultCacheWhileReading&) = delete;

 private:
  sqlite3* db_;
  int64_t kept_ = 0;
};

}  // namespace

void Store::keep_repairs_unchecked() {
  std::lock_guard lock(mu);
  repairs_unwritten_ = true;
}

void Store::mark_repairs_checked() {
  std::lock_guard lock(mu);
  if (!db || repairs_unwritten_) return;
  Statement st(db, "SELECT IFNULL(MAX(rowid),0) FROM messages");
  if (!st.next_row() || !store_meta_put(db, kRepairsCheckedRowid, std::to_string(st.int64(0))) ||
      !store_meta_put(db, kImportedHeadersChecked, "done"))
    return;
  repairs_mark_ = st.int64(0);
  repairs_mark_follows_ = true;
}

// The rows between the mark and a row added now are all this store's own:
// the mark stood at the last row when it began to follow, and new rows take
// rowids past the last. A mark left behind by a failed write only costs
// the next start a few rows read again.
void Store::follow_repairs_mark(int64_t rowid) {
  if (!repairs_mark_follows_ || rowid <= repairs_mark_) return;
  repairs_mark_ = rowid;
  if (transaction_open_) {
    repairs_mark_due_ = true;
  } else {
    store_meta_put(db, kRepairsCheckedRowid, std::to_string(rowid));
  }
}

void Store::write_due_repairs_mark() {
  if (repairs_mark_due_) store_meta_put(db, kRepairsCheckedRowid, std::to_string(repairs_mark_));
}

size_t Store::repair_message_epochs() {
  std::lock_guard lock(mu);
  if (!db) return 0;
  std::vector<std::pair<std::string, int64_t>> fixes;
  {
    DefaultCacheWhileReading small_cache(db);
    Statement st(db, "SELECT id, date_iso, date_epoch FROM messages WHERE rowid>?");
    st.bind_all(store_meta_cursor(db, kRepairsCheckedRowid));
    while (st.next_row()) {
      if (st.is_null(0) || st.is_null(1)) continue;
      int64_t epoch = date_epoch_strict(st.text(1));
      if (epoch >= 0 && epoch != st.int64(2)) fixes.emplace_back(st.text(0), epoch);
    }
  }
  size_t changed = update_rows(db, "UPDATE messages SET date_epoch=? WHERE id=?", fixes);
  if (changed < fixes.size()) keep_repairs_unchecked();
  if (changed > 0) std::fprintf(stderr, "[store] repaired date_epoch on %zu message(s)\n", changed);
  return changed;
}

size_t Store::repair_snippets() {
  std::lock_guard lock(mu);
  if (!db) return 0;
  std::vector<std::pair<std::string, std::string>> fixes;
  {
    DefaultCacheWhileReading small_cache(db);
    Statement st(db, "SELECT id, body_text, body_html, snippet FROM messages WHERE rowid>?");
    st.bind_all(store_meta_cursor(db, kRepairsCheckedRowid));
    while (st.next_row()) {
      std::string text = st.text(1);
      std::string html = st.text(2);
      // Without bodies there is nothing to derive from; a stored snippet is
      // all the message shows.
      if (text.empty() && html.empty()) continue;
      std::string snippet = make_snippet(text, html);
      if (snippet != st.text(3)) fixes.emplace_back(st.text(0), std::move(snippet));
    }
  }
  size_t changed = update_rows(db, "UPDATE messages SET snippet=? WHERE id=?", fixes);
  if (changed < fixes.size()) keep_repairs_unchecked();
  if (changed > 0) std::fprintf(stderr, "[store] repaired snippet on %zu message(s)\n", changed);
  return changed;
}

size_t Store::repair_sent_placeholders() {
  if (!db) return 0;
  std::lock_guard lock(mu);
  // Only an account's Sent folders hold placeholders to replace and the
  // copies that replace them, so both are read folder by folder through
  // the UID index rather than by walking every message.
  auto heads = [this](const std::string& account_id, const std::set<std::string>& paths,
                      const std::string& rows) {
    std::vector<Message> out;
    for (const std::string& path : paths) {
      Statement st(db, "SELECT " + message_head_columns() +
                           " FROM messages WHERE account_id=? AND folder_path=? AND " + rows);
      st.bind_all(account_id, path);
      for (Message& m : read_message_rows(st)) out.push_back(std::move(m));
    }
    return out;
  };

  size_t deleted = 0;
  for (const Account& a : list_accounts()) {
    std::set<std::string> sent;
    if (!a.sent_folder.empty()) sent.insert(a.sent_folder);
    for (const Folder& f : list_folders(a.id)) {
      if (is_sent_folder(a.id, f.path)) sent.insert(f.path);
    }
    std::vector<Message> placeholders =
        heads(a.id, sent, "origin IN ('sent','sent_by_provider') AND body_text='' AND body_html=''");
    if (placeholders.empty()) continue;
    sort_by_date(placeholders);
    // Only mail the account itself sent has a placeholder to replace.
    const std::string own_address = ascii_lower(a.email);
    std::erase_if(placeholders,
                  [&](const Message& p) { return sender_address_key(p.from) != own_address; });
    const std::vector<Message> copies = heads(a.id, sent, origin_as_read() + "='server'");
    // A copy whose Message-ID another stored message carries is that
    // message's, not a sent message's whose Message-ID the server rewrote.
    auto may_guess = [&](const Message& copy) {
      if (copy.message_id.empty()) return true;
      for (const Message& m : list_messages_by_header_id(a.id, copy.message_id))
        if (m.id != copy.id) return false;
      return true;
    };
    const std::vector<int> pairs = placeholder_pairs(placeholders, copies, may_guess);
    for (size_t p = 0; p < placeholders.size(); ++p)
      if (pairs[p] >= 0 && replace_placeholder(placeholders[p].id, copies[pairs[p]].id)) ++deleted;
  }
  return deleted;
}

int64_t Store::reconcile_orphan_rows() {
  std::lock_guard lock(mu);
  std::vector<std::pair<std::string, std::string>> missing;
  {
    // The folders messages are in, one index seek each past the previous
    // one, rather than a walk over every message; then the folders table
    // is asked once per folder. (A row value "(account_id, folder_path) >
    // (?, ?)" would not seek past a folder: SQLite steps through its
    // entries.)
    Statement first(db,
                    "SELECT account_id, folder_path FROM messages ORDER BY account_id, folder_path "
                    "LIMIT 1");
    Statement next_folder(db,
                          "SELECT account_id, folder_path FROM messages WHERE account_id=? AND "
                          "folder_path>? ORDER BY account_id, folder_path LIMIT 1");
    Statement next_account(db,
                           "SELECT account_id, folder_path FROM messages WHERE account_id>? ORDER "
                           "BY account_id, folder_path LIMIT 1");
    Statement known(db, "SELECT 1 FROM folders WHERE account_id=? AND path=?");
    if (!first.ok() || !next_folder.ok() || !next_account.ok() || !known.ok()) return 0;
    auto step = [](Statement& st, std::pair<std::string, std::string>& at) {
      if (!st.next_row()) return false;
      at = {st.text(0), st.text(1)};
      return true;
    };
    std::pair<std::string, std::string> at;
    bool found = step(first, at);
    while (found) {
      known.bind_all(at.first, at.second);
      if (!known.next_row()) missing.push_back(at);
      known.reset();
      next_folder.reset();
      next_folder.bind_all(at.first, at.second);
      next_account.reset();
      next_account.bind_all(at.first);
      found = step(next_folder, at) || step(next_account, at);
    }
  }
  int64_t mended = 0;
  for (const auto& [account_id, path] : missing) {
    // Local rows with nothing in them are leftovers and go. A row with any
    // content, and any import or row that may be one, is mail the user
    // has: its folder comes back instead.
    std::vector<std::string> empty_rows;
    {
      Statement st(db,
                   "SELECT id FROM messages WHERE account_id=? AND folder_path=? AND uid<=0 AND " +
                       origin_as_read() +
                       " NOT IN ('import','undecided') AND IFNULL(message_id,'')='' AND "
                       "IFNULL(body_text,'')='' AND IFNULL(body_html,'')=''");
      st.bind_all(account_id, path);
      while (st.next_row()) empty_rows.push_back(st.text(0));
    }
    for (const std::string& id : empty_rows) {
      if (delete_message_fully(id)) ++mended;
    }
    if (count_messages(account_id, path) == 0) continue;
    Folder f;
    f.account_id = account_id;
    f.path = path;
    if (!upsert_folder(f)) continue;
    refresh_folder_counts(account_id, path);
    ++mended;
  }
  return mended;
}

}  // namespace orvane
