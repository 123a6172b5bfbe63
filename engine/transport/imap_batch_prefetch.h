#pragma once
// The FETCHes of a folder's batches of new messages, sent from a thread of
// their own ahead of the thread that stores them, each answer parsed on a
// thread of its own: the network and the server's work for one batch, the
// parse of the one before and the store's writes of the one before that
// overlap instead of adding up.

#include <libetpan/libetpan.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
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
  // Starts fetching batches[first..] in order on session, which is the
  // prefetch's until stop(). A FETCH goes out once the one before has been
  // answered, while fewer than kAhead answers wait to be taken; none after a
  // FETCH that failed. should_stop, when set, cuts a wait on the server
  // short, as on the thread that stores; it must outlive the prefetch.
  BatchPrefetch(mailimap* session, const std::vector<FetchBatch>& batches, size_t first,
                std::string account_id, std::string path, const std::function<bool()>& should_stop);
  BatchPrefetch(const BatchPrefetch&) = delete;
  BatchPrefetch& operator=(const BatchPrefetch&) = delete;
  ~BatchPrefetch() { stop(); }

  // The answer of the next batch in order, waited for; a failed one (rc
  // set) when no FETCH of it was sent.
  FetchAnswer take();

  // Sends nothing more, waits for what is in flight and drops the answers
  // not taken: the session is the caller's again.
  void stop();

 private:
  static constexpr size_t kAhead = 2;

  // A batch's FETCH answered, and the thread that parses it.
  struct Slot {
    std::thread parser;
    FetchAnswer answer;
  };

  void fetch_all();

  mailimap* session_;
  const std::function<bool()>& should_stop_;
  std::vector<std::vector<uint32_t>> batches_;
  std::string account_id_;
  std::string path_;
  std::vector<Slot> slots_;  // one per batch, never resized
  std::thread fetcher_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t answered_ = 0;    // slots with their FETCH answered; guarded by mu_
  size_t taken_ = 0;       // guarded by mu_
  bool done_ = false;      // the fetcher sends no more; guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace orvane
