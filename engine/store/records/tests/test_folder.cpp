/*
 * Checks which folder fields clients see, and how a folder is chosen by its special use first and
 * by its name second.
 */
#include <gtest/gtest.h>

#include "store/records/folder.h"
#include "store/records/tests/folder_list.h"

namespace orvane {
namespace {

TEST(FolderJson, ShowsCountsButNotSyncBookkeeping) {
  Folder f;
  f.id = "fld-1";
  f.account_id = "acc-1";
  f.path = "Sent";
  f.special_use = "\\Sent";
  // Of the sync fields set here only uidvalidity is shown; highest_uid and the wm_ fields must
  // stay out of the text.
  f.uidvalidity = 42;
  f.highest_uid = 900;
  f.unread = 3;
  f.total = 10;
  f.wm_uidnext = 901;
  f.wm_valid = true;

  EXPECT_EQ(
      json_dump_safe(folder_json(f)),
      "{\"account_id\":\"acc-1\",\"id\":\"fld-1\",\"on_server\":true,\"path\":\"Sent\","
      "\"special_use\":\"\\\\Sent\",\"total\":10,\"uidvalidity\":42,\"unread\":3}");
}

TEST(FolderByRoleOrName, ARoleOutranksANameAndOnlySlashesSeparate) {
  // A name matches the last part of a path after a slash, so "Archive/Inbox" is found but
  // "INBOX.Inbox" is not. Of two folders with the role, the first wins.
  const struct {
    std::vector<Folder> folders;
    const char* role;
    // An empty path means that no folder fits.
    const char* found;
  } cases[] = {
      {folder_list({{"Archive/Inbox", ""}, {"INBOX", "\\Inbox"}}), "Inbox", "INBOX"},
      {folder_list({{"Archive/Inbox", ""}, {"Mail", ""}}), "Inbox", "Archive/Inbox"},
      {folder_list({{"INBOX.Inbox", ""}}), "Inbox", ""},
      {folder_list({{"Inbox", "\\Inbox"}, {"Other", "\\Inbox"}}), "Inbox", "Inbox"},
      {folder_list({{"Mail", "\\Inbox"}}), "", ""},  // no role asked: names only
      {folder_list({}), "Inbox", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folder_by_role_or_name(c.folders, c.role, {"INBOX", "Inbox"}), c.found) << c.found;
  }
}

}  // namespace
}  // namespace orvane
