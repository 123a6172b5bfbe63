/*
 * Runs land_attachments against real directories and checks the files it writes as well as the
 * local_path, oversize and content it leaves in each entry. The fixture points
 * ORVANE_ATTACHMENTS_DIR into the test's own directory before a test lands anything. The first
 * test takes the whole way from a raw message through parse_eml and landing to the store's rows;
 * the others build their lists with with_content. The returned count is the number of entries that
 * have their file, and a failure costs only the entry it hits.
 */
#include "message/attachment_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "message/parse_bridge.h"
#include "store/attachment_paths.h"
#include "store/tests/message_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// An entry as parsing leaves it once the bytes were fetched. has_content is set for empty bytes
// too, which tells an empty attachment from one never fetched. The size has to be taken before
// bytes is moved from.
AttachmentMeta with_content(const std::string& filename, std::string bytes) {
  AttachmentMeta a;
  a.filename = filename;
  a.size = static_cast<int64_t>(bytes.size());
  a.content = std::move(bytes);
  a.has_content = true;
  return a;
}

// A file that cannot be opened reads as an empty string, so this cannot tell a missing file from
// an empty one; a check for an empty file needs fs::file_size or the like.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An ofstream creates the file but no directories, so the parents come first. The unnamed stream
// closes at the end of its statement, so the bytes are written out before the function returns.
void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The word struct is needed because the function stat hides the type of the same name. A failed
// call is reported and gives back a zeroed record.
struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Every name under dir, at any depth, that still carries a temporary suffix.
std::vector<std::string> leftover_temporaries(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  // With ec a directory that cannot be opened gives an empty walk instead of an exception, so an
  // empty result means something only beside a check that files did land.
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.path().filename().string().find(".tmp") != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// A store with one account (from the store's own fixture) and the attachment
// root pointed into the test's directory.
class AttachmentFilesTest : public MessageStoreTest {
 protected:
  void SetUp() override {
    MessageStoreTest::SetUp();
    const char* saved = getenv("ORVANE_ATTACHMENTS_DIR");
    // Copied into a string because the setenv below may invalidate the pointer from getenv. The
    // optional keeps an unset variable apart from one set to an empty value, so that TearDown can
    // restore either.
    saved_root_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    root = dir.file("attachments");
    setenv("ORVANE_ATTACHMENTS_DIR", root.c_str(), 1);
  }
  void TearDown() override {
    if (saved_root_) {
      setenv("ORVANE_ATTACHMENTS_DIR", saved_root_->c_str(), 1);
    } else {
      unsetenv("ORVANE_ATTACHMENTS_DIR");
    }
  }

  // Takes both names as they stand on disk: for an id that landing rewrites, the caller passes the
  // rewritten form.
  std::string message_dir(const std::string& account, const std::string& message) const {
    return root + "/" + account + "/" + message;
  }

  std::string root;

 private:
  std::optional<std::string> saved_root_;
};

TEST_F(AttachmentFilesTest, ParsedMessageLandsAsRowsAndFilesAndLandingAgainRewritesNothing) {
  std::ifstream in(std::string(ORVANE_TEST_DATA) + "/report_with_attachments.eml", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  Message m;
  m.account_id = "acc-1";
  m.folder_path = "INBOX";
  m.uid = 7;
  parse_eml(raw, m);
  std::vector<std::string> bytes;
  for (const AttachmentMeta& a : m.attachments) bytes.push_back(a.content);
  ASSERT_EQ(bytes.size(), 4u);
  std::string id = put(m);
  ASSERT_FALSE(id.empty());

  // Landing empties content, so it works on a copy; the second landing below needs m.attachments
  // with its bytes still in place.
  std::vector<AttachmentMeta> landed = m.attachments;
  EXPECT_EQ(land_attachments("acc-1", id, landed), 4);
  // Comes after landing, which sets the local_path that the rows are expected to hold.
  ASSERT_TRUE(store.replace_attachments(id, landed));

  const std::string dir_of_message = message_dir("acc-1", id);
  // The index in the list, a hyphen and the cleaned file name. Only the name on disk is cleaned;
  // the row keeps filename as the message gave it.
  const char* names[] = {"0-notes.txt", "1-data.bin", "2-____________.pdf", "3-.._.._etc_passwd"};
  json rows = store.attachments_of(id);
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    std::string path = dir_of_message + "/" + names[i];
    EXPECT_EQ(rows[i]["state"], "landed");
    EXPECT_EQ(rows[i]["local_path"], path);
    EXPECT_EQ(rows[i]["filename"], m.attachments[i].filename);
    EXPECT_EQ(read_file(path), bytes[i]);
    EXPECT_EQ(status_of(path).st_mode & 0777, 0600u);
    EXPECT_TRUE(landed[i].content.empty());
    // The flag stays true though content is now empty: it says that the bytes were obtained, not
    // that they are still in memory.
    EXPECT_TRUE(landed[i].has_content);
  }
  for (const std::string& d : {root + "/acc-1", dir_of_message}) {
    EXPECT_EQ(status_of(d).st_mode & 0777, 0700u) << d;
  }

  std::vector<struct stat> before;
  for (const char* name : names) before.push_back(status_of(dir_of_message + "/" + name));
  std::vector<AttachmentMeta> again = m.attachments;
  EXPECT_EQ(land_attachments("acc-1", id, again), 4);
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i]);
    struct stat after = status_of(dir_of_message + "/" + names[i]);
    // A new file renamed over the old one would change the inode, and writing in place would
    // change the modification time. With both unchanged, the second landing wrote nothing, yet it
    // still counts four and sets each local_path.
    EXPECT_EQ(after.st_ino, before[i].st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec);
    EXPECT_EQ(again[i].local_path, landed[i].local_path);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_of_message), fs::directory_iterator()), 4);
}

