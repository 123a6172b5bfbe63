#pragma once
// A benchmark's store file kept across runs, since building it takes
// minutes: it lives in $ORVANE_BENCH_DATA (/work/bench-data by default) and
// carries a mark, written last, that says it was built whole.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/sql.h"
#include "store/store.h"

namespace orvane::bench {

inline std::string kept_store_path(const std::string& file) {
  const char* dir = std::getenv("ORVANE_BENCH_DATA");
  return std::string(dir && *dir ? dir : "/work/bench-data") + "/" + file;
}

// An empty place for a store about to be built at path: its directory
// made, and the file left by an earlier, unfinished build removed along
// with its journal files.
inline void reset_kept_store(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// Whether the file at path was built whole with the given mark.
inline bool kept_store_built(const std::string& path, const std::string& mark) {
  if (!std::filesystem::exists(path)) return false;
  Store s(path);
  Statement st(s.db, "SELECT value FROM store_meta WHERE key='bench_built'");
  return st.next_row() && st.text(0) == mark;
}

inline void mark_kept_store_built(Store& s, const std::string& mark) {
  exec_bound(s.db, "INSERT OR REPLACE INTO store_meta(key,value) VALUES('bench_built',?)", {mark});
}

}  // namespace orvane::bench
