#pragma once
// Damaging one b-tree page of a database file on disk, for tests of the
// integrity check: the first index's root page is overwritten with junk.

#include <sqlite3.h>

#include <fstream>
#include <string>

namespace orvane::testing {

// The database must have no writes waiting in its WAL (checkpoint first).
inline bool corrupt_first_index_page(const std::string& path) {
  sqlite3* db = nullptr;
  int64_t page_size = 0, root = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT (SELECT page_size FROM pragma_page_size), rootpage FROM sqlite_master "
                       "WHERE type='index' AND rootpage>1 LIMIT 1", -1, &st, nullptr);
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      page_size = sqlite3_column_int64(st, 0);
      root = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  if (page_size == 0 || root == 0) return false;
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((root - 1) * page_size);
  file << std::string(static_cast<size_t>(page_size), '\x7f');
  return static_cast<bool>(file);
}

}  // namespace orvane::testing
