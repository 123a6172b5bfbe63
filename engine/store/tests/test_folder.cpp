/*
 * Checks that a folder's JSON carries its identity, uidvalidity and counts, while highest_uid,
 * wm_uidnext and wm_valid are left out even when they are set.
 */
#include <gtest/gtest.h>

#include "store/folder.h"

namespace orvane {
namespace {

TEST(FolderJson, ShowsCountsButNotSyncBookkeeping) {
  Folder f;
  f.id = "fld-1";
  f.account_id = "acc-1";
  f.path = "Sent";
  f.special_use = "\\Sent";
  f.uidvalidity = 42;
  f.highest_uid = 900;
  f.unread = 3;
  f.total = 10;
  f.wm_uidnext = 901;
  f.wm_valid = true;

  EXPECT_EQ(
      json_dump_safe(folder_json(f)),
      "{\"account_id\":\"acc-1\",\"id\":\"fld-1\",\"path\":\"Sent\",\"special_use\":\"\\\\Sent\","
      "\"total\":10,\"uidvalidity\":42,\"unread\":3}");
}

}  // namespace
}  // namespace orvane
