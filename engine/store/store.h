#pragma once
// The engine's one database object: the single SQLite connection of the
// process, its schema, and every SQL statement the engine issues.
//
// Conventions of every method:
// - A method that issues SQL holds `mu` for its whole body (it is recursive,
//   so locked methods may call each other). Methods that only combine other
//   methods say so.
// - Statements are prepared per call through store/sql.h and finalised
//   before the method returns, except those of the message write path and
//   of the lookups an import batch makes per message, which a
//   StatementCache keeps prepared for the connection's life.
// - Inside begin_transaction's transaction, the full-text rows of messages
//   upserted are held back and written together just before the commit
//   (FTS5 would otherwise write a segment of its own for every message's
//   savepoint). Every other reader or writer of msg_fts writes them out
//   first (flush_pending_fts), so none sees the table without them.
// - Failures are results, never exceptions: writers return bool, single-row
//   readers fill an out-record and return whether a row was found, lists come
//   back empty, counters return a number. A NULL text column reads as "".
// - Statements that must land together run inside one Savepoint (sql.h), so
//   a failure or a kill part-way leaves nothing half-written.
//   Inside begin_transaction's transaction, the writes of a message and of
//   its attachment rows join that transaction instead: one that fails
//   part-way makes the commit roll the whole transaction back.
//
// Each group of methods lives in its own store_<group>.cpp and has its own
// section below.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/msg_fts_rows.h"
#include "store/read_connections.h"
#include "store/records/account.h"
#include "store/records/agent_records.h"
#include "store/records/calendar.h"
#include "store/records/contact.h"
#include "store/records/draft.h"
#include "store/records/folder.h"
#include "store/records/import_session.h"
#include "store/records/message.h"
#include "store/records/queue_item.h"
#include "store/records/snooze.h"
#include "store/sql.h"
#include "store/wal_checkpointer.h"

namespace orvane {

// A calendar resource or card to read again at its collection's next sync
// (Store::dav_reread_note).
struct DavReread {
  int64_t row = 0;   // the note, which a later note of the resource replaces
  std::string href;
  std::string etag;  // the tag of the version the engine wrote; empty: read again whatever the listing says
};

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
  // process); the lock is not held then, and err, when given, says why. A
  // failed commit rolls back.
  // A commit waits until the disk holds it, unless the transaction only
  // writes what a server still has and a sync would fetch again
  // (Durability::refetchable): a power cut may then undo it, but a crash
  // of the process cannot, and any synced commit after it makes it last.
  enum class Durability { synced, refetchable };
  bool begin_transaction(Durability durability = Durability::synced, std::string* err = nullptr);
  bool commit_transaction();
  bool rollback_transaction();
  // Whether the calling thread holds begin_transaction's transaction.
  bool transaction_is_mine() const;
  // Runs writes as one part of the transaction the calling thread holds:
  // kept when they answer true, undone (and the rest of the transaction
  // kept) when they answer false or throw. False without running them when
  // the thread holds no transaction.
  bool write_within_transaction(const std::function<bool()>& writes);

  // ---- Upgrades of an earlier release's file (store.cpp) --------------------
  // Opening brings the file up to this release: its missing tables and
  // columns, its full-text rows keyed by their messages, and once what
  // each message it stored is (store_origin_upgrade.cpp). One that cannot
  // be made then (another process holds the file's write lock beyond the
  // writer's wait, the disk is full) is made by a later finish_upgrade;
  // until every one is, no sync may run, since a sync compares, replaces
  // and removes rows by what they are, and until the rows are marked every
  // row not marked reads as undecided (origin_as_read).

