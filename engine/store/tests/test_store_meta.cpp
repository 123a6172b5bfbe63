/*
 * Stores one value after another under a single key and checks how it reads back, both as a done
 * marker and as a numeric cursor.
 */
#include "store/store_meta.h"

#include <gtest/gtest.h>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

TEST(StoreMeta, MarkersAndCursorsReadAsStored) {
  TempDir dir;
  Store store(dir.file("meta.db"));
  ASSERT_EQ(store.store_error, "");
  EXPECT_FALSE(store_meta_is_done(store.db, "k"));
  EXPECT_EQ(store_meta_cursor(store.db, "k"), 0);

  struct Case {
    const char* value;  // null stores SQL NULL
    bool done;
    int64_t cursor;
  };
  // Only the exact text done counts as the marker. A cursor takes the leading number, so "  -7x"
  // gives -7, and text without one gives 0.
  const Case cases[] = {
      {"done", true, 0},  {"DONE", false, 0}, {"done ", false, 0}, {"42", false, 42},
      {"  -7x", false, -7}, {"abc", false, 0}, {"", false, 0},      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ASSERT_TRUE(store_meta_put(store.db, "k", c.value));
    } else {
      // UPDATE needs an existing row, so the NULL case comes after the others.
      Statement st(store.db, "UPDATE store_meta SET value=NULL WHERE key='k'");
      ASSERT_TRUE(st.run());
    }
    const char* shown = c.value ? c.value : "NULL";
    EXPECT_EQ(store_meta_is_done(store.db, "k"), c.done) << shown;
    EXPECT_EQ(store_meta_cursor(store.db, "k"), c.cursor) << shown;
  }
  EXPECT_FALSE(store_meta_is_done(store.db, "other"));
}

}  // namespace
}  // namespace orvane
