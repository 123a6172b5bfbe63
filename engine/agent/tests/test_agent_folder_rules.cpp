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

TEST(AgentFolderRules, FolderIdentityIsWhatTheServerTakesTheNameFor) {
  const struct {
    const char* name;
    const char* identity;
  } cases[] = {
      {"INBOX/Papierkorb", "inbox/papierkorb"}, {"inbox/Papierkorb", "inbox/papierkorb"},
      {"Inbox.Papierkorb", "inbox/papierkorb"}, {"INBOX//Papierkorb/", "inbox/papierkorb"},
      {"/INBOX/Papierkorb", "inbox/papierkorb"}, {"Caf&AOk-", "café"},
      {"CAFÉ", "cafÉ"},  // only ASCII letters change case
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_identity(c.name), c.identity) << c.name;
}

// The trash below INBOX under a name of the server's own encoding, and a
// folder the server flags \Trash under a name that says nothing.
TEST(AgentFolderRules, TrashIsRefusedUnderEveryNameTheServerTakesForIt) {
  Account account;
  account.trash_folder = "INBOX/Papierk&APY-rb";
  std::vector<Folder> list = folders(
      {{"INBOX", ""}, {"INBOX/Papierk&APY-rb", ""}, {"Corbeille", "\\Trash"}, {"INBOX/Projekte", ""}});
  for (const char* trash : {"INBOX/Papierk&APY-rb", "inbox/Papierk&APY-rb", "Inbox/Papierkörb",
                            "INBOX/Papierk&APY-rb/", "INBOX//Papierkörb", "INBOX.Papierkörb",
                            "Corbeille", "corbeille/", "CORBEILLE", "Corbeille."}) {
    EXPECT_TRUE(is_trash_destination(trash, &account, list)) << trash;
  }
  for (const char* other : {"INBOX/Papierkorb", "INBOX/Papierkörb/Alt", "Corbeille/2023",
                            "INBOX/Projekte", "Inbox", "Corbeilles"}) {
    EXPECT_FALSE(is_trash_destination(other, &account, list)) << other;
  }
}

}  // namespace
}  // namespace orvane
