#pragma once
// The FETCH of the next batch of new messages, sent from a thread of its
// own while the current batch is parsed and stored, so that the network
// and the server's work overlap the engine's instead of adding to it.

#include <libetpan/libetpan.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace orvane {

// One FETCH's result code and the responses it brought (null when none),
// which whoever takes them frees.
struct FetchAnswer {
  int rc = MAILIMAP_ERROR_FETCH;
  clist* result = nullptr;
};

// UID FETCH of uids on session, answered (imap_fetch_uids).
FetchAnswer fetch_answer(mailimap* session, const std::vector<uint32_t>& uids);

class BatchPrefetch {
 public:
  BatchPrefetch() = default;
  BatchPrefetch(const BatchPrefetch&) = delete;
  BatchPrefetch& operator=(const BatchPrefetch&) = delete;
  // Waits for a FETCH in flight and frees an answer nobody took.
  ~BatchPrefetch();

  // Sends the FETCH of uids on session from a thread of its own; the
  // session is that thread's until settle() or take(). False when an
  // answer is still pending or no thread could be had: nothing was sent.
  bool start(mailimap* session, std::vector<uint32_t> uids);
  // Whether an answer is on its way or waiting to be taken.
  bool pending() const { return pending_; }
  // Waits for the FETCH in flight, if any; its answer stays to be taken.
  void settle();
  // The answer, waited for; the caller frees it. Only while pending().
  FetchAnswer take();

 private:
  std::thread thread_;
  FetchAnswer answer_;
  bool pending_ = false;
};

}  // namespace orvane
