#pragma once
// The daemon's one runtime object: it owns the store, the per-account
// operation slots and the work they owe, the background-poll table, an
// in-memory secret fallback and the sink every event goes to. It also
// builds the two reply envelopes and the event object of the wire protocol.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/base/json_util.h"
#include "store/integrity_check.h"
#include "store/records/account.h"
#include "store/records/queue_item.h"
#include "runtime/keyed_locks.h"
#include "store/store.h"
#include "transport/imap_sync.h"

namespace orvane {

// The error of a calendar or contacts sync; an empty message means none.
struct ErrorInfo {
  std::string category;
  std::string message;
  bool retryable = false;
  std::string owner;
};

// How one kind of DAV sync speaks to clients: its progress event, the
// event naming each collection it changed with that collection's key, and
// the key under which its result lists the collections.
struct DavSyncKind {
  const char* progress_event;
  const char* changed_event;
  const char* collection_key;
  const char* listing_key;
};

// What one DAV sync run came to, in the terms of its events and result.
struct DavSyncEnd {
  bool ok = false;
  bool cancelled = false;
  std::string error;
  std::string category;
  std::vector<std::string> changed;  // ids of the collections it changed, in order
  json result_counts;    // its counts as its result names them ("calendar_count", "fetched", ...)
  json progress_counts;  // the same as its "done" progress names them ("calendars", ...)
  json flags;            // what else the "done" progress and the result tell ("no_caldav", ...)
};

class Engine {
 public:
  // One accepted sync operation, shared by its slot, its thread and the
  // caller that asked for it.
  struct SyncOp {
    std::string id;
    std::string account_id;
    std::string type;     // "sync", "sync_folder", "sync_folders", "rebuild", "calendar_sync", "contacts_sync"
    std::string scope;    // the folder path of a "sync_folder"
    std::string trigger;  // "command", "schedule", "folder_op_failed", kContinuationTrigger
    int64_t accepted_at = 0;
    uint64_t seq = 0;
    std::atomic<bool> cancel{false};
    // Why it was cancelled: "stop_sync", "preempted", kEngineStopping, or
    // what the caller of cancel_account_ops gave.
    std::string reason;
    std::string superseded_by;
    bool resumed = false;
    json options;
  };

  // An account's mail slot or DAV slot.
  struct OpSlot {
    std::shared_ptr<SyncOp> running;  // empty while idle
    std::thread last_thread;          // joined by the next operation of the slot
  };

  // The answer of an accept call: the new operation, or the running one the
  // request joined (merged).
  struct AcceptResult {
    bool merged = false;
    std::shared_ptr<SyncOp> op;
    // op waits for the DAV sync of the other kind running in the slot and
    // runs once that one ends.
    bool owed = false;
  };

  // What a mail synchronisation or folder-list refresh came to.
  struct SyncRunOutcome {
    SyncResult sync;
    bool auth_failed = false;  // no credential could be had
    bool superseded = false;   // the account's settings changed under it
  };

  // A mail sync that was preempted and is run again once the preempting
  // work is done.
  struct OwedSync {
    std::string type;
    std::string scope;
    std::string trigger;
    bool resumed = false;
  };

  // Background-poll timing of one account.
  struct PollEntry {
    int64_t interval = 0;
    int64_t next_due = 0;
    int64_t fast_interval = 0;
    int64_t fast_next = 0;
  };

  // The cancel reason of the operations the engine's stop cuts short. They
  // end "cancelled", their account back in the status it had before, and
  // leave no work behind them.
  static constexpr const char* kEngineStopping = "engine_stopping";

  // The trigger of the mail sync that follows at once a run its per-folder
  // limit cut short, until the folders are complete.
  static constexpr const char* kContinuationTrigger = "continuation";

