#include "transport/imap_batch_prefetch.h"

#include <system_error>
#include <utility>

#include "transport/imap_fetch.h"

namespace orvane {

FetchAnswer fetch_answer(mailimap* session, const std::vector<uint32_t>& uids) {
  FetchAnswer answer;
  answer.rc = imap_fetch_uids(session, uids, &answer.result);
  return answer;
}

BatchPrefetch::~BatchPrefetch() {
  settle();
  if (answer_.result) mailimap_fetch_list_free(answer_.result);
}

bool BatchPrefetch::start(mailimap* session, std::vector<uint32_t> uids) {
  if (pending_) return false;  // one answer at a time
  try {
    thread_ = std::thread([this, session, uids = std::move(uids)] {
      answer_ = fetch_answer(session, uids);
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
