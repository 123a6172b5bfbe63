#include "store/page_cache_memory.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace orvane {

namespace {

// A cache block of a 4 KiB page is the page with SQLite's header for it
// and the room the cache keeps beside it: 4,360 bytes with this system's
// SQLite. Every request above a page and up to this size gets a block.
constexpr int kBlockBytes = 4096 + 512;
constexpr size_t kPopulateBytes = size_t{2} << 20;
// Address space set aside once; only the part handed out holds memory.
// Past it, blocks come from the C library as well.
constexpr size_t kReservedBytes = size_t{1} << 30;

struct Blocks {
  std::mutex mu;
  sqlite3_mem_methods system{};  // SQLite's own allocator, for the rest
  char* begin = nullptr;         // the reserved range
  char* end = nullptr;
  char* next = nullptr;       // guarded by mu: the first block never handed out
  char* populated = nullptr;  // guarded by mu: the pages below it are in memory
  void* free = nullptr;       // guarded by mu: freed blocks, each holding the next's address
};

Blocks& blocks() {
  static Blocks b;
  return b;
}

bool is_block_request(int n) { return n > 4096 && n <= kBlockBytes; }

bool is_block(const Blocks& b, const void* p) {
  const char* c = static_cast<const char*>(p);
  return c >= b.begin && c < b.end;
}

// A free block, or null once the reserved range is used up.
void* take_block(Blocks& b) {
  std::lock_guard lock(b.mu);
  if (b.free) {
    void* p = b.free;
    b.free = *static_cast<void**>(p);
    return p;
  }
  if (b.end - b.next < kBlockBytes) return nullptr;
  if (b.populated - b.next < kBlockBytes) {
    const size_t length = std::min<size_t>(kPopulateBytes, b.end - b.populated);
    // Where the kernel cannot (before Linux 5.14), the pages are faulted
    // in as they are touched, as they would be from the C library.
    madvise(b.populated, length, MADV_POPULATE_WRITE);
    b.populated += length;
  }
  void* p = b.next;
  b.next += kBlockBytes;
  return p;
}

void* block_malloc(int n) {
  Blocks& b = blocks();
  if (is_block_request(n)) {
    if (void* p = take_block(b)) return p;
  }
  return b.system.xMalloc(n);
}

void block_free(void* p) {
  Blocks& b = blocks();
  if (!is_block(b, p)) {
    b.system.xFree(p);
    return;
  }
  std::lock_guard lock(b.mu);
  *static_cast<void**>(p) = b.free;
  b.free = p;
}

void* block_realloc(void* p, int n) {
  Blocks& b = blocks();
  if (!is_block(b, p)) return b.system.xRealloc(p, n);
  if (n <= kBlockBytes) return p;
  void* moved = b.system.xMalloc(n);
  if (!moved) return nullptr;  // the block stays the caller's
  std::memcpy(moved, p, kBlockBytes);
  block_free(p);
  return moved;
}

int block_size(void* p) {
  Blocks& b = blocks();
  return is_block(b, p) ? kBlockBytes : b.system.xSize(p);
}

int block_roundup(int n) {
  return is_block_request(n) ? kBlockBytes : blocks().system.xRoundup(n);
}

int block_init(void*) { return blocks().system.xInit(blocks().system.pAppData); }

void block_shutdown(void*) { blocks().system.xShutdown(blocks().system.pAppData); }

}  // namespace

bool take_page_cache_memory_in_chunks() {
  Blocks& b = blocks();
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &b.system) != SQLITE_OK || !b.system.xMalloc)
    return false;
  void* reserved = mmap(nullptr, kReservedBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return false;
  b.begin = b.next = b.populated = static_cast<char*>(reserved);
  b.end = b.begin + kReservedBytes;
  sqlite3_mem_methods mine{};
  mine.xMalloc = block_malloc;
  mine.xFree = block_free;
  mine.xRealloc = block_realloc;
  mine.xSize = block_size;
  mine.xRoundup = block_roundup;
  mine.xInit = block_init;
  mine.xShutdown = block_shutdown;
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &mine) == SQLITE_OK) {
    // Every cached page is then a block of its own. Otherwise a cache takes
    // its first twenty pages in one piece of 85 KB from the C library, and
    // a statement that sorts in a temporary table makes such a cache each
    // time it runs: at the top of a heap, that piece made the C library
    // give memory back and fault it in again at every call.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }
  munmap(reserved, kReservedBytes);
  b.begin = b.end = b.next = b.populated = nullptr;
  return false;
}

}  // namespace orvane