  // Opens the store at db_path, runs its start-up repairs and closes syncs
  // a killed engine left in flight as "aborted"; an account left "syncing"
  // becomes "error". A database that cannot be opened raises nothing: the
  // caller checks the store afterwards.
  explicit Engine(const std::string& db_path);
  // Stops the poller and the operations (stop_operations) and the store's
  // health check.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Hands {"event", "data"} to the sink on the calling thread, the data made
  // valid UTF-8 first; does nothing while no sink is installed. While an
  // EventHold lives on the calling thread the event waits in it instead.
  void emit(const std::string& event, const json& data);

  // Keeps the events its thread emits while it lives: the events of a
  // change made in one store step go out once the step is stored
  // (release), and none of a step undone (the hold ends unreleased). A hold
  // made while another lives on its thread keeps nothing: the outer one
  // does.
  class EventHold {
   public:
    explicit EventHold(Engine& engine);
    ~EventHold();
    EventHold(const EventHold&) = delete;
    EventHold& operator=(const EventHold&) = delete;
    // Emits what was kept, in order, and keeps nothing more.
    void release();

   private:
    Engine& engine_;
    bool outermost_;
    std::vector<std::pair<std::string, json>> kept_;
  };

  // The success envelope; the result is made valid UTF-8.
  static json ok(const std::string& id, json result);
  // The failure envelope. The message is left as it is: the writer of the
  // reply repairs invalid UTF-8.
  static json fail(const std::string& id, const std::string& category, const std::string& message,
                   bool retryable, const std::string& owner);

  // account_json with "last_sync": the stored last-sync record, or null
  // when there is none or it does not parse.
  json account_json_with_last_sync(const Account& account);
  // The same with the last-sync record's text given (empty for none).
  static json account_json_with_last_sync(const Account& account, const std::string& last_text);

  // Answers one client request with its reply envelope (the dispatcher).
  json handle(const json& request);
  // Answers every command whose name begins with "agent_": the user's
  // agent administration and the agents' own tool calls.
  json agent_handle(const std::string& id, const std::string& cmd, const json& args);
  // One tool call of an agent ("agent_call"): authenticated by the agent's
  // token, checked against its tier on the account concerned, audited.
  json agent_call(const std::string& id, const json& params);
  // Deletes the audit rows older than the retention setting allows.
  void agent_prune_audit();
  // Releases held agent sends whose undo window has ended to the queue.
  void promote_agent_sends();

