#pragma once
// The engine's one database object: the single SQLite connection of the
// process, its schema, and every SQL statement the engine issues.
//
// Conventions of every method:
// - A method that issues SQL holds `mu` for its whole body (it is recursive,
//   so locked methods may call each other). Methods that only combine other
//   methods say so.
// - Statements are prepared per call through store/sql.h and finalised
//   before the method returns; nothing is cached.
// - Failures are results, never exceptions: writers return bool, single-row
//   readers fill an out-record and return whether a row was found, lists come
//   back empty, counters return a number. A NULL text column reads as "".
// - Statements that must land together run inside one Savepoint (sql.h), so
//   a failure or a kill part-way leaves nothing half-written.
//
// Each group of methods lives in its own store_<group>.cpp and has its own
// section below.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "store/account.h"
#include "store/draft.h"
#include "store/folder.h"
#include "store/import_session.h"
#include "store/queue_item.h"
#include "store/snooze.h"

namespace orvane {

class Store {
 public:
  // ---- Connection, schema and primitives (store.cpp) -----------------------

  // Opens or creates the database at path and brings its schema up to date.
  // Never throws for database failures: they land in store_error and every
  // later statement fails cleanly.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs sql (statements without parameters or wanted rows). On failure err
  // holds the library's message.
  bool exec(const std::string& sql, std::string& err);

  // True only when PRAGMA integrity_check answers exactly "ok".
  bool integrity_ok();

  // An explicit transaction for a caller that groups many store calls.
  // begin_transaction holds the store lock until commit_transaction or
  // rollback_transaction, both of which must be called on the same thread,
  // so no other thread's statements join the transaction. False when it
  // could not be opened (one is already open, the file is locked by another
  // process); the lock is not held then. A failed commit rolls back.
  bool begin_transaction();
  bool commit_transaction();
  bool rollback_transaction();

  // ---- Folder helpers for the message layer and IMAP sync (store.cpp) ------

  // Whether the folder's special use is "sent" in any case behind any number
  // of leading backslashes.
  bool is_sent_folder(const std::string& account_id, const std::string& path);
  // Recounts the folder's total and unread messages.
  void refresh_folder_counts(const std::string& account_id, const std::string& path);

  // ---- Accounts (store_accounts.cpp) ----------------------------------------

  bool add_account(const Account& a, std::string& err);
  bool set_account_identity(const std::string& id, const std::string& email,
                            const std::string& username, std::string& err);
  // Writes the connection settings; identity, status and folder names stay.
  bool update_account_config(const Account& a, std::string& err);
  bool set_account_status(const std::string& id, const std::string& status,
                          const std::string& reason, const std::string& category);
  bool set_authorizing_deadline(const std::string& id, int64_t deadline);
  // Every account, oldest first.
  bool list_accounts(std::vector<Account>& out, std::string& err);
  std::vector<Account> list_accounts();                   // combines other methods
  bool get_account(const std::string& id, Account& out);  // combines other methods
  // Deletes the account with every row keyed to it, then its attachment
  // files and directory.
  bool remove_account(const std::string& id);

  // ---- Folders (store_folders.cpp) ------------------------------------------

  // Inserts the folder, or refreshes special_use, uidvalidity and highest_uid
  // of the one at the same (account, path), which keeps its id, counts and
  // watermark.
  bool upsert_folder(const Folder& f);
  // The account's folders in byte order of path.
  std::vector<Folder> list_folders(const std::string& account_id);
  bool get_folder(const std::string& account_id, const std::string& path, Folder& out);  // combines
  // Deletes the folder's messages with their full-text, participant and
  // attachment rows; the folder row and the files on disk stay.
  bool wipe_folder_messages(const std::string& account_id, const std::string& path);
  bool set_folder_uidvalidity(const std::string& account_id, const std::string& path,
                              int64_t uidvalidity, int64_t highest_uid);
  bool set_folder_watermark(const std::string& account_id, const std::string& path, int64_t uidnext,
                            int64_t exists, int64_t modseq, bool condstore, bool qresync);
  // True only when a row was removed; the folder's messages stay.
  bool delete_folder(const std::string& account_id, const std::string& path);
  // Renames the folder and its sub-folders ("old.x", "old/x") with their
  // messages, all or nothing; false when new_path or any renamed sub-folder
  // path exists already, or old_path does not.
  bool rename_folder(const std::string& account_id, const std::string& old_path,
                     const std::string& new_path);
  // Deletes the folder and its sub-folders with their messages, all or
  // nothing.
  bool delete_folder_with_messages(const std::string& account_id, const std::string& path);

  // ---- Operation queue (store_queue.cpp) -------------------------------------

