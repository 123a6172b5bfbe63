#include "agent/agent_folder_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/records/tests/folder_list.h"

namespace orvane {
namespace {

TEST(AgentFolderRules, ArchiveFolderBySpecialUseThenByName) {
  const struct {
    std::vector<Folder> folders;
    const char* archive;
  } cases[] = {
      {folder_list({{"A", ""}, {"Saved", "\\Archive"}, {"Archive", ""}}), "Saved"},
      {folder_list({{"Archive", ""}, {"Work/Archives", ""}}), "Archive"},
      {folder_list({{"INBOX", ""}, {"Work/Archives", ""}}), "Work/Archives"},
      {folder_list({{"INBOX.Archive", ""}}), ""},  // only "/" separates components
      {folder_list({{"archive", ""}, {"Archived", ""}, {"Old/archives", ""}}), ""},
      {folder_list({}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive_folder(c.folders), c.archive) << c.archive;
  }
}

}  // namespace
}  // namespace orvane