  // The account's password or current OAuth access token, with the
  // settings stored beside it: account is read again before and after the
  // secret, until both reads agree, and on success holds what the caller
  // connects with (update_account stores new settings and their password
  // as one change, and a secret goes to no server but the one it was
  // stored for). An OAuth token that is missing or expired is refreshed,
  // one refresh of an account at a time. On failure err says why and
  // category whose fault it is (see oauth_refresh; a password account
  // without a stored password is "auth", an account gone "local"); only
  // "auth" leaves the account "needs_reauth" (with events): "network" and
  // "server" are worth another try later, and the account's status is left
  // alone. Takes no engine lock but the account's refresh lock.
  bool get_secret(Account& account, std::string& secret, std::string& err, std::string& category);
  // A new access token after a server turned `refused` away (the stored one
  // when another caller has renewed it meanwhile), under the account's
  // refresh lock; failures as oauth_refresh, and none for an account that
  // is gone (nothing is written for it). Changes no account status.
  bool renew_access_token(const Account& account, const std::string& refused,
                          std::string& secret, std::string& err, std::string& category);
  // The lock that serialises token refreshes of the account; also held
  // while a sign-in stores new tokens, so that no refresh under way stores
  // an older grant's over them.
  std::mutex& refresh_lock(const std::string& account_id);
  // What a retry after a refused credential comes to.
  enum class Retry {
    again,       // next is a credential to try once more, on the same settings
    stands,      // the refusal stands
    superseded,  // the account's server settings changed (or it is gone):
                 // the run ends, and a run on the new settings follows
  };
  // After a server refused the credential `refused` (a failure of category
  // "auth") on account's settings: again with next set when there is one to
  // try once more, an OAuth account's token refreshed for it or a password
  // stored since the refused one was read (changed while it was in use);
  // superseded when the stored settings are no longer account's (nothing
  // goes to the old server); otherwise stands. A refresh that failed adds
  // its failure to error, and one that failed for a reason of its own (the
  // token endpoint out of reach) makes category its own, since nothing is
  // known yet of the sign-in. Only a refusal that stands asks the user to
  // sign in again.
  Retry retry_after_refusal(const Account& account, const std::string& refused, std::string& next,
                            std::string& error, std::string& category);
  // The error text of a run whose account's settings changed under it.
  static constexpr const char* kSupersededBySettings = "superseded by the account's new settings";
  // Runs remove (which takes the account's rows and secrets away) once no
  // queue work of the account and no token refresh for it is under way,
  // and with none starting until it returns: a refresh or a send either
  // ends before the removal, which then deletes what it wrote, or finds
  // the account gone and writes and sends nothing. remove's answer.
  bool fenced_removal(const std::string& account_id, const std::function<bool()>& remove);
  // Held shared by the queue work of an account (queue_pass.cpp), and
  // exclusively by fenced_removal.
  std::shared_mutex& account_work_fence(const std::string& account_id);
  // Queue items that went with their account (remove_account) before the
  // server took them (a send not sent, a change not written): a command
  // still waiting on one answers it failed, "account removed; not sent",
  // never done.
  void note_removed_unsent(const std::vector<std::string>& queue_ids);
  // Takes back note_removed_unsent for a removal that did not come about.
  void forget_removed_unsent(const std::vector<std::string>& queue_ids);
  // Whether queue_id is such an item; it is forgotten once asked for.
  bool removed_unsent(const std::string& queue_id);
  // The account is "needs_reauth" for reason (category "auth"), told with
  // account_status and needs_reauth events.
  void ask_to_sign_in_again(const std::string& account_id, const std::string& reason);
  // ask_to_sign_in_again for a refusal of refused (the access token a
  // request carried, or the one held when a refresh was refused; "" for
  // none), unless the account is OAuth and the vault holds another token
  // now: a refusal counts only for the grant it was made with, and a new
  // sign-in stored since is not undone. Judged and marked under the refresh
  // lock, which a sign-in holds while it stores its tokens and says
  // connected. False when nothing was marked.
  bool refusal_stands(const Account& account, const std::string& refused, const std::string& reason);
  // Removes the vault entries of accounts that never came to be or are
  // gone: those of an add_account the store still has a note of (a kill
  // came between the vault and the account row), and access-token expiry
  // entries without an access token (earlier releases left them at
  // removals). Entries of accounts of other engines that share the vault
  // stay. For the start, before clients are served.
  void forget_abandoned_credentials();
  // Puts the new password of a noted change (Store::note_password_change)
  // in the old one's place in the vault, or removes the password for a
  // removal, then drops the note and the waiting password. False while
  // the vault or the store did not take a step; the note then stands, and
  // the waiting password stays the account's.
  bool finish_password_change(const std::string& account_id, bool removal);
  // What kills left of password changes: each noted one is finished, and
  // a waiting password without a note, which came with settings that were
  // never stored, goes (of this store's accounts only: the vault may be
  // shared). For the start, before clients are served.
  void finish_password_changes();
  // An account left "authorizing" past its sign-in deadline becomes
  // "needs_reauth", in the store and in `account`, with events, but only
  // while the stored row is still "authorizing" past its deadline (else
  // `account` is read again). True when it changed the stored account.
  bool normalize_authorizing(Account& account);
  // account_json_with_last_sync of the account after normalize_authorizing.
  json normalized_account_json(Account account);
  // normalized_account_json of each account, their last syncs read
  // together: one store read for all instead of one each, as status,
  // which every client asks often, lists them all.
  json normalized_accounts_json(std::vector<Account> accounts);

  // ---- Store health (store_health.cpp) ---------------------------------------