  // Empty once every upgrade is made; else why one is not, and what the
  // user can do about it.
  std::string upgrade_pending();
  // Whether the file may hold mail that is nowhere else: an import, a sent
  // copy or moved message not yet on the server, a draft, a change queued
  // for a server. True also when that cannot be read.
  bool may_hold_local_only_mail();
  // Makes the upgrades still to be made: the schema's, and the marking of
  // the stored messages once the schema is made. A marking that failed
  // before, which may need room in the log for every row, is tried again
  // only with retry_marking. True when none is left.
  bool finish_upgrade(bool retry_marking = true);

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
  // Turns an OAuth sign-in whose deadline is not after now (or is below 1)
  // into "needs_reauth" with reason and category "auth", deadline 0; true
  // only when the row was still "authorizing" and changed.
  bool expire_authorizing(const std::string& id, int64_t now, const std::string& reason);
  // Every account, oldest first.
  bool list_accounts(std::vector<Account>& out, std::string& err);
  std::vector<Account> list_accounts();                   // combines other methods
  bool get_account(const std::string& id, Account& out);  // combines other methods
  // Deletes the account with every row keyed to it and notes its
  // credentials as pending (see below) in one step, with the writes of
  // with, when given, which land with it or not at all; then removes its
  // attachment files and directory. Agent grants belong to the agent:
  // they are not among the rows.
  bool remove_account(const std::string& id, const std::function<bool()>& with = nullptr);
  // Account ids whose credentials in the vault have no account row: noted
  // before they are put into the vault for an account whose row is not
  // written yet, and dropped with the row's insert; noted with the removal
  // of an account's row, before they are deleted from the vault; dropped
  // once they are deleted. A note that outlives its process names vault
  // entries of an account that never came to be or is gone; the vault may
  // be shared with other engines, whose accounts this store does not know,
  // so only what it noted is its own to remove.
  bool note_pending_credentials(const std::string& account_id, std::string& err);
  bool drop_pending_credentials(const std::string& account_id);
  std::vector<std::string> pending_credentials();
  // A change of an account's password under way: noted in the transaction
  // that stores the account's new settings, while the new password waits
  // in the vault beside the old one (or, for a removal, with none waiting),
  // and dropped once the vault holds the new password in the old one's
  // place. While the note stands the waiting password is the account's; a
  // note that outlives its process is finished at the next start, and a
  // waiting password without a note goes, with the settings it came with.
  bool note_password_change(const std::string& account_id, bool removal, std::string& err);
  bool drop_password_change(const std::string& account_id);
  // Whether a change of the account's password is noted: none, or whether
  // it removes the password.
  std::optional<bool> password_change(const std::string& account_id);
  // Every noted change: account id and whether it removes the password.
  std::vector<std::pair<std::string, bool>> password_changes();
  // Writes each account URL (DAV base URL, token endpoint) as clean gives
  // it back, where that differs: clean takes out the user name and password
  // an earlier release stored with it. No copy of the old text is left in
  // the file's free space or its log. Returns how many accounts changed.
  size_t clean_account_urls(const std::function<std::string(const std::string&)>& clean);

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
  // Deletes the folder's server copies the same way and recounts it; what
  // only this store holds (imports, moved rows and sent copies waiting for
  // the server) stays. The folder's watermark is dropped, so the next sync
  // compares it in full.
  bool wipe_folder_server_copies(const std::string& account_id, const std::string& path);
  // After a folder list that did not list path: the folder is no longer
  // the server's. Nothing changes while a queued create or rename of the
  // user's is bringing it (or a folder above it) to the server. Otherwise
  // its server copies go, but for those whose change (a flag change, move
  // or delete) is still to be written to the server, and so do moved rows
  // that no queued move brings there any longer (they stand for no server
  // message), each with its snooze record; what stays with them (imports,
  // rows standing for a server copy to come) keeps the folder as one of
  // this store alone (on_server false, no special use, no watermark), and
  // a folder left empty goes.
  // False when the store failed.
  bool settle_unlisted_folder(const std::string& account_id, const std::string& path);
  bool set_folder_uidvalidity(const std::string& account_id, const std::string& path,
                              int64_t uidvalidity, int64_t highest_uid);
  bool set_folder_watermark(const std::string& account_id, const std::string& path, int64_t uidnext,
                            int64_t exists, int64_t modseq, bool condstore, bool qresync);
  // The next sync compares the folder in full, which removes every local
  // copy (UID 1 and up) the server no longer holds.
  bool drop_folder_watermark(const std::string& account_id, const std::string& path);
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
  // kind, account and creation time never change after enqueueing, the
  // payload only by queue_rebase_resource, queue_mark_agent_move,
  // queue_note_server_copy, queue_keep, queue_set_payload_idle,
  // queue_patch_payload and the sign-in mark (queue_fail_for_sign_in,
  // queue_resume_signed_in).
  // True also when no row has the id.
  bool queue_update(const std::string& id, const std::string& status, int32_t attempts,
                    int64_t next_retry, const std::string& last_error);
  // True only when a row was removed.
  bool queue_remove(const std::string& id);
  // The client's retry and drop: an item a pass is working ("processing")
  // is left alone, since the pass still decides its fate. The retry makes
  // the item pending and due at once with no attempts and no error; with
  // resend, a send whose delivery status is unknown (submission "sending")
  // becomes one the client lets go out again (submission "resend"). True
  // only when a row was changed or removed.
  bool queue_reset_idle(const std::string& id, bool resend = false);
  bool queue_remove_idle(const std::string& id);
  // Removes the item only while it is "held"; true only when it was.
  bool queue_remove_held(const std::string& id);
  // Removes every item of ids in one transaction (one commit for a run of
  // finished items); false, with none removed, when it failed.
  bool queue_remove_all(const std::vector<std::string>& ids);
  // Turns the account's held items back to pending, due at once, when its
  // sync finishes; agent sends still waiting for the user's confirmation or
  // their undo window stay held. Returns how many were released.
  int queue_release_held(const std::string& account_id);
  // Claims up to limit pending items whose next_retry is not after now, in
  // queue order, and returns them as "processing". Each item is claimed by
  // one caller only. Items whose payload names a resource ("href") are
  // claimed in order: not while an earlier item of the account naming the
  // same href is pending (due or not) and left unclaimed, or processing.
  // A flag change waits likewise for an earlier one of its message (same
  // store id or Message-ID) that is pending, processing or held, and is
  // not claimed in the same batch as one.
  std::vector<QueueItem> queue_claim_due(int64_t now, int32_t limit);
  // Settles the items a killed engine left "processing"; returns how many.
  // A send whose message was going out when the engine stopped may have
  // been delivered: it fails with "delivery status unknown" and waits for
  // the client, who alone may send it again. Every other item, including a
  // send the server accepted, is pending again. Run at start-up before any
  // queue pass.
  int queue_reset_processing();
  // Gives every message change (set_flags, delete, move) queued without the
  // look of its message (by an earlier release) the look of the row its
  // "message_id" names, while that row is still here: its Subject, From and
  // Date as stored ("look"), as a change queued now records them; a flag
  // change or delete also takes the row's UID ("uid") where the row lies in
  // the item's folder under the UIDVALIDITY the item recorded. Without
  // them, once a sync drops the row, nothing tells the message from another
  // one sharing its Message-ID. Run at start-up before any sync or queue
  // pass; returns how many items were given a look.
  int queue_record_looks();
  // Records how far the submission of a claimed item got (QueueItem::
  // submission). False when the write failed or the item is not
  // "processing".
  bool queue_set_submission(const std::string& id, const std::string& submission);
  // Forgets what the account's items of a kind beginning with kind_prefix
  // sent to the resource at href (their submission): a copy of it read
  // since is the version the server was last known to hold. False when the
  // write failed.
  bool queue_forget_sent(const std::string& account_id, const std::string& kind_prefix, const std::string& href);
  // Marks the pending "move" item as an agent's (payload "agent_id"): its
  // destination is tested against the server's folders before it is made.
  // False when no pending move has the id or the write failed.
  bool queue_mark_agent_move(const std::string& id, const std::string& agent_id);
  // Gives a claimed item back: "processing" becomes "pending" again, its
  // attempts and due time kept. False when it was not "processing".
  bool queue_unclaim(const std::string& id);
  // The account's pending or processing "send" item whose payload carries
  // this "message_id", or a failed one that may have been delivered (its
  // submission "sending": delivery status unknown, or "resend": one the
  // client let go again, which failed once more), other than the item
  // except_id; held sends and sends that failed before going out are not
  // found.
  bool queue_find_send_by_message_id(const std::string& account_id, const std::string& message_id,
                                     QueueItem& out,
                                     const std::string& except_id = "");  // combines other methods
  // Once the message went out under the item sent_id: removes the account's
  // other "send" items whose payload carries this "message_id" and that no
  // pass is working on (pending or failed; held sends wait for their own
  // release), in one transaction, so none of them can send it again.
  // Returns the ids removed; none when the store failed.
  std::vector<std::string> queue_settle_sent(const std::string& account_id,
                                             const std::string& message_id,
                                             const std::string& sent_id);
  // Gives the account's pending and processing items of kinds beginning
  // with kind_prefix whose payload names the resource (collection_key ->
  // collection_id, "href" -> href, in href_normal_form) and carries a "base_etag" that tag as
  // their new base: changes queued on top of a write that just succeeded
  // are made on the copy it left. Returns how many changed.
  int queue_rebase_resource(const std::string& account_id, const std::string& kind_prefix,
                            const std::string& collection_key, const std::string& collection_id,
                            const std::string& href, const std::string& etag);
  // Makes every item of the account, of any status, of a kind beginning
  // with kind_prefix that names the resource as queue_rebase_resource
  // matches it name new_href instead: the resource took another name.
  // Returns how many changed.
  int queue_move_resource(const std::string& account_id, const std::string& kind_prefix,
                          const std::string& collection_key, const std::string& collection_id,
                          const std::string& href, const std::string& new_href);
  // Every item of the account, of any status, whose payload names href (in
  // href_normal_form), in queue order.
  std::vector<QueueItem> queue_resource_items(const std::string& account_id, const std::string& href);
  // Whether a pending, processing or failed item of the account, of a kind
  // beginning with kind_prefix, names the resource as queue_rebase_resource
  // matches it: a change the server does not have yet. A failed one stays
  // the user's until it is written or dropped.
  bool queue_owes_resource(const std::string& account_id, const std::string& kind_prefix,
                           const std::string& collection_key, const std::string& collection_id,
                           const std::string& href);
  // The version the local copy of a resource that items still owe the
  // server shows their changes on, as the first of those items (as
  // queue_owes_resource finds them, in queue order) holds it: the server's
  // copy a sync read since (its payload's server_<text_name>, text_name
  // "ics" or "vcard"), or else the version the change was made on
  // (base_<text_name>). None when no item owes it, or the first does not
  // say what it was made on (a new resource, or an item queued before
  // changes kept their version).
  std::optional<std::string> queue_owed_shown_on(const std::string& account_id, const std::string& kind_prefix,
                                                 const std::string& collection_key, const std::string& collection_id,
                                                 const std::string& href, const std::string& text_name);
  // The tag of the server's copy that the local copy of each resource
  // items still owe the server shows their changes on, by href (in
  // href_normal_form), for those whose first item (as queue_owed_shown_on
  // takes it) kept a copy a sync read since ("server_etag"; empty where the
  // server had deleted it). The others show the version the change was
  // made on, whose tag the local copy keeps.
  std::map<std::string, std::string> queue_owed_shown_etags(const std::string& account_id,
                                                            const std::string& kind_prefix,
                                                            const std::string& collection_key,
                                                            const std::string& collection_id);
  // Keeps on the items that owe the resource to the server (as
  // queue_owes_resource finds them) the server's copy of it read since
  // they were made, which dropping the change brings back: payload
  // text_key ("server_ics", "server_vcard") its text (empty: the server
  // deleted the resource) and "server_etag" its tag. Returns how many
  // changed.
  int queue_note_server_copy(const std::string& account_id, const std::string& kind_prefix,
                             const std::string& collection_key, const std::string& collection_id,
                             const std::string& href, const std::string& text_key, const std::string& etag,
                             const std::string& text);
  // Fails the item (attempts and error set, not due) for the user to sign
  // in again: its payload says so ("awaits_sign_in" true), and
  // queue_resume_signed_in makes it due again. True only when a row changed.
  bool queue_fail_for_sign_in(const std::string& id, int32_t attempts, const std::string& error);
  // Makes the account's failed items that wait for its sign-in pending and
  // due at once, with no attempts, no error and no such mark, in one
  // statement; returns their ids (none when the store failed).
  std::vector<std::string> queue_resume_signed_in(const std::string& account_id);
  // Settles an item the queue keeps for the user: status and payload set,
  // the reason as its last error, not due. True only when a row changed.
  bool queue_keep(const std::string& id, const std::string& status, const std::string& payload_json,
                  const std::string& reason);
  // Replaces the payload of an item no pass is working on; true only when a
  // row changed.
  bool queue_set_payload_idle(const std::string& id, const std::string& payload_json);
  // Changes the keys of an item's payload that patch_json (a JSON object)
  // names, whatever the item's status, as a JSON merge patch (RFC 7396)
  // does: a key given null goes, any other takes its value; keys it does
  // not name stay as they are, also those another writer set meanwhile.
  // True only when a row changed.
  bool queue_patch_payload(const std::string& id, const std::string& patch_json);

