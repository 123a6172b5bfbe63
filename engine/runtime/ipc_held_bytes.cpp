#include "runtime/ipc_held_bytes.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>

#include "runtime/ipc_connection.h"

namespace orvane {

namespace {

std::atomic<size_t> g_drawn{0};
// This thread has given back a share drawn from the bound since its memory
// was last given back to the system.
thread_local bool t_let_go = false;

// Below this a line's buffer grows by a half at a time, beyond it by an
// eighth.
constexpr size_t kFastGrowthBytes = 8u << 20;

size_t beyond_own(size_t bytes) { return bytes > kConnectionOwnBytes ? bytes - kConnectionOwnBytes : 0; }

}  // namespace

size_t held_bytes_drawn() { return g_drawn.load(); }

void give_back_held_memory() {
  if (!t_let_go) return;
  t_let_go = false;
  malloc_trim(0);
}

bool HeldShare::resize(size_t bytes) {
  const size_t wanted = beyond_own(bytes);
  if (wanted <= drawn_) {
    resize_anyway(bytes);
    return true;
  }
  const size_t more = wanted - drawn_;
  size_t now = g_drawn.load();
  do {
    if (now + more > kHeldBytesLimit) return false;
  } while (!g_drawn.compare_exchange_weak(now, now + more));
  drawn_ = wanted;
  return true;
}

void HeldShare::resize_anyway(size_t bytes) {
  const size_t wanted = beyond_own(bytes);
  if (wanted >= drawn_) {
    g_drawn += wanted - drawn_;
  } else {
    g_drawn -= drawn_ - wanted;
    t_let_go = true;
  }
  drawn_ = wanted;
}

bool RequestBuffer::append(const char* bytes, size_t n) {
  const size_t needed = bytes_.size() + n;
  if (needed > bytes_.capacity()) {
    // A half more at a time while short, an eighth once long: a long line
    // is copied a few more times as it grows, and holds at most an eighth
    // more than it is long, so that what it holds is what the bound was
    // made for (two of the longest batches at once).
    const size_t cap = bytes_.capacity();
    const size_t step = cap < kFastGrowthBytes ? cap / 2 : cap / 8;
    const size_t room = std::max(needed, cap + step);
    // While the line is copied the old room is held too.
    if (!share_.resize(cap + room)) return false;
    // A new string takes the room asked for; growing this one in place
    // would double it.
    std::string grown;
    grown.reserve(room);
    grown.append(bytes_);
    bytes_.swap(grown);
    grown = std::string();
    share_.resize_anyway(bytes_.capacity());
  }
  bytes_.append(bytes, n);
  return true;
}

void RequestBuffer::consume(size_t n) {
  bytes_.erase(0, n);
  // The room of a long line is given back once it is consumed; a buffer
  // that holds no more than a connection's own keeps its room.
  if (bytes_.capacity() > kConnectionOwnBytes && bytes_.size() <= kConnectionOwnBytes / 2) {
    std::string kept;
    kept.reserve(kConnectionOwnBytes / 2);
    kept.append(bytes_);
    bytes_.swap(kept);
    share_.resize_anyway(bytes_.capacity());
  }
}

}  // namespace orvane