  // Whether the database passed its integrity check, as last found; none
  // while no check has ended yet, false while the store is not open. A
  // small database is checked before the constructor returns. A larger one
  // is checked on a thread and a read-only connection of its own, as it
  // reads all of the file, which must hold neither callers, nor the store,
  // nor start-up; until that check ends, a verdict recorded for the
  // unchanged file by an earlier run may serve (adopt_recorded_verdict).
  // Another check starts whenever a caller finds the verdict older than
  // health_recheck_after. Damage is said on standard error, as
  // warn_store_unusable, when it is first found.
  std::optional<bool> store_verdict();
  // Serves verdict until this run's own check ends; changes nothing once
  // a verdict is known.
  void adopt_recorded_verdict(bool verdict);
  std::chrono::steady_clock::duration health_recheck_after = std::chrono::minutes(1);

  // ---- Operation slots (op_slots.cpp) ----------------------------------------
  // Every server-side sync of an account runs as one operation on a thread
  // of its own, in the account's mail slot or DAV slot; a slot runs one
  // operation body at a time, each thread joining the slot's previous one
  // first. A request either joins the operation running in the slot or
  // preempts it, and a preempted sync is owed to the account.

  // Accepts a mail operation ("sync", "sync_folder", "sync_folders",
  // "rebuild") into the account's mail slot. Raises std::system_error only
  // when no thread can be started; nothing changes then.
  AcceptResult accept_mail_op(const Account& account, const std::string& type,
                              const std::string& scope, const std::string& trigger, bool resumed);
  // Accepts a calendar or contacts sync of the given type into the
  // account's DAV slot, run by runner: a sync of the same type running
  // there takes the request in; while one of the other type runs the
  // request is owed (AcceptResult::owed), one owed sync of each type at
  // most, and runs once the slot frees (finish_sync_op).
  AcceptResult accept_dav_op(const Account& account, const std::string& type, const json& options,
                             const std::string& trigger,
                             std::function<void(std::shared_ptr<SyncOp>)> runner);
  // Makes op the running operation of the DAV slot, with its in-flight
  // record, and starts its thread, which calls runner; the caller holds
  // ops_mutex.
  void launch_dav_op_locked(OpSlot& slot, const std::shared_ptr<SyncOp>& op,
                            std::function<void(std::shared_ptr<SyncOp>)> runner);
  // Starts the DAV sync owed to the account, if any; the caller holds
  // ops_mutex and the account's DAV slot is free.
  void start_owed_dav_op_locked(const std::string& account_id);
  // Asks the operation running in the account's mail (or DAV) slot to stop;
  // false when none runs.
  bool cancel_sync_op(const std::string& account_id, bool mail, const std::string& reason,
                      const std::string& superseded_by);
  // Cancels the account's mail and DAV operations with reason, drops the
  // work it is owed, and returns once every operation accepted for it
  // before the call has ended, its completion included.
  void cancel_account_ops(const std::string& account_id, const std::string& reason);
  // Whether a sync or other mail or DAV operation of any account runs.
  bool any_operation_running();
  // For the engine's stop, once stop is set: asks every running operation
  // to stop at its next cancel point (reason kEngineStopping), without
  // waiting for it.
  void cancel_operations();
  // Sets stop, ends the poller and cancels every operation, and joins their
  // threads, those started while it waits included: each operation has
  // told its end (sync_finished) when it returns.
  void stop_operations();
  // A folder-list refresh after a server operation failed; when one runs
  // already, a second is owed for after it.
  void request_folder_list_refresh(const Account& account);
  // Starts the thread of a new operation of slot; the caller holds
  // ops_mutex. Raises std::system_error when no thread can be started, the
  // slot left as it was.
  void launch_op_locked(OpSlot& slot, std::function<void()> body);
  // The reply of the sync commands for an accepted (or joined) operation;
  // "owed" true for one that runs after the sync running now.
  static json sync_accepted_receipt(const std::shared_ptr<SyncOp>& op, bool merged, bool owed = false);

