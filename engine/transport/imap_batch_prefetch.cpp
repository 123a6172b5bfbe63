/*
 * Runs a folder's FETCHes on one fetcher thread and hands their parsed answers to the caller in
 * batch order. The fetcher fills a slot, starts its parser and only then raises answered_ under
 * mu_; take() waits for that count, joins the parser and raises taken_, which lets the fetcher go
 * on. Slots themselves need no lock, since the counters pass each one from the fetcher to the
 * taker.
 */
#include "transport/imap_batch_prefetch.h"

#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "transport/net_connect.h"

namespace orvane {

namespace {

// The messages of a FETCH's raw answer, parsed; the answer is freed.
ParsedFetch parse_and_free(clist* result, const std::vector<uint32_t>& uids,
                           const std::string& account_id, const std::string& path) {
  ParsedFetch parsed;
  if (!result) return parsed;
  const std::unordered_set<uint32_t> requested(uids.begin(), uids.end());
  parsed = imap_parse_fetched(result, account_id, path, requested, {});
  mailimap_fetch_list_free(result);
  return parsed;
}

}  // namespace

FetchAnswer fetch_answer(mailimap* session, const std::vector<uint32_t>& uids,
                         const std::string& account_id, const std::string& path) {
  FetchAnswer answer;
  clist* result = nullptr;
  answer.rc = imap_fetch_uids(session, uids, &result);
  answer.parsed = parse_and_free(result, uids, account_id, path);
  return answer;
}

BatchPrefetch::BatchPrefetch(mailimap* session, const std::vector<FetchBatch>& batches,
                             size_t first, std::string account_id, std::string path,
                             const std::function<bool()>& should_stop)
    : session_(session),
      should_stop_(should_stop),
      account_id_(std::move(account_id)),
      path_(std::move(path)) {
  // The ids are copied, so batches may go once the constructor returns.
  for (size_t i = first; i < batches.size(); ++i) batches_.push_back(batches[i].uids);
  slots_.resize(batches_.size());
  try {
    fetcher_ = std::thread([this] { fetch_all(); });
  } catch (const std::system_error&) {
    done_ = true;  // every take() then reads as a failed FETCH
  }
}

void BatchPrefetch::fetch_all() {
  std::optional<SocketWaitCancel> cancellable;
  if (should_stop_) cancellable.emplace(should_stop_);
  for (size_t k = 0; k < batches_.size(); ++k) {
    {
      std::unique_lock lock(mu_);
      // With kAhead at 2 and nothing taken, batches 0 and 1 go out and batch 2 waits for the first
      // take().
      changed_.wait(lock, [&] { return stopping_ || k < taken_ + kAhead; });
      if (stopping_) break;
    }
    clist* result = nullptr;
    const int rc = imap_fetch_uids(session_, batches_[k], &result);
    Slot& slot = slots_[k];
    slot.answer.rc = rc;
    auto parse = [this, &slot, k, result] {
      slot.answer.parsed = parse_and_free(result, batches_[k], account_id_, path_);
    };
    try {
      slot.parser = std::thread(parse);
    } catch (const std::system_error&) {
      // Without a thread to spare the fetcher parses here itself, which delays the next FETCH but
      // loses no answer.
      parse();
    }
    {
      std::lock_guard lock(mu_);
      answered_ = k + 1;
    }
    changed_.notify_all();
    // The failed answer is already published, so its take() returns this rc; later ones get the
    // default error.
    if (rc != MAILIMAP_NO_ERROR) break;
  }
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  changed_.notify_all();
}

FetchAnswer BatchPrefetch::take() {
  size_t k;
  {
    std::unique_lock lock(mu_);
    k = taken_;
    changed_.wait(lock, [&] { return answered_ > k || done_; });
    if (answered_ <= k) return FetchAnswer{};
  }
  Slot& slot = slots_[k];
  if (slot.parser.joinable()) slot.parser.join();
  FetchAnswer answer = std::exchange(slot.answer, FetchAnswer{});
  {
    // Counted only after the join, so an answer still being parsed holds its place among the
    // kAhead.
    std::lock_guard lock(mu_);
    ++taken_;
  }
  changed_.notify_all();
  return answer;
}

void BatchPrefetch::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The fetcher goes first: it starts the parsers, so none can appear once it has ended.
  if (fetcher_.joinable()) fetcher_.join();
  for (Slot& slot : slots_) {
    if (slot.parser.joinable()) slot.parser.join();
    slot.answer = FetchAnswer{};  // removes its staged attachment files now
  }
}

}  // namespace orvane
