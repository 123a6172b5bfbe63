/*
 * Splits rowids between a bitmap and a sorted list by one range test. add and has must use the
 * same test, or a stored rowid would be looked for in the wrong place. The SQL functions take the
 * set from their second argument and call these methods.
 */
#include "store/rowid_set.h"

#include <algorithm>

namespace orvane {

void RowidSet::add(int64_t rowid) {
  if (rowid >= 0 && rowid < kBitmapRowids) {
    // Rowid 130 goes to word 2 (130 / 64), bit 2 (130 % 64).
    const auto word = static_cast<size_t>(rowid >> 6);
    // Doubling keeps rising rowids from copying the bitmap at every new word.
    if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2));
    const uint64_t bit = uint64_t{1} << (rowid & 63);
    if (bits_[word] & bit) return;
    bits_[word] |= bit;
  } else {
    // Negative rowids are kept here too, as they have no place in the bitmap.
    auto at = std::lower_bound(large_.begin(), large_.end(), rowid);
    if (at != large_.end() && *at == rowid) return;
    large_.insert(at, rowid);
  }
  ++size_;
}

bool RowidSet::has(int64_t rowid) const {
  if (rowid >= 0 && rowid < kBitmapRowids) {
    const auto word = static_cast<size_t>(rowid >> 6);
    return word < bits_.size() && (bits_[word] >> (rowid & 63) & 1) != 0;
  }
  return std::binary_search(large_.begin(), large_.end(), rowid);
}

void RowidSet::clear() {
  bits_.clear();
  large_.clear();
  size_ = 0;
}

namespace {

RowidSet* set_of(sqlite3_context* ctx, sqlite3_value* value) {
  auto* set = static_cast<RowidSet*>(sqlite3_value_pointer(value, kRowidSetPointer));
  // The error is set here, so the callers only have to return.
  if (!set) sqlite3_result_error(ctx, "rowid set expected", -1);
  return set;
}

void rowid_set_add(sqlite3_context* ctx, int, sqlite3_value** argv) {
  RowidSet* set = set_of(ctx, argv[1]);
  if (!set) return;
  set->add(sqlite3_value_int64(argv[0]));
  // True for a rowid already in the set as well: COUNT(*) then counts rows, while size() counts
  // distinct rowids.
  sqlite3_result_int(ctx, 1);
}

void rowid_set_has(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const RowidSet* set = set_of(ctx, argv[1]);
  if (set) sqlite3_result_int(ctx, set->has(sqlite3_value_int64(argv[0])) ? 1 : 0);
}

}  // namespace

bool register_rowid_set_functions(sqlite3* db) {
  const int flags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  return sqlite3_create_function_v2(db, "rowid_set_add", 2, flags, nullptr, rowid_set_add,
                                    nullptr, nullptr, nullptr) == SQLITE_OK &&
         sqlite3_create_function_v2(db, "rowid_set_has", 2, flags, nullptr, rowid_set_has,
                                    nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace orvane