  // ---- Background poller (poller.cpp) ---------------------------------------

  // Polls the account: a scheduled full sync every interval and, when
  // fast_interval is not 0, a sync of its Inbox every fast_interval
  // (seconds, each held within 5 to 3600), the first ones an interval from
  // now. Starts the poll thread on first use.
  void enable_background_poll(const std::string& account_id, int64_t interval,
                              int64_t fast_interval);
  // Ends the account's polling; the entry it had, if any, for
  // restore_background_poll.
  std::optional<PollEntry> disable_background_poll(const std::string& account_id);
  // Polls the account again as entry says, unless it is polled again
  // already (a start_sync since).
  void restore_background_poll(const std::string& account_id, const PollEntry& entry);
  // The account's full-sync interval; 0 when it is not polled.
  int64_t background_poll_interval(const std::string& account_id);
  // The scheduled full sync and Inbox sync of one account; false when the
  // account is gone, "disabled" or "needs_reauth", and polling it ends.
  bool poll_account(const std::string& account_id);
  bool fast_poll_account(const std::string& account_id);
  // The poll thread's body: a tick every second until stop is set.
  void poll_loop();

  // ---- Mail operation runners (mail_runner.cpp) -----------------------------

  // The body of every mail operation thread; always ends in finish_sync_op.
  void run_mail_op(std::shared_ptr<SyncOp> op);
  // One IMAP synchronisation of the account (every folder, or only_folder)
  // with its status, progress record, events and one OAuth retry.
  SyncRunOutcome run_sync(const Account& account, const std::string& only_folder,
                          const std::string& trigger, const std::string& op_id,
                          const std::function<bool()>& cancel);
  SyncRunOutcome run_folder_list_refresh(const Account& account, const std::string& trigger,
                                         const std::function<bool()>& cancel);

  // ---- Calendar and contacts operations (dav_ops.cpp) ------------------------
  // Both kinds of DAV sync share the account's DAV slot, the credential
  // lookup, the thread body and the settling of their queue items.

  // The credential of a DAV sync as get_secret finds it, account's
  // settings the ones stored beside it; false with error filled (retryable
  // unless it is an "auth" failure) when there is none.
  bool dav_sync_secret(Account& account, std::string& secret, ErrorInfo& error);
  // Ends a DAV sync whose account's settings changed while it ran
  // (retry_after_refusal said superseded): its progress says "cancelled",
  // and error marks it for run_dav_op, which ends it "preempted".
  json end_superseded_dav_sync(const Account& account, const DavSyncKind& kind, ErrorInfo& error);
  // Tells clients how a DAV sync ended and gives its result: the last
  // progress ("cancelled", "failed" or "done"), then a changed event for
  // each collection it changed, also after a failure. The result holds the
  // counts of what the run stored, with error filled on failure, and when it
  // succeeded also the flags and the collections listing() gives. A server
  // that refused the credential leaves the account "needs_reauth".
  json end_dav_sync(const Account& account, const DavSyncKind& kind, const DavSyncEnd& end,
                    const std::function<json()>& listing, ErrorInfo& error);
  // What one DAV sync did: its result object (the last-sync record's
  // details) from the account, an error to fill and the cancel predicate.
  using DavSyncBody =
      std::function<json(const Account&, ErrorInfo&, const std::function<bool()>&)>;
  // The body of a DAV operation thread: loads the account, runs sync and
  // always ends in finish_sync_op, "cancelled" (with cancelled_message)
  // when the cancel flag is set or the result says so, "preempted" when
  // the account's settings changed under it (end_superseded_dav_sync),
  // "failed" when the error has a message, else "succeeded"; counts turns
  // the result into the record's counts. True when it was superseded: the
  // caller then accepts the same sync again, on the new settings.
  bool run_dav_op(const std::shared_ptr<SyncOp>& op, const std::string& cancelled_message,
                  const DavSyncBody& sync, const std::function<json(const json&)>& counts);
  // A queue item of a DAV write-back that failed: back to "pending" after
  // 30 s doubling with each attempt (due at once with at_once: a credential
  // renewed since), or "failed" at the fifth failure, or at once for an
  // "auth" failure, which waits for the user to sign in again
  // (resume_after_sign_in); emits queue_changed.
  void dav_item_retry_or_fail(const QueueItem& item, const std::string& error,
                              const std::string& category, bool at_once = false);
  // The user signed the account in again: the DAV write-backs an "auth"
  // failure stopped are due again, each told by queue_changed "pending".
  void resume_after_sign_in(const std::string& account_id);
  // Removes a DAV write-back item whose server request succeeded and emits
  // queue_changed "done".
  void dav_item_done(const QueueItem& item);
  // Marks a DAV write-back item "failed" at once, with error as its last
  // error: one no later attempt can carry out (its local data is gone, or
  // its href is on another server). Emits queue_changed.
  void dav_item_fail(const QueueItem& item, const std::string& error);