  // Stores the item; an empty status goes in as "pending", a created_at of 0
  // as the current time. False when the id exists already.
  bool enqueue(const QueueItem& item);
  // Items with exactly this status (all when empty), oldest first; items of
  // one second in the order they were enqueued.
  std::vector<QueueItem> queue_list(const std::string& status);
  bool queue_get(const std::string& id, QueueItem& out);  // combines other methods
  // kind, payload, account and creation time never change after enqueueing.
  // True also when no row has the id.
  bool queue_update(const std::string& id, const std::string& status, int32_t attempts,
                    int64_t next_retry, const std::string& last_error);
  // True only when a row was removed.
  bool queue_remove(const std::string& id);
  // Turns the account's held items back to pending, due at once, when its
  // sync finishes; agent sends still waiting for the user's confirmation or
  // their undo window stay held. Returns how many were released.
  int queue_release_held(const std::string& account_id);
  // Claims up to limit pending items whose next_retry is not after now, in
  // queue order, and returns them as "processing". Each item is claimed by
  // one caller only.
  std::vector<QueueItem> queue_claim_due(int64_t now, int32_t limit);
  // Puts items a killed engine left "processing" back to pending; returns
  // how many. Run at start-up before any queue pass.
  int queue_reset_processing();
  // The account's pending or processing "send" item whose payload carries
  // this "message_id"; held and failed sends are not found.
  bool queue_find_send_by_message_id(const std::string& account_id, const std::string& message_id,
                                     QueueItem& out);  // combines other methods

  // ---- Sync state (store_sync_state.cpp) -------------------------------------
  // Per account, the JSON text of the sync in flight (empty when none) and of
  // the last one finished. Their contents belong to the runtime.

  void sync_state_save_inflight(const std::string& account_id, const std::string& inflight_json);
  // Stores the last-sync record and empties the in-flight one in one step.
  void sync_state_save_last(const std::string& account_id, const std::string& last_json);
  bool sync_state_load(const std::string& account_id, std::string& inflight_json,
                       std::string& last_json);
  // Replaces "progress" of the in-flight record when its "op_id" is op_id;
  // false, with the record untouched, when it belongs to another operation
  // or there is none.
  bool sync_state_update_inflight_progress(const std::string& account_id,
                                           const std::string& op_id, const json& progress);
  // Accounts with an in-flight record.
  std::vector<std::string> sync_state_inflight_accounts();

  // ---- Drafts (store_drafts.cpp) ---------------------------------------------

  // Inserts or replaces the draft by id; an updated_at of 0 stores the
  // current time.
  bool save_draft(const Draft& d);
  // The account's drafts (all accounts when empty), newest first.
  std::vector<Draft> list_drafts(const std::string& account_id);
  bool get_draft(const std::string& id, Draft& out);  // combines other methods
  // True only when a row was removed.
  bool delete_draft(const std::string& id);

  // ---- Snoozes (store_snoozes.cpp) -------------------------------------------
  // A key names a snooze by its message id or by its non-empty stable id.

  // Inserts or replaces the snooze by message id; false for an empty one.
  bool snooze_put(const SnoozeRow& s);
  // The account's snoozes (all accounts when empty), earliest due first.
  std::vector<SnoozeRow> snooze_list(const std::string& account_id);
  // The snooze keyed by message id, else one whose stable id is the key.
  bool snooze_get(const std::string& key, SnoozeRow& out);
  // Removes every snooze the key names; true when at least one went.
  bool snooze_remove(const std::string& key);

  // ---- Import ledger (store_imports.cpp) -------------------------------------

  // False when the id exists already; a created_at of 0 stores the current
  // time.
  bool create_import_session(const ImportSession& s);
  bool get_import_session(const std::string& id, ImportSession& out);
  // Writes the state and the counts; true also when no row has the id.
  bool update_import_session(const ImportSession& s);
  // Records that the session took in ref; recording it again is a success
  // that keeps one item.
  bool add_import_item(const std::string& session_id, const std::string& kind,
                       const std::string& ref);
  bool has_import_item(const std::string& session_id, const std::string& kind,
                       const std::string& ref);
  // The session's references of one kind in byte order.
  std::vector<std::string> import_items(const std::string& session_id, const std::string& kind);

  // ---- State -----------------------------------------------------------------

  // The connection; null only when the library could not allocate one. It
  // stays set after a failed open, in an error state.
  sqlite3* db = nullptr;
  // Empty, or why opening or the schema failed.
  std::string store_error;

 private:
  void mark_sent_folders_seen();

  // The store lock. Guards the connection's statement sequences and
  // transaction_open_.
  std::recursive_mutex mu;
  // Whether begin_transaction's hold on mu is outstanding.
  bool transaction_open_ = false;
};

}  // namespace orvane
