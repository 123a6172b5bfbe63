#include "agent/agent_folder_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

std::vector<Folder> folders(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<Folder> out;
  for (const auto& [path, special_use] : list) {
    Folder f;
    f.path = path;
    f.special_use = special_use;
    out.push_back(f);
  }
  return out;
}

TEST(AgentFolderRules, ArchiveFolderBySpecialUseThenByName) {
  const struct {
    std::vector<Folder> folders;
    const char* archive;
  } cases[] = {
      {folders({{"A", ""}, {"Saved", "\\Archive"}, {"Archive", ""}}), "Saved"},
      {folders({{"Archive", ""}, {"Work/Archives", ""}}), "Archive"},
      {folders({{"INBOX", ""}, {"Work/Archives", ""}}), "Work/Archives"},
      {folders({{"INBOX.Archive", ""}}), ""},  // only "/" separates components
      {folders({{"archive", ""}, {"Archived", ""}, {"Old/archives", ""}}), ""},
      {folders({}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive_folder(c.folders), c.archive) << c.archive;
  }
}

TEST(AgentFolderRules, TrashDestinations) {
  Account account;
  account.trash_folder = "Bin";
  std::vector<Folder> list = folders({{"INBOX", ""}, {"Old Stuff", "\\Trash"}, {"Archive", ""}});
  const struct {
    const char* dest;
    bool trash;
  } cases[] = {
      {"Bin", true},           {"bin/Sub", false},        {"INBOX/Trash", true},
      {"Trash", true},         {"trash", true},           {"TRASH", true},
      {"Deleted Items", true}, {"Deleted", true},         {"Deleted Messages", true},
      {"INBOX.Trash", true},   {"inbox.trash", true},     {"Old Stuff", true},
      {"Old Stuff/x", false},  {"Archive", false},        {"Trashy", false},
      {"INBOX", false},        {"Projects/Deleted", true}, {"Deleted Items/Keep", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trash_destination(c.dest, &account, list), c.trash) << c.dest;
  }
  // Without the account only the names and the folders' special use are left.
  EXPECT_FALSE(is_trash_destination("Bin", nullptr, list));
  EXPECT_TRUE(is_trash_destination("Old Stuff", nullptr, list));
}

}  // namespace
}  // namespace orvane