  // ---- Sync state (store_sync_state.cpp) -------------------------------------
  // Per account, the JSON text of the sync in flight (empty when none) and of
  // the last one finished. Their contents belong to the runtime.

  void sync_state_save_inflight(const std::string& account_id, const std::string& inflight_json);
  // Stores the last-sync record and empties the in-flight one in one step;
  // with op_id given, only an in-flight record of that operation is
  // emptied: one that finished after a successor took its place leaves the
  // successor's record alone.
  void sync_state_save_last(const std::string& account_id, const std::string& last_json,
                            const std::string& op_id = "");
  bool sync_state_load(const std::string& account_id, std::string& inflight_json,
                       std::string& last_json);
  // The last-sync record of every account that has one, by account id, in
  // one read.
  std::map<std::string, std::string> sync_state_last_all();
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
  // The drafts of the account whose extra names the agent ("agent_id")
  // and that no agent send carries; -1 when they cannot be counted.
  int64_t agent_unsent_draft_count(const std::string& agent_id, const std::string& account_id);

  // ---- Snoozes (store_snoozes.cpp) -------------------------------------------
  // A key names a snooze by its message id or by its non-empty stable id.

  // Inserts or replaces the snooze by message id; false for an empty one.
  bool snooze_put(const SnoozeRow& s);
  // The account's snoozes (all accounts when empty), earliest due first.
  std::vector<SnoozeRow> snooze_list(const std::string& account_id);
  // The snooze keyed by message id, else one whose stable id is the key.
  bool snooze_get(const std::string& key, SnoozeRow& out);
  // Removes every snooze the key names; true when at least one went. ok,
  // when given, says whether the store could be written.
  bool snooze_remove(const std::string& key, bool* ok = nullptr);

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

  // ---- Calendars and events (store_calendars.cpp) ---------------------------

