#pragma once
// The store's own bookkeeping in store_meta: progress markers and cursors of
// the background passes over the tables. No lock of their own: for Store
// methods, which hold the store lock.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace orvane {

// The highest message rowid the row-by-row start-up repairs have checked.
inline constexpr const char* kRepairsCheckedRowid = "repairs_checked_rowid";
// Set once the repairs have checked the subjects and senders of every
// message bulk imports stored, which imports of earlier releases stored
// undecoded and whose rows the mark above may have passed.
inline constexpr const char* kImportedHeadersChecked = "imported_headers_checked";

// Set once the origin of every message an earlier release stored is
// marked (store_origin_upgrade.cpp); until then such a row reads as
// undecided (origin_as_read).
inline constexpr const char* kOriginsMarked = "message_origins_marked";

// True only when the key holds exactly "done".
bool store_meta_is_done(sqlite3* db, const char* key);

// The key's value read as a decimal number the way atoll reads it; 0 when
// the key is absent or holds no number.
int64_t store_meta_cursor(sqlite3* db, const char* key);

// Stores value under key, replacing what was there.
bool store_meta_put(sqlite3* db, const char* key, const std::string& value);

}  // namespace orvane
