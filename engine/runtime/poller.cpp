// Background polling: one thread that, every second, asks for a scheduled
// full sync of each polled account whose interval has passed, and for a
// sync of its Inbox when its fast interval has.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

#include "runtime/engine.h"
#include "store/base/clock.h"

namespace orvane {

namespace {

// Shorter or longer requests are pulled into this range rather than refused: 2 becomes 5 and 7200
// becomes 3600.
constexpr int64_t kMinInterval = 5;
constexpr int64_t kMaxInterval = 3600;
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// An account can be polled unless it is gone or the user must act first.
bool pollable(Engine& engine, const std::string& account_id, Account& account) {
  // The status is read only after get_account has succeeded, so a missing account is refused
  // before its fields are looked at.
  return engine.store.get_account(account_id, account) && account.status != "disabled" &&
         account.status != "needs_reauth";
}

// Runs one poll call; an exception is printed and counts as success, so
// the account stays scheduled.
bool guarded_poll(bool (Engine::*poll)(const std::string&), Engine& engine,
                  const std::string& account_id, const char* what) {
  try {
    return (engine.*poll)(account_id);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane: background %s failed for %s: %s\n", what, account_id.c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "orvane: background %s failed for %s (unknown exception)\n", what,
                 account_id.c_str());
  }
  return true;
}

}  // namespace

// Replaces an entry the account already has, so both countdowns start afresh and the first poll
// comes a full interval from now, not at once.
void Engine::enable_background_poll(const std::string& account_id, int64_t interval,
                                    int64_t fast_interval) {
  std::lock_guard<std::mutex> lock(poll_mutex);
  const int64_t now = now_epoch();
  PollEntry entry;
  entry.interval = std::clamp(interval, kMinInterval, kMaxInterval);
  entry.next_due = now + entry.interval;
  // Zero or less turns the fast poll off instead of being raised to the minimum: 0 stays 0, while
  // 2 becomes 5.
  entry.fast_interval = fast_interval <= 0 ? 0 : std::clamp(fast_interval, kMinInterval, kMaxInterval);
  entry.fast_next = entry.fast_interval != 0 ? now + entry.fast_interval : kNever;
  poll_entries[account_id] = entry;
  // Tested and set under poll_mutex, so concurrent callers cannot start two polling threads.
  if (!poll_started) {
    poll_started = true;
    poll_thread = std::thread([this] { poll_loop(); });
  }
}

// Hands back the removed entry so that restore_background_poll can put it back with its due times
// unchanged.
std::optional<Engine::PollEntry> Engine::disable_background_poll(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(poll_mutex);
  auto it = poll_entries.find(account_id);
  if (it == poll_entries.end()) return std::nullopt;
  PollEntry entry = it->second;
  poll_entries.erase(it);
  return entry;
}

void Engine::restore_background_poll(const std::string& account_id, const PollEntry& entry) {
  std::lock_guard<std::mutex> lock(poll_mutex);
  // emplace leaves an existing entry alone, so settings enabled since the removal win over the
  // restored ones.
  poll_entries.emplace(account_id, entry);
}

int64_t Engine::background_poll_interval(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(poll_mutex);
  auto it = poll_entries.find(account_id);
  // 0 can stand for "not polled" because enable_background_poll stores no interval below 5.
  return it == poll_entries.end() ? 0 : it->second.interval;
}

// The result tells poll_loop whether to keep the entry. It stays true when the request merely
// joins a running operation.
bool Engine::poll_account(const std::string& account_id) {
  Account account;
  if (!pollable(*this, account_id, account)) return false;
  accept_mail_op(account, "sync", "", "schedule", false);
  return true;
}

bool Engine::fast_poll_account(const std::string& account_id) {
  Account account;
  if (!pollable(*this, account_id, account)) return false;
  for (const Folder& folder : store.list_folders(account_id)) {
    if (folder.special_use != "\\Inbox") continue;
    // The "schedule" trigger lets this request interrupt a full sync that has not been resumed
    // before; that sync is then owed and runs again afterwards.
    if (!folder.path.empty()) accept_mail_op(account, "sync_folder", folder.path, "schedule", false);
    break;
  }
  // True even when no Inbox is listed, because false would make poll_loop erase the whole entry
  // and end the full polls too.
  return true;
}

void Engine::poll_loop() {
  auto stopping = [this] { return stop.load(std::memory_order_acquire); };
  while (!stopping()) {
    // Sleeping in ten short slices lets a stop be noticed after about 100 ms instead of a full
    // second.
    for (int slice = 0; slice < 10 && !stopping(); ++slice)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (stopping()) return;

    std::vector<std::string> due;
    std::vector<std::string> fast_due;
    {
      // Due accounts are copied out first, so the polls run without poll_mutex and entries can be
      // erased without disturbing this iteration.
      std::lock_guard<std::mutex> lock(poll_mutex);
      const int64_t now = now_epoch();
      for (const auto& [account_id, entry] : poll_entries) {
        if (entry.next_due <= now) due.push_back(account_id);
        if (entry.fast_interval >= 1 && entry.fast_next <= now) fast_due.push_back(account_id);
      }
    }
    // Each entry is found again before it is rescheduled: it may have been
    // removed or replaced while the poll ran.
    for (const std::string& account_id : due) {
      if (stopping()) break;
      bool keep = guarded_poll(&Engine::poll_account, *this, account_id, "poll");
      std::lock_guard<std::mutex> lock(poll_mutex);
      auto it = poll_entries.find(account_id);
      if (it == poll_entries.end()) continue;
      // The next time counts from now, not from the missed due time, so late polls do not pile up:
      // with interval 60, a poll due at 100 but handled at 103 is next due at 163.
      if (keep)
        it->second.next_due = now_epoch() + it->second.interval;
      else
        poll_entries.erase(it);
    }
    // Runs after the full polls, so an account due for both has its full sync requested first. An
    // entry erased above is not found again here.
    for (const std::string& account_id : fast_due) {
      if (stopping()) break;
      bool keep = guarded_poll(&Engine::fast_poll_account, *this, account_id, "fast poll");
      std::lock_guard<std::mutex> lock(poll_mutex);
      auto it = poll_entries.find(account_id);
      if (it == poll_entries.end()) continue;
      if (keep)
        it->second.fast_next = now_epoch() + it->second.fast_interval;
      else
        poll_entries.erase(it);
    }
  }
}

}  // namespace orvane