  // Inserts the calendar, or refreshes the server-side attributes of the one
  // at the same (account, path), which keeps its id and visible flag. A new
  // calendar without an id gets one; read it back by path.
  bool upsert_calendar(const CalendarInfo& c);
  // The account's calendars (every account's when empty), by sort_order and
  // then name.
  std::vector<CalendarInfo> list_calendars(const std::string& account_id);
  bool get_calendar(const std::string& id, CalendarInfo& out);  // combines other methods
  // With an empty account, the first match over every account's calendars.
  bool get_calendar_by_path(const std::string& account_id, const std::string& path,
                            CalendarInfo& out);  // combines other methods
  // Deletes the calendar with its events and their full-text rows, all or
  // nothing; false when no calendar has the id.
  bool delete_calendar(const std::string& id);
  // True also when no calendar has the id.
  bool set_calendar_visible(const std::string& id, bool visible);

  // Inserts or updates the event of e's identity together with its one
  // full-text row, all or nothing. A stored event keeps its id; a new one
  // takes e.id, or a new id when that is empty. False when the calendar does
  // not exist or the id belongs to another event.
  bool upsert_cal_event(const CalEvent& e);
  // The calendar's events by start time.
  std::vector<CalEvent> list_cal_events(const std::string& calendar_id);
  // The master and overrides of one server resource, by start time.
  std::vector<CalEvent> list_cal_events_by_href(const std::string& calendar_id,
                                                const std::string& href);
  bool get_cal_event(const std::string& id, CalEvent& out);
  // The entity tag stored for each resource of the calendar, by href.
  std::map<std::string, std::string> cal_etags_by_href(const std::string& calendar_id);
  // Deletes the resource's events with their full-text rows, all or nothing;
  // true also when none matched.
  bool delete_cal_events_by_href(const std::string& calendar_id, const std::string& href);
  // Records a new entity tag on every event of the resource.
  bool set_cal_etag_by_href(const std::string& calendar_id, const std::string& href,
                            const std::string& etag);
  // Gives the resource's events the href new_href (which no event of the
  // calendar may have).
  bool move_cal_resource(const std::string& calendar_id, const std::string& href,
                         const std::string& new_href);

  // ---- Address books and contacts (store_contacts.cpp) ----------------------

  // Inserts the address book, or refreshes the one at the same (account,
  // path), which keeps its id. A new book without an id gets one.
  bool upsert_address_book(const AddressBook& b);
  // The account's address books (every account's when empty), by path.
  std::vector<AddressBook> list_address_books(const std::string& account_id);
  bool get_address_book(const std::string& id, AddressBook& out);  // combines other methods
  // With an empty account, the first match over every account's books.
  bool get_address_book_by_path(const std::string& account_id, const std::string& path,
                                AddressBook& out);  // combines other methods
  // Deletes the book with its contacts, all or nothing; true also when no
  // book has the id.
  bool delete_address_book(const std::string& id);

  // Inserts or replaces the contact of (book, href), flags and server text
  // included; a stored contact keeps its id. False for an empty href, a
  // missing book, or an id that belongs to another contact.
  bool upsert_contact(const Contact& c);
  bool get_contact(const std::string& id, Contact& out);
  bool get_contact_by_href(const std::string& book_id, const std::string& href, Contact& out);
  // The entity tag stored for each contact of the book, by href.
  std::map<std::string, std::string> contact_etags_by_href(const std::string& book_id);
  // By fn, then uid.
  std::vector<Contact> list_contacts(const std::string& book_id);
  // Every account's contacts when account_id is empty; by fn, then uid.
  std::vector<Contact> list_contacts_by_account(const std::string& account_id);
  // The three below are true also when no contact has the id.
  bool delete_contact(const std::string& id);
  // After the server accepted a write: the new tag, and dirty cleared.
  bool set_contact_etag(const std::string& id, const std::string& etag);
  // Gives the contact another href, which no contact of its book may have.
  bool set_contact_href(const std::string& id, const std::string& href);
  // Sets conflict and keeps the server's text and its entity tag (empty
  // when the server has no copy); the local fields, dirty included, stay.
  bool mark_contact_conflict(const std::string& id, const std::string& server_vcard,
                             const std::string& server_etag);

  // ---- Resources to read again (store_dav_rereads.cpp) -----------------------
  // A calendar resource or card, by its collection (a calendar's or an
  // address book's id), that the next sync of the collection reads again:
  // one whose server copy the engine does not know (etag empty), whatever
  // the listing says; one the engine wrote (etag: the tag of the version
  // written), unless the listing names it, since a server may leave out of
  // its listing a member made and deleted since the token it was asked
  // from. A note replaces the resource's earlier one.
  bool dav_reread_note(const std::string& account_id, const std::string& collection_id, const std::string& href,
                       const std::string& etag = "");
  std::vector<DavReread> dav_rereads(const std::string& collection_id);
  // Once they were read again (or named by a listing): the notes as read,
  // not one made since.
  bool dav_rereads_done(const std::vector<DavReread>& rereads);

  // ---- Agent tables (store_agents.cpp) ---------------------------------------
  // The store applies no policy here; the agent gateway does. Writers that
  // name a row by id are true also when no row has it, unless said.

  // False when the id exists already.
  bool agent_create(const AgentRecord& a);
  bool agent_get(const std::string& id, AgentRecord& out);
  // Revoked agents are found too; an empty hash finds nothing.
  bool agent_get_by_token_hash(const std::string& token_hash, AgentRecord& out);
  // Every agent, revoked ones included, oldest first.
  std::vector<AgentRecord> agent_list();
  bool agent_set_token_hash(const std::string& id, const std::string& token_hash);
  bool agent_revoke(const std::string& id);

  bool agent_set_grant(const std::string& agent_id, const std::string& account_id,
                       const std::string& tier, int64_t updated_at);
  // "none" when the pair has no grant.
  std::string agent_grant_tier(const std::string& agent_id, const std::string& account_id);
  // The agent's grants, "none" rows included, by account id.
  std::vector<AgentGrant> agent_grants(const std::string& agent_id);
  bool agent_clear_grants(const std::string& agent_id);
  bool agent_clear_grants_for_account(const std::string& account_id);

