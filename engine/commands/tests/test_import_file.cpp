// Reading the attachment files a client names for an import.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "commands/import_file.h"
#include "message/attachment_files.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Creates the file or truncates an existing one. The temporary stream closes at the end of the
// statement, so the bytes are in the file before the caller goes on.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ReadImportFile, ReadsOnlyWholeRegularFiles) {
  TempDir dir;
  // The explicit length 4 keeps the NUL and the c after it; built from the bare literal, the
  // string would stop at "ab".
  write_file(dir.file("a.bin"), std::string("ab\0c", 4));
  write_file(dir.file("empty"), "");
  // ASSERT rather than EXPECT: without the FIFO, its case below would pass merely because the path
  // is missing.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_directory(dir.file("sub"));
  struct Case {
    std::string path;
    ImportFileRead want;
    std::string bytes;
  } cases[] = {
      {dir.file("a.bin"), ImportFileRead::read, std::string("ab\0c", 4)},
      {dir.file("empty"), ImportFileRead::read, ""},
      {dir.file("missing"), ImportFileRead::unreadable, ""},
      {dir.file("fifo"), ImportFileRead::unreadable, ""},  // no writer: must not wait for one
      {dir.file("sub"), ImportFileRead::unreadable, ""},
      {"/dev/zero", ImportFileRead::unreadable, ""},  // would never end
      {"", ImportFileRead::unreadable, ""},
  };
  for (const Case& c : cases) {
    // Starts non-empty so that every case also checks that old content is replaced or cleared,
    // including when nothing could be read.
    std::string bytes = "left over";
    auto start = std::chrono::steady_clock::now();
    // The empty list names no engine files, so the result here depends on the path alone.
    EXPECT_EQ(read_import_file(c.path, {}, bytes), c.want) << c.path;
    EXPECT_EQ(bytes, c.bytes) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path;
  }
}

TEST(ReadImportFile, OverTheAttachmentLimitIsOversizeWithoutReading) {
  TempDir dir;
  const std::string at_limit = dir.file("at_limit");
  const std::string over = dir.file("over");
  // Sparse files: the size is what counts.
  fs::resize_file((write_file(at_limit, ""), at_limit), kAttachmentOversizeBytes);
  // The comma expression creates the empty file first, because resize_file needs an existing one.
  // One byte past the limit is the smallest oversize file.
  fs::resize_file((write_file(over, ""), over), kAttachmentOversizeBytes + 1);
  std::string bytes;
  // The limit is inclusive: a file of exactly kAttachmentOversizeBytes is still read whole.
  EXPECT_EQ(read_import_file(at_limit, {}, bytes), ImportFileRead::read);
  EXPECT_EQ(bytes.size(), kAttachmentOversizeBytes);
  EXPECT_EQ(read_import_file(over, {}, bytes), ImportFileRead::oversize);
  // The buffer still held the at_limit content before the second call, so this shows that an
  // oversize result empties it.
  EXPECT_TRUE(bytes.empty());
}

TEST(ReadImportFile, RefusesTheEngineOwnFilesHoweverNamed) {
  TempDir dir;
  fs::create_directories(dir.file("data/attachments"));
  write_file(dir.file("data/engine.db"), "database");
  write_file(dir.file("data/attachments/x"), "attachment");
  write_file(dir.file("vault"), "secret");
  // This name and "database" begin with the protected names "vault" and "data", so matching by
  // bare string prefix would wrongly refuse them.
  write_file(dir.file("vault-like"), "not the vault");
  write_file(dir.file("database"), "a user's file");
  fs::create_symlink(dir.file("vault"), dir.file("link"));
  // A hard link has its own path and nothing to resolve, unlike the symlink; only the file's
  // identity, such as device and inode, ties it to the vault.
  fs::create_hard_link(dir.file("vault"), dir.file("hard"));
  // One entry is a directory, which covers everything beneath it, and the other a single file.
  const std::vector<std::string> own{dir.file("data"), dir.file("vault")};
  struct Case {
    std::string path;
    ImportFileRead want;
  } cases[] = {
      {dir.file("data/engine.db"), ImportFileRead::unreadable},
      {dir.file("data/attachments/x"), ImportFileRead::unreadable},
      {dir.file("data/../data/engine.db"), ImportFileRead::unreadable},
      {dir.file("vault"), ImportFileRead::unreadable},
      {dir.file("link"), ImportFileRead::unreadable},
      {dir.file("hard"), ImportFileRead::unreadable},
      {dir.file("vault-like"), ImportFileRead::read},
      {dir.file("database"), ImportFileRead::read},
  };
  for (const Case& c : cases) {
    std::string bytes;
    EXPECT_EQ(read_import_file(c.path, own, bytes), c.want) << c.path;
  }
}

}  // namespace
}  // namespace orvane
