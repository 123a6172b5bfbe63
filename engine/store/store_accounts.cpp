/*
 * Keeps the accounts table and the two small tables that track unfinished credential work,
 * pending_credentials and password_changes. Methods take the store's mutex, bind values into one
 * statement and report success as a bool; those with an err parameter also pass SQLite's message
 * back. Reads go through list_accounts, which get_account and clean_account_urls build on, so a
 * new column has to be added to its SELECT and its index mapping. Because clean_account_urls calls
 * list_accounts with the lock already held, the mutex must allow the same thread to lock it again.
 * Removing an account changes many tables inside one savepoint and touches files on disk last.
 */
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "store/attachment_paths.h"
#include "store/base/clock.h"
#include "store/base/text.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

namespace {

// A statement that must complete; err gets the library's message when not.
bool run_reporting(Statement& st, sqlite3* db, std::string& err) {
  // The message is read straight after the failure, while the caller still holds the lock, because
  // a later call on the same connection would replace it.
  if (st.run()) return true;
  err = sql_error(db);
  return false;
}

}  // namespace

// Writes a new row with created_at taken from the clock here, not from the record; list_accounts
// sorts by that value. The reason, category and authorizing deadline are not in the insert, so
// they start at whatever the table defaults to. Columns, placeholders and bound values must stay
// in the same order, 20 of each.
bool Store::add_account(const Account& a, std::string& err) {
  std::lock_guard lock(mu);
  Statement st(
      db,
      "INSERT INTO accounts(id,email,display_name,imap_host,imap_port,imap_tls,smtp_host,smtp_port,"
      "smtp_tls,username,auth_type,status,sent_folder,trash_folder,token_endpoint,client_id,oauth_"
      "scope,"
      "created_at,provider_profile,dav_base_url) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  st.bind_all(a.id, a.email, a.display_name, a.imap_host, a.imap_port, a.imap_tls, a.smtp_host,
              a.smtp_port, a.smtp_tls, a.username, a.auth_type, a.status, a.sent_folder,
              a.trash_folder, a.token_endpoint, a.client_id, a.oauth_scope, now_epoch(),
              a.provider_profile, a.dav_base_url);
  return run_reporting(st, db, err);
}

// Email and username change in one UPDATE, so a reader never sees the new one beside the old
// other.
bool Store::set_account_identity(const std::string& id, const std::string& email,
                                 const std::string& username, std::string& err) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE accounts SET email=?, username=? WHERE id=?");
  st.bind_all(email, username, id);
  return run_reporting(st, db, err);
}

// Rewrites the connection settings and leaves email, auth_type, status and the folder names as
// they are. An id that matches no row still returns true, since an UPDATE of zero rows is a
// successful run.
bool Store::update_account_config(const Account& a, std::string& err) {
  std::lock_guard lock(mu);
  Statement st(
      db,
      "UPDATE accounts SET display_name=?, imap_host=?, imap_port=?, imap_tls=?, smtp_host=?, "
      "smtp_port=?, smtp_tls=?, username=?, token_endpoint=?, client_id=?, oauth_scope=?, "
      "provider_profile=?, dav_base_url=? WHERE id=?");
  st.bind_all(a.display_name, a.imap_host, a.imap_port, a.imap_tls, a.smtp_host, a.smtp_port,
              a.smtp_tls, a.username, a.token_endpoint, a.client_id, a.oauth_scope,
              a.provider_profile, a.dav_base_url, a.id);
  return run_reporting(st, db, err);
}

// Status, reason and category are replaced together, so passing empty strings clears an earlier
// explanation. The authorizing deadline is not touched here; set_authorizing_deadline writes it
// separately.
bool Store::set_account_status(const std::string& id, const std::string& status,
                               const std::string& reason, const std::string& category) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE accounts SET status=?, status_reason=?, status_category=? WHERE id=?");
  st.bind_all(status, reason, category, id);
  return st.run();
}

