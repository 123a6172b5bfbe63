#include "store/wal_write_buffer.h"

#include <sqlite3.h>

#include <cstring>

namespace orvane {

namespace {

// The most the default layer writes in one call (it masks larger sizes to
// 17 bits and reports the rest as a full disk): some thirty pages of the
// log, where SQLite would make sixty calls.
constexpr int kPendingBytes = (1 << 17) - 1;

// What SQLite holds for each file it opens through the layer, followed in
// the same allocation by the default layer's own file.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  // A log's writes not yet passed on: used bytes from offset start.
  char* pending;
  int used;
  sqlite3_int64 start;
  // The last frame header written closes a transaction: once its page is
  // written the commit is whole and is passed on at once.
  bool commit_frame;
};

// A log frame starts with a 24-byte header whose second word is the size
// of the database after the commit the frame closes, zero for any other.
constexpr int kFrameHeaderBytes = 24;

bool closes_commit(const void* header) {
  const auto* b = static_cast<const unsigned char*>(header);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

constexpr size_t kRealOffset = (sizeof(File) + 15) / 16 * 16;

// The default layer: unix's, whose files have every method of version 3.
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs layer;

File* as_file(sqlite3_file* p) { return reinterpret_cast<File*>(p); }
const sqlite3_io_methods* real_methods(File* f) { return f->real->pMethods; }

int flush(File* f) {
  if (f->used == 0) return SQLITE_OK;
  const int n = f->used;
  f->used = 0;
  return real_methods(f)->xWrite(f->real, f->pending, n, f->start);
}

int x_close(sqlite3_file* p) {
  File* f = as_file(p);
  const int rc = flush(f);
  sqlite3_free(f->pending);
  f->pending = nullptr;
  const int closed = real_methods(f)->xClose(f->real);
  return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* p, void* out, int amount, sqlite3_int64 offset) {
  File* f = as_file(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xRead(f->real, out, amount, offset);
}

// Appends to the pending run when the write continues it; any other write
// passes the run on first, so the file sees the writes in SQLite's order.
// The page that completes a commit passes the run on before SQLite goes on
// to publish the commit to other connections, so they never read frames
// the file does not hold, and a failed write fails the commit.
int x_write(sqlite3_file* p, const void* data, int amount, sqlite3_int64 offset) {
  File* f = as_file(p);
  if (!f->pending) return real_methods(f)->xWrite(f->real, data, amount, offset);
  if (f->used > 0 && (offset != f->start + f->used || f->used + amount > kPendingBytes)) {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  if (amount > kPendingBytes) return real_methods(f)->xWrite(f->real, data, amount, offset);
  if (f->used == 0) f->start = offset;
  std::memcpy(f->pending + f->used, data, static_cast<size_t>(amount));
  f->used += amount;
  if (amount == kFrameHeaderBytes) {
    f->commit_frame = closes_commit(data);
    return SQLITE_OK;
  }
  if (!f->commit_frame) return SQLITE_OK;
  f->commit_frame = false;
  return flush(f);
}

int x_truncate(sqlite3_file* p, sqlite3_int64 size) {
  File* f = as_file(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* p, int flags) {
  File* f = as_file(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* p, sqlite3_int64* size) {
  File* f = as_file(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* p, int level) {
  File* f = as_file(p);
  return real_methods(f)->xLock(f->real, level);
}

int x_unlock(sqlite3_file* p, int level) {
  File* f = as_file(p);
  return real_methods(f)->xUnlock(f->real, level);
}

int x_check_reserved_lock(sqlite3_file* p, int* out) {
  File* f = as_file(p);
  return real_methods(f)->xCheckReservedLock(f->real, out);
}

int x_file_control(sqlite3_file* p, int op, void* arg) {
  File* f = as_file(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* p) {
  File* f = as_file(p);
  return real_methods(f)->xSectorSize(f->real);
}

int x_device_characteristics(sqlite3_file* p) {
  File* f = as_file(p);
  return real_methods(f)->xDeviceCharacteristics(f->real);
}

int x_shm_map(sqlite3_file* p, int page, int size, int extend, void volatile** out) {
  File* f = as_file(p);
  return real_methods(f)->xShmMap(f->real, page, size, extend, out);
}

int x_shm_lock(sqlite3_file* p, int offset, int n, int flags) {
  File* f = as_file(p);
  return real_methods(f)->xShmLock(f->real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* p) {
  File* f = as_file(p);
  real_methods(f)->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* p, int remove) {
  File* f = as_file(p);
  return real_methods(f)->xShmUnmap(f->real, remove);
}

int x_fetch(sqlite3_file* p, sqlite3_int64 offset, int amount, void** out) {
  File* f = as_file(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFetch(f->real, offset, amount, out);
}

int x_unfetch(sqlite3_file* p, sqlite3_int64 offset, void* page) {
  File* f = as_file(p);
  return real_methods(f)->xUnfetch(f->real, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,         x_close,          x_read,      x_write,        x_truncate,
    x_sync,    x_file_size,      x_lock,      x_unlock,       x_check_reserved_lock,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap,  x_fetch,     x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* out_flags) {
  File* f = as_file(p);
  std::memset(f, 0, sizeof(File));
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + kRealOffset);
  const int rc = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
  // SQLite closes what it opened, failed or not, when the methods are set.
  if (!f->real->pMethods) return rc;
  f->base.pMethods = &kMethods;
  if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL)) {
    f->pending = static_cast<char*>(sqlite3_malloc(kPendingBytes));  // none: writes pass straight on
  }
  return rc;
}

}  // namespace

const char* wal_write_buffer_vfs() {
  static const char* name = [] () -> const char* {
    real_vfs = sqlite3_vfs_find(nullptr);
    if (!real_vfs) return nullptr;
    layer = *real_vfs;
    layer.zName = "orvane-wal-buffer";
    layer.szOsFile = static_cast<int>(kRealOffset) + real_vfs->szOsFile;
    layer.xOpen = x_open;
    layer.pNext = nullptr;
    return sqlite3_vfs_register(&layer, 0) == SQLITE_OK ? layer.zName : nullptr;
  }();
  return name;
}

}  // namespace orvane
