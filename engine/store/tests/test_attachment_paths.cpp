/*
 * Pins how attachment files get their place on disk. Account id, message id and file name are each
 * cleaned into a single path segment, then joined under a root with the attachment's index. Long
 * names are cut, and the root comes from the environment. A separate check tells whether a given
 * path, once resolved, lies inside an account's directory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "store/attachment_paths.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

TEST(SanitizePathSegment, NoSegmentCanLeaveItsDirectory) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Bytes outside ASCII letters, digits, dot, dash and underscore each become one underscore. Dots
  // may stay in "msg_.._x" because the slashes around them are gone. Only a segment that is empty
  // or exactly "." or ".." is replaced by a name.
  const Case cases[] = {
      {"report-2024.v2.PDF", "report-2024.v2.PDF"},
      {"my file_1.txt", "my_file_1.txt"},
      {"msg/../x", "msg_.._x"},
      {"..", "attachment"},
      {".", "attachment"},
      {"", "attachment"},
      {"...", "..."},  // an ordinary name, not a parent reference
      {"/", "_"},
      {std::string("a\0b", 3), "a_b"},
      {"\\..\\win", "_.._win"},
      {"\xE6\x8A\xA5\xE5\x91\x8A.pdf", "______.pdf"},  // each byte of a CJK character
      {"\x01\x7F\xFF", "___"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_path_segment(c.in), c.out) << c.in;
}

// Each part is cleaned before joining, so the result has exactly three levels below the root
// whatever the parts contain.
TEST(AttachmentTargetPath, JoinsSanitisedSegmentsWithTheIndex) {
  EXPECT_EQ(attachment_target_path("/r", "acc-1", "msg-2", 0, "a b.txt"),
            "/r/acc-1/msg-2/0-a_b.txt");
  EXPECT_EQ(attachment_target_path("/r", "../..", "..", 12, ""),
            "/r/.._../attachment/12-attachment");
  EXPECT_EQ(attachment_target_path("/r", "acc", "m", 3, "../../etc/passwd"),
            "/r/acc/m/3-.._.._etc_passwd");
}

TEST(AttachmentTargetPath, OverLongNamesAreCutKeepingTheExtension) {
  auto name_of = [](const std::string& filename) {
    std::string path = attachment_target_path("/r", "a", "m", 7, filename);
    return path.substr(std::string("/r/a/m/7-").size());
  };
  std::string cjk;  // 85 characters, 255 bytes: the file system's limit
  for (int i = 0; i < 85; ++i) cjk += "\xE4\xB8\xAD";
  struct Case {
    std::string in;
    std::string out;
  };
  // The cap is 200 bytes, not counting the "7-" prefix that name_of strips. A name of 300 letters
  // plus ".pdf" keeps 196 letters and the 4 bytes of extension. Cleaning turns the 255 CJK bytes
  // into 255 underscores, of which 195 remain before ".docx".
  const Case cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},  // at the cap: kept whole
      {std::string(201, 'a'), std::string(200, 'a')},
      {std::string(300, 'a') + ".pdf", std::string(196, 'a') + ".pdf"},
      {cjk + ".docx", std::string(195, '_') + ".docx"},
      {cjk, std::string(200, '_')},
      // A tail too long to be an extension is cut like the rest.
      {"a." + std::string(300, 'b'), "a." + std::string(198, 'b')},
      {"." + std::string(300, 'b'), "." + std::string(199, 'b')},
  };
  for (const Case& c : cases) EXPECT_EQ(name_of(c.in), c.out) << c.in.size();
}

TEST(AttachmentsRoot, EnvironmentThenHomeThenCurrentDirectory) {
  const char* saved_home = getenv("HOME");
  // Copied, because the pointer from getenv may not survive the setenv calls below.
  std::string home = saved_home ? saved_home : "";

  setenv("ORVANE_ATTACHMENTS_DIR", "/data/att", 1);
  EXPECT_EQ(attachments_root(), "/data/att");
  // An empty variable counts as unset, so the root falls back to HOME.
  setenv("ORVANE_ATTACHMENTS_DIR", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(attachments_root(), "/home/u/.orvane/attachments");
  unsetenv("ORVANE_ATTACHMENTS_DIR");
  unsetenv("HOME");
  EXPECT_EQ(attachments_root(), "./.orvane/attachments");

  if (saved_home) setenv("HOME", home.c_str(), 1);
}

TEST(AttachmentPathWithin, OnlyFilesUnderTheAccountDirectoryOnceResolved) {
  TempDir root;
  std::filesystem::create_directories(root.file("acc-1/msg-1"));
  std::filesystem::create_directories(root.file("acc-10"));
  // A path through this link has the right prefix as text but resolves to a place outside the
  // account.
  std::filesystem::create_directory_symlink("/tmp", root.file("acc-1/link"));
  struct Case {
    std::string path;
    bool within;
  };
  // None of the files exist, nor does msg-2, so the check has to resolve paths with missing parts.
  // acc-10 shares its first characters with acc-1 and must still be refused, and the account
  // directory itself does not count as inside.
  const Case cases[] = {
      {root.file("acc-1/msg-1/0-a.pdf"), true},
      {root.file("acc-1/msg-1/../msg-2/0-a.pdf"), true},
      {root.file("acc-1/./msg-1/0-a.pdf"), true},
      {root.file("acc-1"), false},
      {root.file("acc-1/../acc-2/msg-1/0-a.pdf"), false},
      {root.file("acc-10/msg-1/0-a.pdf"), false},
      {root.file("acc-1/link/x"), false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(attachment_path_within(root.path(), "acc-1", c.path), c.within) << c.path;
}

}  // namespace
}  // namespace orvane