bool Store::set_authorizing_deadline(const std::string& id, int64_t deadline) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE accounts SET authorizing_deadline=? WHERE id=?");
  st.bind_all(deadline, id);
  return st.run();
}

// Moves an account from authorizing to needs_reauth once its time is up, and returns true only if
// this call made the move. The status test sits in the UPDATE itself, so a sign-in that has
// finished in the meantime is left alone. With a deadline of 1000, now=999 changes nothing and
// now=1000 expires it; a deadline of 0 or less counts as already past.
bool Store::expire_authorizing(const std::string& id, int64_t now, const std::string& reason) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE accounts SET status='needs_reauth', status_reason=?, status_category='auth', "
               "authorizing_deadline=0 WHERE id=? AND status='authorizing' AND "
               "(authorizing_deadline<1 OR authorizing_deadline<=?)");
  st.bind_all(reason, id, now);
  // The run succeeds even when no row matched, so the change count is what tells an expiry from
  // nothing to do.
  return st.run() && st.changes() > 0;
}

// Fills out with the accounts, oldest first. On any failure it returns false with err set and out
// empty, so true with an empty list really means there are no accounts.
bool Store::list_accounts(std::vector<Account>& out, std::string& err) {
  std::lock_guard lock(mu);
  out.clear();
  err.clear();
  // Without an open database the reason saved in store_error is preferred, as there is no
  // connection to ask for a message.
  if (!db) {
    err = store_error.empty() ? "account store is not open" : store_error;
    return false;
  }
  Statement st(
      statements_,  // kept prepared: every status lists the accounts
      "SELECT "
      "id,email,display_name,imap_host,imap_port,imap_tls,smtp_host,smtp_port,smtp_tls,username,"
      "auth_type,status,status_reason,sent_folder,trash_folder,token_endpoint,client_id,oauth_"
      "scope,"
      "status_category,provider_profile,dav_base_url,authorizing_deadline FROM accounts "
      "ORDER BY created_at");
  if (!st.ok()) {
    err = sql_error(db);
    return false;
  }
  while (st.next_row()) {
    Account a;
    // The indexes follow the SELECT's column order, not the struct's: status_reason is 12, while
    // status_category comes later at 18. A column inserted in the middle shifts each index after
    // it, so append new ones at the end.
    a.id = st.text(0);
    a.email = st.text(1);
    a.display_name = st.text(2);
    a.imap_host = st.text(3);
    a.imap_port = st.int32(4);
    a.imap_tls = st.flag(5);
    a.smtp_host = st.text(6);
    a.smtp_port = st.int32(7);
    a.smtp_tls = st.flag(8);
    a.username = st.text(9);
    a.auth_type = st.text_or(10, "password");
    a.status = st.text_or(11, "unconfigured");
    a.status_reason = st.text(12);
    a.sent_folder = st.text_or(13, "Sent");
    a.trash_folder = st.text_or(14, "Trash");
    a.token_endpoint = st.text(15);
    a.client_id = st.text(16);
    a.oauth_scope = st.text(17);
    a.status_category = st.text(18);
    a.provider_profile = st.text(19);
    a.dav_base_url = st.text(20);
    a.authorizing_deadline = st.int64(21);
    out.push_back(std::move(a));
  }
  // The loop ends the same way after the last row and after an error. A partial list is thrown
  // away, so that accounts missing from it are not taken for deleted ones.
  if (st.failed()) {
    err = sql_error(db);
    out.clear();
    return false;
  }
  return true;
}

// Drops the error text, so a failed read looks like a store with no accounts. Use the two-argument
// form where that difference matters.
std::vector<Account> Store::list_accounts() {
  std::vector<Account> out;
  std::string err;
  list_accounts(out, err);
  return out;
}

// Searches the full list instead of running its own query, which keeps the column mapping in one
// place. False means either that the id is unknown or that the list could not be read.
bool Store::get_account(const std::string& id, Account& out) {
  for (Account& a : list_accounts()) {
    if (a.id == id) {
      out = std::move(a);
      return true;
    }
  }
  return false;
}

