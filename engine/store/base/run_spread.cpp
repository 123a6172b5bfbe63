/*
 * Runs numbered calls across threads that draw their indices from one shared atomic counter, then
 * joins them.
 */
#include "store/base/run_spread.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane {

void run_spread(size_t n, size_t max_threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  const size_t threads = std::min(std::max<size_t>(max_threads, 1), n);
  std::vector<std::thread> helpers;
  try {
    for (size_t k = 1; k < threads; ++k) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads do it all the same.
  }
  // The caller draws indices too, so all of them are handled even if no helper started.
  work();
  for (std::thread& t : helpers) t.join();
}

}  // namespace orvane