  bool agent_audit_add(const AgentAudit& a);
  // In the order they were written, the last first, of one agent or of all
  // when agent_id is empty; with before_id, only the rows written before
  // that row (none when it is not stored). A negative limit means no limit.
  std::vector<AgentAudit> agent_audit_list(const std::string& agent_id, int32_t limit,
                                           const std::string& before_id = "");
  // Whether an audit row with this id is stored.
  bool agent_audit_exists(const std::string& id);
  // Both return how many rows were deleted; prune keeps rows stamped at the
  // cutoff. ok, when given, says whether the rows could be deleted.
  int64_t agent_audit_clear(bool* ok = nullptr);
  int64_t agent_audit_prune(int64_t cutoff);

  // The stored value (a stored "" included), else def.
  std::string agent_meta_get(const std::string& key, const std::string& def);
  bool agent_meta_set(const std::string& key, const std::string& value);
  // Stores every setting or, when one fails, none.
  bool agent_meta_set_all(const std::vector<std::pair<std::string, std::string>>& settings);

  bool agent_question_add(const AgentQuestion& q);
  bool agent_question_get(const std::string& id, AgentQuestion& out);
  // Pending only: oldest first. Otherwise all of the agent's, newest first.
  std::vector<AgentQuestion> agent_questions_for_agent(const std::string& agent_id,
                                                       bool pending_only);
  // Every agent's questions, newest first.
  std::vector<AgentQuestion> agent_questions_list(int32_t limit);
  // changed only when the question was pending and addressed to this agent.
  SendChange agent_question_answer(const std::string& id, const std::string& agent_id,
                                   const std::string& answer, int64_t answered_at);
  bool agent_question_delete(const std::string& id);

  // The send's row, and its mail_json in agent_send_mails, together.
  bool agent_send_add(const AgentSend& s);
  // Adds the send only while no other send awaiting confirmation or held
  // carries its draft and the agent has fewer than cap sends counted by
  // agent_send_count_since(s.agent_id, since); with held_item, the queue
  // item the send names is stored with it, and with audit the audit row of
  // the call that asked for it. Checks and writes run under one hold of the
  // store lock in one savepoint, so parallel sends cannot pass the cap and
  // a send never stays without the item it names or its audit row.
  CappedSendResult agent_send_add_capped(const AgentSend& s, int64_t since, int64_t cap,
                                         const std::optional<QueueItem>& held_item = {},
                                         const AgentAudit* audit = nullptr);
  bool agent_send_get(const std::string& id, AgentSend& out);
  // Newest first (ties by descending id), of one agent or of all when
  // agent_id is empty; without their mail_json (listings never read the
  // mail a send carries).
  std::vector<AgentSend> agent_send_list(const std::string& agent_id, int32_t limit);
  // Writes queue_id, message_id, status, detail, release_at and
  // decided_at; true only when the send exists.
  bool agent_send_update(const AgentSend& s);
  // The agent's sends created strictly after since that are awaiting
  // confirmation, held or released.
  int64_t agent_send_count_since(const std::string& agent_id, int64_t since);
  // Held sends whose release time is not after now, earliest first;
  // without their mail_json.
  std::vector<AgentSend> agent_sends_due(int64_t now);
  // The agent's sends awaiting confirmation or held, in the order they were
  // recorded; without their mail_json.
  std::vector<AgentSend> agent_sends_pending(const std::string& agent_id);
  // True when a send awaiting confirmation or held carries this draft.
  bool agent_send_holds_draft(const std::string& draft_id);
  // The moves of a send between statuses, each made only from the status it
  // starts from, in one step under the store lock, so a decision of the
  // user and a queue pass never both act on one send.
  // awaiting_confirmation -> held: writes s's queue_id, message_id and
  // release_at and stores item, the held queue item they name.
  SendChange agent_send_approve(const AgentSend& s, const QueueItem& item);
  // awaiting_confirmation -> rejected.
  SendChange agent_send_reject(const std::string& id, int64_t now);
  // awaiting_confirmation -> recalled, or held -> recalled while its queue
  // item is still held (removing it) or it has none.
  SendChange agent_send_recall(const std::string& id, int64_t now);
  // held -> released for every send due at now (agent_sends_due); its queue
  // item, if still held, becomes pending and due at once. A send whose draft
  // is gone becomes recalled instead, its item removed while still held.
  // Returns how many were released (0 when the writes failed; they are
  // tried again next time).
  int agent_sends_release_due(int64_t now);

  // ---- Messages (store_messages.cpp, store_message_reads.cpp) ---------------
  // A message is keyed by (account, folder, uid); its id is its stable
  // handle for every other table. Pages of heads carry empty bodies; every
  // list fills has_attachments. Keyset pages run newest first by
  // (date_epoch, id) and start strictly after the cursor when before_id is
  // not empty; a limit of 0 gives nothing, a negative one every row. The
  // page readers set ok, when given, to whether every statement of the page
  // (its total and attachment flags included) succeeded, so a failure is
  // not mistaken for an empty page.