TEST_F(AttachmentFilesTest, OversizeLimitIsInclusive) {
  std::string at_limit(kAttachmentOversizeBytes, 'a');
  std::string over_limit(kAttachmentOversizeBytes + 1, 'b');
  // Something already at the oversize attachment's path is not touched.
  const std::string over_path = message_dir("acc-1", "msg-1") + "/1-big.bin";
  write_file(over_path, "earlier");

  std::vector<AttachmentMeta> list = {with_content("fits.bin", at_limit),
                                      with_content("big.bin", over_limit)};
  // An oversize entry must lose a path it had before, or it would point to a file that does not
  // hold its bytes.
  list[1].local_path = "/stale";
  EXPECT_EQ(land_attachments("acc-1", "msg-1", list), 1);

  EXPECT_EQ(list[0].local_path, message_dir("acc-1", "msg-1") + "/0-fits.bin");
  EXPECT_FALSE(list[0].oversize);
  EXPECT_EQ(fs::file_size(list[0].local_path), kAttachmentOversizeBytes);
  EXPECT_TRUE(list[1].oversize);
  EXPECT_EQ(list[1].local_path, "");
  EXPECT_TRUE(list[1].content.empty());
  // clear() alone would satisfy the line above and still keep the large buffer allocated.
  EXPECT_EQ(list[1].content.capacity(), std::string().capacity());  // memory given back
  EXPECT_EQ(read_file(over_path), "earlier");
}

// The number in a file name is the position in the list, not a count of landed files: entry 1 is
// skipped, and the third entry is still "2-same.txt". The empty attachment has has_content set, so
// it lands as a file of zero bytes and makes the count three.
TEST_F(AttachmentFilesTest, IndexNamesEveryFileAndContentlessOnesAreLeftAlone) {
  AttachmentMeta unfetched;
  unfetched.filename = "same.txt";
  unfetched.size = 10;
  std::vector<AttachmentMeta> list = {with_content("same.txt", "first"), unfetched,
                                      with_content("same.txt", "third"),
                                      with_content("empty.txt", "")};
  EXPECT_EQ(land_attachments("acc-1", "msg-1", list), 3);

  const std::string dir = message_dir("acc-1", "msg-1");
  EXPECT_EQ(read_file(dir + "/0-same.txt"), "first");
  EXPECT_EQ(read_file(dir + "/2-same.txt"), "third");
  EXPECT_FALSE(fs::exists(dir + "/1-same.txt"));
  EXPECT_EQ(list[1].local_path, "");
  EXPECT_FALSE(list[1].has_content);
  EXPECT_EQ(list[1].size, 10);
  EXPECT_EQ(list[3].local_path, dir + "/3-empty.txt");
  EXPECT_EQ(fs::file_size(dir + "/3-empty.txt"), 0u);
}

// Old and new content are both nine bytes long, so comparing sizes is not enough to decide that a
// file is already in place.
TEST_F(AttachmentFilesTest, DifferentBytesReplaceTheFileAndNoTemporaryRemains) {
  const std::string path = message_dir("acc-1", "msg-1") + "/0-a.txt";
  write_file(path, "old bytes");
  std::vector<AttachmentMeta> list = {with_content("a.txt", "new bytes")};
  EXPECT_EQ(land_attachments("acc-1", "msg-1", list), 1);
  EXPECT_EQ(read_file(path), "new bytes");
  EXPECT_TRUE(leftover_temporaries(root).empty());
}

