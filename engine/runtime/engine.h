#pragma once
// The daemon's one runtime object: it owns the store, the per-account
// operation slots and the work they owe, the background-poll table, an
// in-memory secret fallback and the sink every event goes to. It also
// builds the two reply envelopes and the event object of the wire protocol.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/account.h"
#include "store/json_util.h"
#include "store/store.h"

namespace orvane {

class Engine {
 public:
  // One accepted sync operation, shared by its slot, its thread and the
  // caller that asked for it.
  struct SyncOp {
    std::string id;
    std::string account_id;
    std::string type;     // "sync", "sync_folder", "sync_folders", "rebuild", "calendar_sync", "contacts_sync"
    std::string scope;    // the folder path of a "sync_folder"
    std::string trigger;  // "command", "schedule", "folder_op_failed"
    int64_t accepted_at = 0;
    uint64_t seq = 0;
    std::atomic<bool> cancel{false};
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

  // Opens the store at db_path, runs its start-up repairs and closes syncs
  // a killed engine left in flight as "aborted". A database that cannot be
  // opened raises nothing: the caller checks the store afterwards.
  explicit Engine(const std::string& db_path);
  // Stops the poller and cancels and joins running operations.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Hands {"event", "data"} to the sink on the calling thread, the data made
  // valid UTF-8 first; does nothing while no sink is installed.
  void emit(const std::string& event, const json& data);

  // The success envelope; the result is made valid UTF-8.
  static json ok(const std::string& id, const json& result);
  // The failure envelope. The message is left as it is: the writer of the
  // reply repairs invalid UTF-8.
  static json fail(const std::string& id, const std::string& category, const std::string& message,
                   bool retryable, const std::string& owner);

  // account_json with "last_sync": the stored last-sync record, or null
  // when there is none or it does not parse.
  json account_json_with_last_sync(const Account& account);

  // Answers one client request with its reply envelope (the dispatcher).
  json handle(const json& request);
  // Answers every command whose name begins with "agent_" (the agent
  // gateway).
  json agent_handle(const std::string& id, const std::string& cmd, const json& args);

  // The account's password or current OAuth access token. An OAuth token
  // that is missing or expired is refreshed; a failed refresh leaves the
  // account "needs_reauth" (with events) and returns false with the reason
  // in err. Takes no engine lock.
  bool get_secret(const Account& account, std::string& secret, std::string& err);
  // An account left "authorizing" past its sign-in deadline becomes
  // "needs_reauth", in the store and in `account`, with events. True when it
  // changed the account.
  bool normalize_authorizing(Account& account);
  // account_json_with_last_sync of the account after normalize_authorizing.
  json normalized_account_json(Account account);

  // Guards mail_slots, dav_slots, owed_folder_refresh and owed_syncs, and
  // the reason and superseding type written into a running operation.
  std::mutex ops_mutex;
  std::map<std::string, OpSlot> mail_slots;
  std::map<std::string, OpSlot> dav_slots;
  std::map<std::string, uint64_t> owed_folder_refresh;  // account id -> op_seq when owed
  std::atomic<uint64_t> op_seq{0};
  std::map<std::string, OwedSync> owed_syncs;
  // Guards secret_fallback.
  std::mutex secret_fallback_mutex;
  Store store;
  std::function<void(const json&)> event_sink;
  std::map<std::string, std::string> secret_fallback;  // account id -> secret, this process only
  std::map<std::string, PollEntry> poll_entries;       // guarded by poll_mutex
  std::mutex poll_mutex;
  std::thread poll_thread;
  std::atomic<bool> stop{false};
  bool poll_started = false;

 private:
  void recover_interrupted_syncs();
};

}  // namespace orvane