  // Inserts the message, or rewrites the row at its key, which keeps its id
  // and landing time; with its full-text row, participant keys and folder
  // counts, all in one step. An empty snippet is derived from the bodies; a
  // date that doesn't parse keeps the row's
  // stored epoch (now for a new row). A row keeps the origin it was made
  // with: only a write of that origin rewrites it. A server copy written
  // where another row holds its UID (an import under a UID of its own)
  // gives that row a local UID and is stored beside it; any other write of
  // another origin is refused. False, with nothing changed, when refused or
  // when the record's id belongs to another row. stored_id, when given,
  // receives the id of the row written.
  bool upsert_message(const Message& m, std::string* stored_id = nullptr);
  // Sets the five flags. True also when no row has the id.
  bool set_flags(const std::string& id, bool seen, bool flagged, bool answered, bool deleted,
                 bool draft);
  // Sets the five flags of as_read's row, each where the row still holds it
  // as as_read has it: one written since (the user changed it while a sync
  // read the server) keeps its value. True also when no row has the id.
  bool set_flags_as_read(const Message& as_read, bool seen, bool flagged, bool answered,
                         bool deleted, bool draft);
  // Moves the message to another folder of its account in the store only,
  // under a local UID below every UID of the target and below 0: which UID
  // the server gives it there is for place_message to say once known, and
  // until then a sync neither pairs the row with the server message its old
  // UID names there nor removes it. The row becomes a moved one, standing
  // for its server copy; an import stays an import, and a row whose kind is
  // not known yet stays so until its queued move has asked the server. True
  // for its own folder (nothing changes); false when the message does not
  // exist.
  bool move_message_local(const std::string& id, const std::string& folder_path);
  // Takes a row no server copy is known to stand for (an import, or one
  // whose kind the server has not told yet) back to folder_path, where a
  // move of the store took it from, under uid, the UID it had there, unless
  // another row holds it now (then under a local UID, as uid below 1
  // does); it stays what it is. False for any other row, or when the
  // message does not exist.
  bool put_back_local(const std::string& id, const std::string& folder_path, int64_t uid);
  // wanted when no message of the folder has that UID, else a local UID
  // below every UID of the folder and below 0.
  int64_t unused_local_uid(const std::string& account_id, const std::string& folder_path,
                           int64_t wanted);
  // Puts the message in folder_path (its own folder or another of its
  // account) under uid, the UID the server holds it under there: it is a
  // server copy from then on. A server copy of the same message (equal
  // non-empty Message-ID) that holds the UID is a second copy of it and is
  // deleted, its tags kept on the message; so is copy_row, when it is the
  // row that holds the UID (a copy a sync stored of a message without a
  // Message-ID while its move's answer was lost). Any other row that holds
  // it takes a local UID instead. False, with nothing changed, when uid is
  // below 1 or the message does not exist or is an import, which the
  // server never holds, or a row whose kind the server has not told yet.
  bool place_message(const std::string& id, const std::string& folder_path, int64_t uid,
                     const std::string& copy_row = "");
  // Says what a row stored before rows said what they are is, once the
  // server has told (MessageOrigin::undecided); true only when the row was
  // undecided and is origin now.
  bool decide_origin(const std::string& id, MessageOrigin origin);
  // Deletes the message with its participant and full-text rows (attachment
  // rows go by the foreign key; files on disk stay). True also when no row
  // has the id.
  bool delete_message_local(const std::string& id);
  // The server no longer holds the message where its row is (another
  // client moved it away or expunged it): deletes the row as
  // delete_message_local does, and in the same step the snooze record
  // keyed by it, whose snooze ended where the message went. True also when
  // no row has the id.
  bool delete_gone_message(const std::string& id);
  // Deletes, as delete_gone_message does, a row that stands for a server
  // copy the server does not hold in folder_path (a moved row no move
  // brings there any longer, a sent copy another client moved or expunged
  // from Sent), while it still is such a row there: a queued move may have
  // given it its server UID meanwhile, or the client moved it on. True only
  // when it went.
  bool delete_stray_placeholder(const std::string& id, const std::string& folder_path);
  // Notes that a read of its whole folder found no server copy for the
  // placeholder: a sent copy the provider files itself waits through one
  // such read (it may file the copy moments after the send), not two.
  // True when the row was noted.
  bool note_placeholder_missed(const std::string& id);
  // The account's sent copies of the Message-ID whose Sent copy the engine
  // was to file become mail of this store alone, as imports are: their
  // filing was given up, and the server never had them.
  bool keep_sent_copy_local(const std::string& account_id, const std::string& message_id);
  // Deletes a local placeholder (a sent copy, a moved row) whose server
  // copy is stored under copy_id, handing the copy what only the
  // placeholder knew: its tags, and the agent it was sent for unless the
  // copy names one. Both or neither. False, with nothing changed, unless
  // the placeholder still stands for a server copy and copy_id is another
  // row that is one: a sync that paired them may have read them before
  // the placeholder became the copy itself (its queued move gave it the
  // server's UID) or the copy was deleted for it.
  bool replace_placeholder(const std::string& placeholder_id, const std::string& copy_id);
  // Deletes the message with its attachment, participant and full-text
  // rows. True only when the message existed.
  bool delete_message_fully(const std::string& id);

  // Messages whose subject or sender still holds an encoded-word opener,
  // among those the start-up repairs have not checked yet, and, until the
  // repairs are first marked checked after the store began to decode
  // imports as it stores them, among the messages bulk imports stored; only
  // id, subject and from are filled.
  std::vector<Message> messages_with_encoded_headers();
  // Rewrites subject and sender, then the participant keys (not the
  // full-text row). True also when no row has the id.
  bool update_message_headers(const std::string& id, const std::string& subject,
                              const std::string& from);

  // The single-row readers set read, when given, to whether the row could
  // be read (false when the statement failed), so that a store that cannot
  // be read is not taken for a message that does not exist.
  bool get_message(const std::string& id, Message& out, bool* read = nullptr);
  bool get_message_by_uid(const std::string& account_id, const std::string& folder_path,
                          int64_t uid, Message& out);
  // The newest of the account's messages with that Message-ID.
  bool get_message_by_header_id(const std::string& account_id, const std::string& message_id,
                                Message& out, bool* read = nullptr);
  // The import de-duplication probe: an import of the same folder,
  // Message-ID and date text, with bodies adding up to body_bytes bytes.
  bool find_message_by_identity(const std::string& account_id, const std::string& folder_path,
                                const std::string& message_id, const std::string& date_iso,
                                int64_t body_bytes, Message& out);
  bool find_message_by_message_id(const std::string& account_id, const std::string& message_id);
  bool message_has_attachments(const std::string& message_id);
  int64_t count_messages(const std::string& account_id, const std::string& folder_path);

  // The UIDs of the folder's server copies; false when they could not be
  // read.
  bool server_copy_uids(const std::string& account_id, const std::string& folder_path,
                        std::unordered_set<int64_t>& out);
  // The folder's rows that stand for a server copy to come (moved rows and
  // sent copies: stands_for_server_copy), as heads; ok, when given, says
  // whether they could be read.
  // The ids of the folder's placeholders a read of the whole folder found
  // no server copy for (note_placeholder_missed); ok as for placeholders_in.
  std::set<std::string> placeholders_missed(const std::string& account_id,
                                            const std::string& folder_path, bool* ok = nullptr);
  std::vector<Message> placeholders_in(const std::string& account_id,
                                       const std::string& folder_path, bool* ok = nullptr);
  // The folder's message count as its folder row keeps it (a count of its
  // rows when the folder row is missing); false when it could not be read.
  bool folder_total(const std::string& account_id, const std::string& folder_path,
                    int64_t& total);
  // One offset page of the folder's heads, newest first (ties by id); total,
  // when given, is folder_total.
  std::vector<Message> list_message_heads(const std::string& account_id,
                                          const std::string& folder_path, int offset, int limit,
                                          int64_t* total = nullptr, bool* ok = nullptr);
  // One keyset page of the folder's heads; total, when given, is
  // folder_total.
  std::vector<Message> list_message_heads_cursor(const std::string& account_id,
                                                 const std::string& folder_path,
                                                 int64_t before_epoch,
                                                 const std::string& before_id, int limit,
                                                 int64_t* total, bool* ok = nullptr);
  // One keyset page of the account's heads carrying the participant key
  // (compared exactly; keys are stored lower-cased); total, when given,
  // counts the key's rows.
  std::vector<Message> list_participant_heads(const std::string& account_id,
                                              const std::string& participant,
                                              int64_t before_epoch, const std::string& before_id,
                                              int limit, int64_t* total, bool* ok = nullptr);
  // Every message of the account with that Message-ID, bodies included,
  // newest first.
  std::vector<Message> list_messages_by_header_id(const std::string& account_id,
                                                  const std::string& message_id);
  // Sender and date epoch of every message of every account.
  std::vector<std::pair<std::string, int64_t>> all_message_from_headers();
  // read_attachment_flags (message_row.h) on the store's connection.
  bool fill_has_attachments(std::vector<Message>& messages);