  // ---- Calendar sync (calendar_sync_op.cpp) -----------------------------------

  // Accepts a calendar sync into the account's DAV slot (accept_dav_op):
  // it joins a calendar sync running there, and waits for a contacts sync.
  AcceptResult accept_calendar_op(const Account& account, const json& options,
                                  const std::string& trigger);
  void run_calendar_op(std::shared_ptr<SyncOp> op);
  // One CalDAV sync of the account over the options' window ("from_epoch",
  // "to_epoch"), with its progress and calendar_changed events; the result
  // object, or {} with error filled on failure.
  json do_calendar_sync(const Account& account, const json& options, ErrorInfo& error,
                        const std::function<bool()>& cancel);

  // ---- Calendar write-back (calendar_writeback.cpp) ---------------------------

  // Carries one claimed "cal_" queue item to the account's CalDAV server and
  // settles it: removed when written or with nothing to write, kept as
  // "conflict" after the server's copy won; retried or failed otherwise.
  void handle_cal_queue(const QueueItem& item, const Account& account);
  // After a calendar sync: each given-up edit of an event the sync found
  // deleted on the server ends as a conflict that keeps the user's version
  // (the event gone here too), as a write that met the deletion does; the
  // delete of an occurrence of it is done.
  void settle_given_up_cal_changes(const Account& account);
  // ---- Contacts sync (contacts_sync_op.cpp) ----------------------------------

  // Accepts a contacts sync into the account's DAV slot (accept_dav_op):
  // it joins a contacts sync running there, and waits for a calendar sync.
  AcceptResult accept_contacts_op(const Account& account, const json& options,
                                  const std::string& trigger);
  void run_contacts_op(std::shared_ptr<SyncOp> op);
  // One CardDAV sync of the account with its progress and contacts_changed
  // events; the result object, or {} with error filled on failure.
  json do_contacts_sync(const Account& account, ErrorInfo& error,
                        const std::function<bool()>& cancel);

  // ---- Contacts write-back (contacts_writeback.cpp) --------------------------

  // Carries one claimed "card_" queue item to the account's CardDAV server
  // and settles it: removed when written or with nothing to write, kept as
  // "conflict" after the server's card won; retried or failed otherwise.
  void handle_card_queue(const QueueItem& item, const Account& account);
  // After a contacts sync: each given-up edit of a card the sync found
  // deleted on the server ends as a conflict that keeps the user's version
  // (the contact gone here too), as a write that met the deletion does.
  // Returns how many.
  int settle_given_up_card_changes(const Account& account);

  // ---- Operation completion (op_completion.cpp) -----------------------------

  // Records how the operation ended (the last-sync record), frees its slot
  // when it still owns it and, for a mail operation, starts owed work and
  // settles the account status; emits sync_finished.
  void finish_sync_op(const std::shared_ptr<SyncOp>& op, bool mail, const std::string& result,
                      const json& counts, const json& error, const json& details);

