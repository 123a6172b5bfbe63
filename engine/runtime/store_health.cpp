#include <system_error>

#include "runtime/engine.h"
#include "store/integrity_check.h"

namespace orvane {

bool Engine::store_healthy() {
  std::lock_guard<std::mutex> lock(health_mutex_);
  if (store.db == nullptr) return false;
  if (!health_checking_ && !stop.load(std::memory_order_acquire) &&
      std::chrono::steady_clock::now() - health_checked_at_ >= health_recheck_after) {
    // The previous check has ended (it cleared health_checking_ last).
    if (health_thread_.joinable()) health_thread_.join();
    try {
      health_thread_ = std::thread([this] { recheck_health(); });
      health_checking_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: the next caller tries again.
    }
  }
  return healthy_;
}

void Engine::recheck_health() {
  std::optional<bool> verdict =
      integrity_check_readonly(db_path_, [this] { return stop.load(std::memory_order_acquire); });
  std::lock_guard<std::mutex> lock(health_mutex_);
  if (verdict) healthy_ = *verdict;
  health_checked_at_ = std::chrono::steady_clock::now();
  health_checking_ = false;
}

}  // namespace orvane