  // ---- Participants index (store_participants.cpp) --------------------------

  // Replaces the participant keys of the record's id by those of its from,
  // to and cc.
  void refresh_message_participants(const Message& m);
  // Whether the backfill of messages stored before the index has finished.
  bool participants_index_complete();
  // Indexes the next n messages after the stored cursor, in one transaction
  // of its own unless one is open; returns how many it read (0 once done).
  int backfill_participants_chunk(int n);

  // ---- Attachment rows (store_attachments.cpp) ------------------------------

  bool add_attachment_full(const std::string& message_id, const std::string& filename,
                           const std::string& mime_type, int64_t size_bytes,
                           const std::string& local_path, bool oversize,
                           const std::string& content_id);
  // Makes the message's rows equal to the list, in list order with new ids;
  // all or nothing.
  bool replace_attachments(const std::string& message_id,
                           const std::vector<AttachmentMeta>& attachments);
  // The message's rows in order, each with its "state" ("oversize",
  // "landed" or "metadata_only"); an empty array also on failure.
  json attachments_of(const std::string& message_id);
  bool get_attachment_row(const std::string& id, AttachmentRow& out);
  // True also when no row has the id.
  bool set_attachment_local_path(const std::string& id, const std::string& local_path,
                                 bool oversize);
  // True only when a row changed.
  bool update_attachment_filename(const std::string& id, const std::string& filename);
  bool update_attachment_content_id(const std::string& id, const std::string& content_id);

  // ---- Message tags (store_tags.cpp) ------------------------------------------
  // Tags belong to a message id; their rows outlive the message, and the
  // account-wide reads, which join with messages, stop seeing them.

  // The message's tags in byte order.
  std::vector<std::string> tags_of(const std::string& message_id);
  // Tags of each listed message that has any, in byte order, from one
  // statement; ok, when given, says whether it succeeded.
  std::map<std::string, std::vector<std::string>> tags_map(
      const std::vector<std::string>& message_ids, bool* ok = nullptr);
  // Removes, then adds, the normalised tags (blank ones skipped), all or
  // nothing; false when any statement failed.
  bool set_message_tags(const std::string& message_id, const std::vector<std::string>& add,
                        const std::vector<std::string>& remove);
  // The account's tags with their message counts, most used first, ties in
  // byte order.
  std::vector<std::pair<std::string, int64_t>> list_tags(const std::string& account_id);
  // One keyset page of the account's heads carrying the tag, matched as
  // given; total, when given, counts them all.
  std::vector<Message> list_message_heads_by_tag(const std::string& account_id,
                                                 const std::string& tag, int64_t before_epoch,
                                                 const std::string& before_id, int limit,
                                                 int64_t* total, bool* ok = nullptr);

  // ---- Search and full-text rebuilds (store_search.cpp, store_fts_rebuild.cpp)
  // Queries are user text: fts_build_query turns them into quoted phrases,
  // so no query can change what the search does. A search reads on a read
  // connection of its own, not under the store lock: however long it runs,
  // every other request goes on meanwhile. It sees the store as last
  // committed (an in-memory store, which has no other connection, is
  // searched on its own under the lock).

  // One keyset page of the account's messages matching query (every message
  // when it holds no word), bodies included. folder must match exactly; from
  // and to are texts the sender and recipients must contain (ASCII letters
  // in any case; "%" and "_" are themselves); date_from and date_to are
  // inclusive bounds on the date epoch, ignored when not positive;
  // has_attachments 1 or 0 keeps messages with or without attachment rows,
  // any other value both. total, when given, counts every match, cursor and
  // limit aside. ok, when given, says whether every statement succeeded; a
  // failed one returns the rows read so far.
  std::vector<Message> search(const std::string& account_id, const std::string& query,
                              const std::string& folder, const std::string& from,
                              const std::string& to, int64_t date_from, int64_t date_to,
                              int limit, int has_attachments, int64_t before_epoch,
                              const std::string& before_id, int64_t* total,
                              bool* ok = nullptr);
  // Events matching query, of one account (every account's when empty) and
  // of visible calendars unless include_hidden, by start time. A query
  // without a word finds nothing.
  std::vector<CalEvent> search_cal_events(const std::string& account_id, const std::string& query,
                                          bool include_hidden);
  // Rebuilds the full-text rows of the messages from their stored rows, all
  // or nothing; an id without a message loses its row. True when every row
  // was written (at once for an empty list).
  bool fts_refresh_rows(const std::vector<std::string>& message_ids);
  // Re-segments the full-text rows of the next n messages, then of the next
  // n events, after the stored cursor; each call is one transaction of its
  // own unless one is open. Returns how many rows it handled: 0 once done,
  // and 0 with nothing changed when the chunk failed.
  int backfill_fts_seg_chunk(int n);

  // Gives back memory the store no longer uses: search connections idle
  // for a while are closed with their page caches, the writer's connection
  // empties its cache unless it is at work, and the C library returns the
  // pages freed anywhere in the process to the system. For a periodic pass
  // while the engine is idle: a busy writer would read its pages again.
  void release_idle_memory();

  // ---- Start-up repairs and body healing (store_repairs.cpp, store_body_heal.cpp)
  // The repairs run once at start-up, in this order, before other threads use
  // the store; each returns how many rows it changed and the first two log
  // one line when that is not 0.

