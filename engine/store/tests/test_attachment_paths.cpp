#include <gtest/gtest.h>
#include <stdlib.h>

#include "store/attachment_paths.h"

namespace orvane {
namespace {

TEST(SanitizePathSegment, NoSegmentCanLeaveItsDirectory) {
  struct Case {
    std::string in;
    std::string out;
  };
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

TEST(AttachmentTargetPath, JoinsSanitisedSegmentsWithTheIndex) {
  EXPECT_EQ(attachment_target_path("/r", "acc-1", "msg-2", 0, "a b.txt"),
            "/r/acc-1/msg-2/0-a_b.txt");
  EXPECT_EQ(attachment_target_path("/r", "../..", "..", 12, ""),
            "/r/.._../attachment/12-attachment");
  EXPECT_EQ(attachment_target_path("/r", "acc", "m", 3, "../../etc/passwd"),
            "/r/acc/m/3-.._.._etc_passwd");
}

TEST(AttachmentsRoot, EnvironmentThenHomeThenCurrentDirectory) {
  const char* saved_home = getenv("HOME");
  std::string home = saved_home ? saved_home : "";

  setenv("ORVANE_ATTACHMENTS_DIR", "/data/att", 1);
  EXPECT_EQ(attachments_root(), "/data/att");
  setenv("ORVANE_ATTACHMENTS_DIR", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(attachments_root(), "/home/u/.orvane/attachments");
  unsetenv("ORVANE_ATTACHMENTS_DIR");
  unsetenv("HOME");
  EXPECT_EQ(attachments_root(), "./.orvane/attachments");

  if (saved_home) setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace orvane
