#pragma once
// The FETCH of the next batch of new messages, sent and its answer parsed
// from a thread of its own while the current batch is stored, so that the
// network, the server's work and the parse overlap the store's writes
// instead of adding to them.

#include <libetpan/libetpan.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "transport/imap_fetch.h"

namespace orvane {

// One FETCH's result code and its messages, parsed.
struct FetchAnswer {
  int rc = MAILIMAP_ERROR_FETCH;
  ParsedFetch parsed;
};

// UID FETCH of uids on session (imap_fetch_uids), its messages parsed for
// path of account_id; the raw answer is freed once parsed.
FetchAnswer fetch_answer(mailimap* session, const std::vector<uint32_t>& uids,
                         const std::string& account_id, const std::string& path);

class BatchPrefetch {
 public:
  BatchPrefetch() = default;
  BatchPrefetch(const BatchPrefetch&) = delete;
  BatchPrefetch& operator=(const BatchPrefetch&) = delete;
  // Waits for a FETCH in flight.
  ~BatchPrefetch();

  // Sends the FETCH of uids on session from a thread of its own, which
  // parses the answer for path of account_id; the session is that thread's
  // until settle() or take(). False when an answer is still pending or no
  // thread could be had: nothing was sent.
  bool start(mailimap* session, std::vector<uint32_t> uids, std::string account_id,
             std::string path);
  // Whether an answer is on its way or waiting to be taken.
  bool pending() const { return pending_; }
  // Waits for the FETCH in flight, if any; its answer stays to be taken.
  void settle();
  // The answer, waited for. Only while pending().
  FetchAnswer take();

 private:
  std::thread thread_;
  FetchAnswer answer_;
  bool pending_ = false;
};

}  // namespace orvane