// Deletes an account with its rows in one savepoint, then its attachment files. The optional
// callback runs after the deletes but before they are released, so when it returns false the
// account stays as it was. It is called with the store's lock held.
bool Store::remove_account(const std::string& id, const std::function<bool()>& with) {
  std::lock_guard lock(mu);
  flush_pending_fts();
  // The paths are collected now because the rows naming them are deleted below.
  std::vector<std::string> files;
  {
    Statement st(db,
                 "SELECT local_path FROM attachments WHERE message_id IN (SELECT id FROM messages "
                 "WHERE account_id=?)");
    st.bind_all(id);
    while (st.next_row()) {
      std::string p = st.text(0);
      if (!p.empty()) files.push_back(std::move(p));
    }
  }

  // Tables without a foreign key to accounts, emptied by hand; and the note
  // that the vault still holds the account's credentials, which go only
  // once the rows are gone for good.
  static const char* const kPerAccount[] = {
      "DELETE FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE account_id=?)",
      "DELETE FROM msg_fts WHERE rowid IN (SELECT rowid FROM messages WHERE account_id=?)",
      "DELETE FROM message_participants WHERE account_id=?",
      "DELETE FROM message_tags WHERE message_id IN (SELECT id FROM messages WHERE account_id=?)",
      "DELETE FROM snoozes WHERE account_id=?",
      "DELETE FROM messages WHERE account_id=?",
      "DELETE FROM folders WHERE account_id=?",
      "DELETE FROM op_queue WHERE account_id=?",
      "DELETE FROM cal_fts WHERE event_id IN (SELECT id FROM cal_events WHERE account_id=?)",
      "DELETE FROM cal_events WHERE account_id=?",
      "DELETE FROM calendars WHERE account_id=?",
      "DELETE FROM drafts WHERE account_id=?",
      "DELETE FROM contacts WHERE account_id=?",
      "DELETE FROM address_books WHERE account_id=?",
      "DELETE FROM import_items WHERE session_id IN (SELECT id FROM import_sessions WHERE "
      "account_id=?)",
      "DELETE FROM import_sessions WHERE account_id=?",
      "DELETE FROM sync_state WHERE account_id=?",
      "DELETE FROM password_changes WHERE account_id=?",
      "INSERT OR IGNORE INTO pending_credentials(account_id) VALUES(?)",
  };
  // One savepoint, undone when any step fails: a kill or a refused delete
  // part-way never leaves an account half-removed, nor full-text rows of
  // messages that are gone, which a search would still count.
  Savepoint sp(db);
  if (!sp.ok()) return false;
  // The order matters: statements that find their rows through messages, cal_events or
  // import_sessions must run before those tables are emptied. Were messages cleared first, the
  // subquery for message_tags would match nothing and the tags would stay behind.
  for (const char* sql : kPerAccount) {
    Statement st(db, sql);
    st.bind_all(id);
    if (!st.run()) return false;
  }
  Statement del(db, "DELETE FROM accounts WHERE id=?");
  del.bind_all(id);
  // The three conditions run left to right and stop at the first failure, so the callback is not
  // called when the account row could not be deleted, and nothing is released when it refuses.
  if (!del.run() || (with && !with()) || !sp.release()) return false;

  // Files go only once the rows are gone for good.
  std::error_code ec;
  // Errors land in ec and are ignored: the account is already gone from the database, and a file
  // that is missing or locked does not turn that into a failure.
  for (const std::string& f : files) std::filesystem::remove(f, ec);
  std::filesystem::remove_all(attachments_root() + "/" + sanitize_path_segment(id), ec);
  return true;
}

