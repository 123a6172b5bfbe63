#pragma once
// A set of rowids that statements fill and test themselves, so that a scan
// over hundreds of thousands of index entries counts or filters on it
// without coming back to C for every entry (each such return is a step, a
// column read and two turns of the connection's mutex). A connection gets
// two SQL functions from register_rowid_set_functions:
//
//   rowid_set_add(rowid, set)  adds rowid to the set; true
//   rowid_set_has(rowid, set)  whether rowid is in the set
//
// where set is a RowidSet bound with Statement::bind_pointer and
// kRowidSetPointer, e.g.
//
//   SELECT COUNT(*) FROM msg_fts WHERE msg_fts MATCH ? AND rowid_set_add(rowid, ?)

#include <sqlite3.h>

#include <cstdint>
#include <vector>

namespace orvane {

inline constexpr const char* kRowidSetPointer = "orvane_rowid_set";

class RowidSet {
 public:
  void add(int64_t rowid);
  bool has(int64_t rowid) const;
  int64_t size() const { return size_; }
  void clear();

 private:
  // One bit per rowid below kBitmapRowids (the rowids SQLite hands out one
  // after the other from 1); the rare larger ones in a sorted list.
  static constexpr int64_t kBitmapRowids = int64_t{1} << 27;
  std::vector<uint64_t> bits_;
  std::vector<int64_t> large_;
  int64_t size_ = 0;
};

// Adds rowid_set_add and rowid_set_has to the connection; false when it
// refused them.
bool register_rowid_set_functions(sqlite3* db);

}  // namespace orvane