  //
  // The row-by-row repairs (epochs, snippets, encoded headers) look only at
  // messages added since the last start that completed them: this engine
  // writes those columns consistently, so rows it has checked once stay
  // right, and a store of a million messages starts without reading them
  // all again.
  //
  // Recomputes date_epoch from date_iso where they disagree (an unreadable
  // date keeps its epoch).
  size_t repair_message_epochs();
  // Recomputes the snippet from the bodies where they disagree; a message
  // without bodies keeps its snippet.
  size_t repair_snippets();
  // A row-by-row repair could not write every row it mended: the checked
  // mark stays where it is this time, so the next start reads those rows
  // again. The repairs above say so themselves.
  void keep_repairs_unchecked();
  // Records every message stored now as checked by the row-by-row repairs,
  // unless one of them could not write its rows (keep_repairs_unchecked).
  // Only for the start-up, after they ran and before anything else writes.
  // From then on the mark follows the messages this store adds, with the
  // commit that adds them: so a start after any amount of syncing reads
  // none of them again, while rows an older release writes in between
  // starts stay past the mark.
  void mark_repairs_checked();
  // Deletes local placeholders of sent mail that a server copy in the Sent
  // folder now stands for, paired as placeholder_pairs does, the oldest
  // placeholder first among equals; each replaced by its copy
  // (replace_placeholder).
  size_t repair_sent_placeholders();
  // For messages whose folder row is missing: deletes local rows that hold
  // nothing (no UID, Message-ID or body; never an import) and gives the
  // others their folder back. Returns rows deleted plus folders recreated.
  int64_t reconcile_orphan_rows();
  // Fills the empty plain body of a message that has an HTML body, with its
  // full-text row; true when this call filled it.
  bool heal_body_text(const std::string& message_id);
  // heal_body_text for up to limit such messages of the account (of every
  // account when empty), newest first; returns how many were filled.
  int heal_body_text_batch(const std::string& account_id, int limit);

  // ---- State -----------------------------------------------------------------

  // The connection; null only when the library could not allocate one. It
  // stays set after a failed open, in an error state.
  sqlite3* db = nullptr;
  // Empty, or why opening or the schema failed.
  std::string store_error;

 private:
  // The busy handler of the store's connection: waits out another
  // process's lock for up to kBusyTimeoutMs, then fails the statement; for
  // as long again after a wait ran out, statements fail at once instead of
  // waiting (see kBusyTimeoutMs).
  static int wait_out_lock(void* store, int count);
  // The upgrades still to be made, as finish_upgrade says; keeps why one
  // failed in upgrade_pending_. Expect mu held.
  void upgrade(bool retry_marking);
  // Once per store file (store_origin_upgrade.cpp): the origin of every
  // message stored before rows carried one. False, with nothing changed
  // and err saying why, when it could not be done.
  bool mark_message_origins(std::string& err);
  // Once per store file (store_href_upgrade.cpp): gives the collection
  // paths and resource hrefs stored before hrefs had one spelling their
  // href_normal_form, keeping one copy of a resource stored under two.
  void normalise_stored_hrefs();
  // Replaces the message's participant keys; a message new to the store
  // has none to delete.
  void write_participants(const Message& m, bool fresh);
  // Ends the open transaction's state and releases begin_transaction's
  // hold on mu, once its COMMIT or ROLLBACK has run.
  void end_transaction();
  // Moves the repairs' checked mark to a message row this store has just
  // added, once mark_repairs_checked ran; inside an open transaction it is
  // written just before COMMIT (write_due_repairs_mark), and read back from
  // the file if the transaction rolls back. Expect mu held.
  void follow_repairs_mark(int64_t rowid);
  void write_due_repairs_mark();
  // Writes the full-text rows held back by upserts of the open transaction.
  // A failure marks the transaction failed, so its commit rolls back.
  void flush_pending_fts();
  // The savepoint of a message's writes or of its attachment rows, joined
  // to begin_transaction's transaction when one is open. Expect mu held.
  Savepoint message_savepoint();

  // The lease a long read starts with: none for the thread inside the open
  // transaction, which must read its own writes not yet committed.
  ReadConnections::Lease long_read_lease();
  // The connection a long read runs on: a read connection held by `lease`,
  // or when none is to be had, the store's own, with the store lock taken
  // into `lock` and the held-back full-text rows written out.
  sqlite3* long_read_connection(const ReadConnections::Lease& lease,
                                std::unique_lock<std::recursive_mutex>& lock);

  // The store lock. Guards the connection's statement sequences and
  // transaction_open_.
  std::recursive_mutex mu;
  // wait_out_lock's clock, in steady milliseconds: when the current wait
  // began, and until when no statement waits.
  std::atomic<int64_t> lock_wait_began_at_{0};
  std::atomic<int64_t> lock_waits_resume_at_{0};
  // Guarded by mu: the upgrades still to be made, and why the last try
  // of one failed.
  bool schema_pending_ = true;
  bool origins_pending_ = true;
  std::string upgrade_pending_;
  // Whether begin_transaction's hold on mu is outstanding.
  bool transaction_open_ = false;
  // The thread holding begin_transaction's transaction, read without mu by
  // searches on other threads.
  std::atomic<std::thread::id> transaction_owner_{};
  // A statement of the open transaction failed where no savepoint could
  // undo it alone: the commit rolls back instead.
  bool transaction_failed_ = false;
  // The open transaction runs with synchronous=NORMAL, to be set back to
  // FULL when it ends.
  bool transaction_relaxed_ = false;
  // Full-text rows of the open transaction not written yet.
  std::vector<MsgFtsRow> pending_fts_;
  // Guarded by mu: whether the repairs' checked mark follows the messages
  // this store adds, the mark as last written or due, and whether the open
  // transaction is still to write it.
  bool repairs_mark_follows_ = false;
  int64_t repairs_mark_ = 0;
  bool repairs_mark_due_ = false;
  // Guarded by mu: a repair of this start could not write all its rows.
  bool repairs_unwritten_ = false;
  // The connection's kept statements; guarded by mu.
  StatementCache statements_;
  // The searches' connections to the same file.
  ReadConnections readers_;
  // Copies the log into the file away from the writer.
  WalCheckpointer checkpointer_;
};

}  // namespace orvane
