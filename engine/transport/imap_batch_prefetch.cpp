#include "transport/imap_batch_prefetch.h"

#include <system_error>
#include <unordered_set>
#include <utility>

namespace orvane {

FetchAnswer fetch_answer(mailimap* session, const std::vector<uint32_t>& uids,
                         const std::string& account_id, const std::string& path) {
  FetchAnswer answer;
  clist* result = nullptr;
  answer.rc = imap_fetch_uids(session, uids, &result);
  if (result) {
    const std::unordered_set<uint32_t> requested(uids.begin(), uids.end());
    answer.parsed = imap_parse_fetched(result, account_id, path, requested, {});
    mailimap_fetch_list_free(result);
  }
  return answer;
}

BatchPrefetch::~BatchPrefetch() { settle(); }

bool BatchPrefetch::start(mailimap* session, std::vector<uint32_t> uids, std::string account_id,
                          std::string path) {
  if (pending_) return false;  // one answer at a time
  try {
    thread_ = std::thread([this, session, uids = std::move(uids),
                           account_id = std::move(account_id), path = std::move(path)] {
      answer_ = fetch_answer(session, uids, account_id, path);
    });
  } catch (const std::system_error&) {
    return false;
  }
  pending_ = true;
  return true;
}

void BatchPrefetch::settle() {
  if (thread_.joinable()) thread_.join();
}

FetchAnswer BatchPrefetch::take() {
  settle();
  pending_ = false;
  return std::exchange(answer_, FetchAnswer{});
}

}  // namespace orvane
