/*
 * Runs IntegrityCheck on real database files and pins its three answers: true for a sound file,
 * false for one that is damaged, not a database or absent, and no value once the check was
 * cancelled. A second case runs it beside a store's uncommitted write.
 */
#include "store/integrity_check.h"

#include <gtest/gtest.h>

#include <fstream>

#include "store/store.h"
#include "store/tests/corrupt_page.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

TEST(IntegrityCheck, VerdictOfSoundDamagedAndMissingDatabases) {
  TempDir dir;
  const std::string sound = dir.file("sound.db"), damaged = dir.file("damaged.db");
  for (const std::string& path : {sound, damaged}) {
    Store store(path);
    ASSERT_EQ(store.store_error, "");
    std::string err;  // enough rows for a check long enough to be stopped
    ASSERT_TRUE(store.exec("CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                           "WHERE i<20000) INSERT INTO filler SELECT i FROM n;",
                           err))
        << err;
  }
  // Both stores are closed by now, each having lived for one pass of the loop, so the damage goes
  // into a file at rest.
  ASSERT_TRUE(testing::corrupt_first_index_page(damaged));
  std::ofstream(dir.file("junk.db")) << std::string(8192, 'g');

  IntegrityCheck check;
  EXPECT_EQ(check.run(sound), std::optional<bool>(true));
  EXPECT_EQ(check.run(damaged), std::optional<bool>(false));
  EXPECT_EQ(check.run(dir.file("junk.db")), std::optional<bool>(false));
  EXPECT_EQ(check.run(dir.file("missing.db")), std::optional<bool>(false));
  EXPECT_FALSE(std::ifstream(dir.file("missing.db")).good()) << "a check never creates a database";
  // Cancelling outlasts the call: the next run gives no verdict even on the file found sound
  // above, so this step comes last.
  check.cancel();
  EXPECT_EQ(check.run(sound), std::nullopt);
}

TEST(IntegrityCheck, RunsBesideAnOpenWriteTransaction) {
  TempDir dir;
  Store store(dir.file("engine.db"));
  ASSERT_TRUE(store.begin_transaction());
  std::string err;
  ASSERT_TRUE(store.exec("CREATE TABLE scratch(x); INSERT INTO scratch VALUES (1);", err)) << err;
  EXPECT_EQ(IntegrityCheck().run(dir.file("engine.db")), std::optional<bool>(true));
  EXPECT_TRUE(store.commit_transaction());
}

}  // namespace
}  // namespace orvane