// Noting the same account twice succeeds and keeps one row. remove_account writes the same note
// inside its own savepoint.
bool Store::note_pending_credentials(const std::string& account_id, std::string& err) {
  std::lock_guard lock(mu);
  Statement st(db, "INSERT OR IGNORE INTO pending_credentials(account_id) VALUES(?)");
  st.bind_all(account_id);
  return run_reporting(st, db, err);
}

bool Store::drop_pending_credentials(const std::string& account_id) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM pending_credentials WHERE account_id=?");
  st.bind_all(account_id);
  return st.run();
}

std::vector<std::string> Store::pending_credentials() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  Statement st(db, "SELECT account_id FROM pending_credentials ORDER BY account_id");
  while (st.next_row()) out.push_back(st.text(0));
  return out;
}

// Holds one row per account: a later note replaces the earlier one, including its removal flag.
bool Store::note_password_change(const std::string& account_id, bool removal, std::string& err) {
  std::lock_guard lock(mu);
  Statement st(db, "INSERT OR REPLACE INTO password_changes(account_id, removal) VALUES(?,?)");
  st.bind_all(account_id, removal);
  return run_reporting(st, db, err);
}

bool Store::drop_password_change(const std::string& account_id) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM password_changes WHERE account_id=?");
  st.bind_all(account_id);
  return st.run();
}

// Has three outcomes: nullopt when no change is noted, false for a noted change that is not a
// removal, and true for a removal. Test has_value() before the flag, or the first two look alike.
std::optional<bool> Store::password_change(const std::string& account_id) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT removal FROM password_changes WHERE account_id=?");
  st.bind_all(account_id);
  if (!st.next_row()) return std::nullopt;
  return st.flag(0);
}

std::vector<std::pair<std::string, bool>> Store::password_changes() {
  std::lock_guard lock(mu);
  std::vector<std::pair<std::string, bool>> out;
  Statement st(db, "SELECT account_id, removal FROM password_changes ORDER BY account_id");
  while (st.next_row()) out.emplace_back(st.text(0), st.flag(1));
  return out;
}

size_t Store::clean_account_urls(const std::function<std::string(const std::string&)>& clean) {
  std::lock_guard lock(mu);
  std::vector<Account> changed;
  for (Account& a : list_accounts()) {
    const std::string dav = clean(a.dav_base_url);
    const std::string token = clean(a.token_endpoint);
    if (dav == a.dav_base_url && token == a.token_endpoint) continue;
    a.dav_base_url = dav;
    a.token_endpoint = token;
    changed.push_back(std::move(a));
  }
  if (changed.empty()) return 0;
  // The old text is overwritten where it stood, and the log that still
  // holds it is emptied into the file and cut.
  int64_t secure_delete = 0;
  {
    Statement st(db, "PRAGMA secure_delete");
    if (st.next_row()) secure_delete = st.int64(0);
  }
  // Must be on before the UPDATEs, since it decides whether SQLite overwrites replaced content
  // with zeros.
  sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr);
  size_t done = 0;
  {
    Savepoint sp(db);
    Statement st(db, "UPDATE accounts SET dav_base_url=?, token_endpoint=? WHERE id=?");
    for (const Account& a : changed) {
      if (!sp.ok()) break;
      st.bind_all(a.dav_base_url, a.token_endpoint, a.id);
      // One failed update does not stop the others: with three changed accounts and one failure,
      // done ends at 2.
      if (st.run()) ++done;
      // A statement that has been stepped must be reset before SQLite accepts new bindings.
      st.reset();
    }
    // If the savepoint cannot be released, no update counts as done.
    if (!sp.ok() || !sp.release()) done = 0;
  }
  sqlite3_exec(db, ("PRAGMA secure_delete=" + std::to_string(secure_delete)).c_str(), nullptr, nullptr, nullptr);
  // Has to come after the block above has closed its savepoint, because SQLite refuses a
  // checkpoint while the same connection has a write transaction open.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (done > 0) std::fprintf(stderr, "[store] removed a user name and password from the URLs of %zu account(s)\n", done);
  return done;
}

}  // namespace orvane