  // ---- Outgoing queue (queue_pass.cpp) ---------------------------------------

  // One pass over the outgoing queue: a slice of the store's background
  // work, then up to 50 due items claimed and worked, sends first; each is
  // removed when done, else rescheduled or failed for good, with
  // queue_changed events. Several passes may run at once: the claim gives
  // every item to one of them. Takes no engine lock.
  void process_queue_once();

  // Guards mail_slots, dav_slots, owed_folder_refresh, owed_syncs and
  // owed_dav_ops, and the reason and superseding type written into a
  // running operation.
  std::mutex ops_mutex;
  std::map<std::string, OpSlot> mail_slots;
  std::map<std::string, OpSlot> dav_slots;
  std::map<std::string, uint64_t> owed_folder_refresh;  // account id -> op_seq when owed
  std::atomic<uint64_t> op_seq{0};
  std::map<std::string, OwedSync> owed_syncs;
  // A calendar or contacts sync asked for while one of the other kind runs
  // in the account's DAV slot, with the body that runs it.
  struct OwedDavOp {
    std::shared_ptr<SyncOp> op;
    std::function<void(std::shared_ptr<SyncOp>)> runner;
  };
  std::map<std::string, OwedDavOp> owed_dav_ops;
  // One lock per import session: its commands run one at a time, so an
  // abort waits for the batch under way before it takes back what the
  // session stored (bulk_import_session.cpp).
  KeyedLocks import_session_locks;
  // One lock per account: its settings and secrets change one command at
  // a time (update_account, remove_account), so that no change stages a
  // password while another finishes or removes it.
  KeyedLocks account_change_locks;
  Store store;
  // The engine's own files and directories (data directory, database,
  // token file, vault): no file a client names is read from among them.
  // Set once at start-up, before any connection.
  std::vector<std::string> private_paths;
  std::function<void(const json&)> event_sink;
  std::map<std::string, PollEntry> poll_entries;       // guarded by poll_mutex
  std::mutex poll_mutex;
  std::thread poll_thread;
  std::atomic<bool> stop{false};
  bool poll_started = false;

 private:
  void recover_interrupted_syncs();
  // Cancels every running operation not cancelled already, for the
  // engine's stop; the caller holds ops_mutex.
  void cancel_operations_locked();
  // The verdict the engine starts with: false for a store that did not
  // open; found at once for a small database; for a larger one, left to a
  // check on health_thread_.
  void first_health_check();
  // Starts a check on health_thread_ unless the engine is stopping or no
  // thread can be had; the caller holds health_mutex_ and no check runs.
  void start_health_check();
  // Takes verdict as the store's, saying so on standard error when it
  // finds damage not known before, with the store's error or else the
  // check's finding; the caller holds health_mutex_.
  void set_verdict_locked(bool verdict, const std::string& finding);
  // The body of the health thread.
  void recheck_health();
  // get_secret for the settings account holds, read once.
  bool stored_secret(const Account& account, std::string& secret, std::string& err, std::string& category);

  // One lock per account ever refreshed.
  KeyedLocks refresh_locks_;
  // One per account whose queue was ever worked.
  KeyedSharedLocks work_fences_;
  std::mutex removed_unsent_mutex_;  // guards removed_unsent_
  std::set<std::string> removed_unsent_;

  std::string db_path_;
  // Guards the four below.
  std::mutex health_mutex_;
  std::optional<bool> verdict_;
  std::chrono::steady_clock::time_point health_checked_at_;
  bool health_checking_ = false;  // health_thread_ runs a check
  std::thread health_thread_;
  IntegrityCheck health_check_;  // cancelled when the engine stops
};

// Writes to standard error that the store is corrupt or unreadable, with
// why (the error text the store kept, or what its integrity check found)
// and what the user can do about it: never to delete a file that may hold
// mail that is nowhere else.
void warn_store_unusable(const std::string& why, bool local_only_mail);

}  // namespace orvane
