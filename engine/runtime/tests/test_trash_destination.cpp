/*
 * Checks which folder names count as the trash when given as a destination, and the
 * folder_identity form that makes different spellings of one folder comparable. A name can match
 * through the account's trash_folder, through a usual trash name as its last path part, or through
 * a listed folder with the \Trash special use. The tests are tables of names, with near misses
 * beside the matches.
 */
#include "runtime/trash_destination.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/records/tests/folder_list.h"

namespace orvane {
namespace {

// Bin is not in the folder list and matches by the account setting alone; Old Stuff matches by its
// special use alone. The usual names count in any case but only as the whole last part:
// Projects/Deleted is trash, Trashy and Deleted Items/Keep are not.
TEST(TrashDestination, ByAccountSettingNameOrRole) {
  Account account;
  account.trash_folder = "Bin";
  std::vector<Folder> list = folder_list({{"INBOX", ""}, {"Old Stuff", "\\Trash"}, {"Archive", ""}});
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

// Both "." and "/" separate parts, and empty parts drop out: INBOX//Papierkorb/ becomes
// inbox/papierkorb. Encoded letters are decoded, so Caf&AOk- and its plain spelling give one
// identity.
TEST(TrashDestination, FolderIdentityIsWhatTheServerTakesTheNameFor) {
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
TEST(TrashDestination, TrashIsRefusedUnderEveryNameTheServerTakesForIt) {
  Account account;
  // &APY- is the mailbox name encoding of ö, so this setting must also match names written with a
  // plain ö.
  account.trash_folder = "INBOX/Papierk&APY-rb";
  std::vector<Folder> list = folder_list(
      {{"INBOX", ""}, {"INBOX/Papierk&APY-rb", ""}, {"Corbeille", "\\Trash"}, {"INBOX/Projekte", ""}});
  for (const char* trash : {"INBOX/Papierk&APY-rb", "inbox/Papierk&APY-rb", "Inbox/Papierkörb",
                            "INBOX/Papierk&APY-rb/", "INBOX//Papierkörb", "INBOX.Papierkörb",
                            "Corbeille", "corbeille/", "CORBEILLE", "Corbeille."}) {
    EXPECT_TRUE(is_trash_destination(trash, &account, list)) << trash;
  }
  // An o in place of ö names another folder, and neither a subfolder of the trash nor a longer
  // name that begins like it, such as Corbeilles, is the trash.
  for (const char* other : {"INBOX/Papierkorb", "INBOX/Papierkörb/Alt", "Corbeille/2023",
                            "INBOX/Projekte", "Inbox", "Corbeilles"}) {
    EXPECT_FALSE(is_trash_destination(other, &account, list)) << other;
  }
}

}  // namespace
}  // namespace orvane
