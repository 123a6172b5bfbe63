#include <cstdio>
#include <system_error>

#include "runtime/engine.h"

namespace orvane {

void warn_store_unusable(const std::string& store_error) {
  std::fprintf(stderr,
               "orvane_engine: local store corrupt or unreadable: %s (use rebuild_account after "
               "starting against a fresh db, or delete the db file to rebuild from server)\n",
               store_error.c_str());
}

bool Engine::store_healthy() {
  std::lock_guard<std::mutex> lock(health_mutex_);
  if (store.db == nullptr) return false;
  if (!health_checking_ &&
      std::chrono::steady_clock::now() - health_checked_at_ >= health_recheck_after) {
    start_health_check();
  }
  return healthy_;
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
  std::optional<bool> verdict = health_check_.run(db_path_);
  std::lock_guard<std::mutex> lock(health_mutex_);
  if (verdict) {
    if (healthy_ && !*verdict) warn_store_unusable(store.store_error);
    healthy_ = *verdict;
  }
  health_checked_at_ = std::chrono::steady_clock::now();
  health_checking_ = false;
}

}  // namespace orvane