TEST_F(AttachmentFilesTest, UnwritablePlacesCostOnlyTheirOwnAttachment) {
  // A regular file where the account's directory should be.
  write_file(root + "/acc-1", "not a directory");
  std::vector<AttachmentMeta> blocked = {with_content("a.txt", "bytes"),
                                         with_content("b.txt", "more")};
  // With a regular file in the way no directory can be made below it, so both entries fail. They
  // are not marked oversize, and their content is released all the same.
  EXPECT_EQ(land_attachments("acc-1", "msg-1", blocked), 0);
  for (const AttachmentMeta& a : blocked) {
    EXPECT_EQ(a.local_path, "");
    EXPECT_FALSE(a.oversize);
    EXPECT_TRUE(a.content.empty());
  }
  EXPECT_EQ(read_file(root + "/acc-1"), "not a directory");

  // A directory where one file should be: that one fails, the next lands.
  fs::create_directories(message_dir("acc-2", "msg-1") + "/0-a.txt");
  std::vector<AttachmentMeta> list = {with_content("a.txt", "bytes"),
                                      with_content("b.txt", "more")};
  EXPECT_EQ(land_attachments("acc-2", "msg-1", list), 1);
  EXPECT_EQ(list[0].local_path, "");
  EXPECT_EQ(list[1].local_path, message_dir("acc-2", "msg-1") + "/1-b.txt");
  // A file cannot take the place of the directory at "0-a.txt"; a temporary written for that
  // failed attempt must be gone as well.
  EXPECT_TRUE(leftover_temporaries(root).empty());
}

TEST_F(AttachmentFilesTest, EveryNameLandsInsideTheMessageDirectory) {
  std::string cjk_85;  // 255 bytes: over the limit once the index is in front
  for (int i = 0; i < 85; ++i) cjk_85 += "\xE6\x96\x87";
  const std::string names[] = {
      "",
      "\xE5\xAD\xA3\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A",  // all CJK, no extension
      cjk_85 + ".pdf",
      std::string(400, 'x') + ".tar.gz",
      "../../../outside.txt",
      "/etc/passwd",
      "..",
      std::string("nul\0byte.txt", 12),
  };
  std::vector<AttachmentMeta> list;
  // The name is part of the bytes, so two files that were swapped would show.
  for (const std::string& name : names) list.push_back(with_content(name, "bytes of " + name));
  const std::string account = "../acc", message = "../../msg";
  ASSERT_EQ(land_attachments(account, message, list), static_cast<int>(std::size(names)));

  // canonical resolves links and ".." and throws when the path does not exist, so the real places
  // are compared, not their spelling. Each "/" in the two ids became "_", which leaves ".._acc"
  // and ".._.._msg" as plain directory names.
  const fs::path inside = fs::canonical(message_dir(".._acc", ".._.._msg"));
  EXPECT_EQ(inside.parent_path().parent_path(), fs::canonical(root));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    fs::path landed = fs::canonical(list[i].local_path);
    EXPECT_EQ(landed.parent_path(), inside);
    EXPECT_LE(landed.filename().string().size(), 255u);
    EXPECT_EQ(read_file(landed), "bytes of " + names[i]);
  }
  EXPECT_EQ(fs::path(list[0].local_path).filename(), "0-attachment");
  // Four characters of three bytes each: every byte becomes one underscore, twelve in all.
  EXPECT_EQ(fs::path(list[1].local_path).filename(), "1-" + std::string(12, '_'));
  // The cleaned name is cut to 200 bytes with its last extension kept: 196 + 4 for ".pdf" here,
  // 197 + 3 for ".gz" below, where ".tar" is lost. The index and hyphen come on top, 202 bytes in
  // all.
  EXPECT_EQ(fs::path(list[2].local_path).filename(), "2-" + std::string(196, '_') + ".pdf");
  EXPECT_EQ(fs::path(list[3].local_path).filename(), "3-" + std::string(197, 'x') + ".gz");
  // The account's directory is the only entry, so no name landed a file directly in the root.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST_F(AttachmentFilesTest, ConcurrentLandingsOfOneMessageNeverMix) {
  // Each thread lands the same message, half with one content and half with
  // another of the same length: every file must end as one of the two whole.
  const std::string first(1 << 20, 'x'), second(1 << 20, 'y');
  std::vector<std::thread> threads;
  std::vector<int> counts(8);
  for (size_t t = 0; t < counts.size(); ++t) {
    // t is captured by value because the loop goes on changing it. counts has its full size before
    // the first thread starts, and each thread writes only its own slot, so no lock is needed.
    threads.emplace_back([&, t] {
      std::vector<AttachmentMeta> list = {with_content("a.bin", t % 2 ? first : second),
                                          with_content("b.bin", t % 2 ? second : first)};
      counts[t] = land_attachments("acc-1", "msg-1", list);
    });
  }
  for (std::thread& t : threads) t.join();
  // A thread whose file is replaced by another's still counts both of its attachments as landed.
  for (int c : counts) EXPECT_EQ(c, 2);
  for (const char* name : {"/0-a.bin", "/1-b.bin"}) {
    std::string bytes = read_file(message_dir("acc-1", "msg-1") + name);
    EXPECT_TRUE(bytes == first || bytes == second) << name;
  }
  EXPECT_TRUE(leftover_temporaries(root).empty());
}

}  // namespace
}  // namespace orvane
