/*
 * Reads and writes single key/value rows of store_meta. Both public readers go through one lookup
 * that reports an absent key and a NULL value alike as false, so a marker never set reads as not
 * done and a cursor never set as 0.
 */
#include "store/store_meta.h"

#include <cstdlib>

#include "store/sql.h"

namespace orvane {

namespace {

// Leaves out untouched when it returns false.
bool store_meta_get(sqlite3* db, const char* key, std::string& out) {
  Statement st(db, "SELECT value FROM store_meta WHERE key=?");
  st.bind_all(key);
  if (!st.next_row() || st.is_null(0)) return false;
  out = st.text(0);
  return true;
}

}  // namespace

bool store_meta_is_done(sqlite3* db, const char* key) {
  std::string value;
  return store_meta_get(db, key, value) && value == "done";
}

int64_t store_meta_cursor(sqlite3* db, const char* key) {
  std::string value;
  if (!store_meta_get(db, key, value)) return 0;
  return std::atoll(value.c_str());
}

bool store_meta_put(sqlite3* db, const char* key, const std::string& value) {
  Statement st(db,
               "INSERT INTO store_meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
               "value=excluded.value");
  st.bind_all(key, value);
  return st.run();
}

}  // namespace orvane
