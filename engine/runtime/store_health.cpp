#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "runtime/engine.h"

namespace orvane {

namespace {

// A database up to this size (with its WAL) is checked before the engine
// serves: that takes a few milliseconds, and start-up then knows the
// verdict. A larger one would hold start-up for seconds.
constexpr off_t kCheckedAtStartBytes = off_t{8} << 20;

off_t database_bytes(const std::string& db_path) {
  off_t total = 0;
  for (const std::string& file : {db_path, db_path + "-wal"}) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

}  // namespace

void warn_store_unusable(const std::string& why, bool local_only_mail) {
  // Mail that is nowhere else would go with the file.
  std::fprintf(stderr, "orvane_engine: local store corrupt or unreadable: %s (%s)\n", why.c_str(),
               local_only_mail
                   ? "it may hold mail that is nowhere else, such as imports, drafts and unsent "
                     "mail: keep the file; use rebuild_account after starting against a fresh db"
                   : "use rebuild_account after starting against a fresh db, or delete the db "
                     "file to rebuild from server");
}

void Engine::first_health_check() {
  std::lock_guard<std::mutex> lock(health_mutex_);
  health_checked_at_ = std::chrono::steady_clock::now();
  if (store.db == nullptr || !store.store_error.empty()) {
    set_verdict_locked(false, "");
  } else if (database_bytes(db_path_) <= kCheckedAtStartBytes) {
    std::string finding;
    std::optional<bool> verdict = health_check_.run(db_path_, &finding);
    if (verdict) set_verdict_locked(*verdict, finding);
  } else {
    start_health_check();
  }
}

std::optional<bool> Engine::store_verdict() {
  std::lock_guard<std::mutex> lock(health_mutex_);
  if (store.db == nullptr || !store.store_error.empty()) return false;
  if (!health_checking_ &&
      std::chrono::steady_clock::now() - health_checked_at_ >= health_recheck_after) {
    start_health_check();
  }
  return verdict_;
}

void Engine::adopt_recorded_verdict(bool verdict) {
  std::lock_guard<std::mutex> lock(health_mutex_);
  if (!verdict_) set_verdict_locked(verdict, "the integrity check of its last run found damage");
}

void Engine::set_verdict_locked(bool verdict, const std::string& finding) {
  if (!verdict && verdict_ != false)
    warn_store_unusable(store.store_error.empty() ? finding : store.store_error,
                        store.may_hold_local_only_mail());
  verdict_ = verdict;
}

void Engine::start_health_check() {
  if (stop.load(std::memory_order_acquire)) return;
  // The previous check has ended (it cleared health_checking_ last).
  if (health_thread_.joinable()) health_thread_.join();
  try {
    health_thread_ = std::thread([this] { recheck_health(); });
    health_checking_ = true;
  } catch (const std::system_error&) {
    // No thread to be had: the next caller tries again.
  }
}

void Engine::recheck_health() {
  std::string finding;
  std::optional<bool> verdict = health_check_.run(db_path_, &finding);
  std::lock_guard<std::mutex> lock(health_mutex_);
  if (verdict) set_verdict_locked(*verdict, finding);
  health_checked_at_ = std::chrono::steady_clock::now();
  health_checking_ = false;
}

}  // namespace orvane
