/*
 * Exercises the file-backed keychain through its status-code functions, on a real file in a fresh
 * temporary directory. A test creates the file, opens it into a SystemKeychain handle and then
 * passes that handle to add, find, modify and delete. Results are checked through return codes and
 * through the file itself: its mode, its bytes and the names left beside it. Other cases cover
 * files that are no keychain, a file made read-only, the default keychain, and several processes
 * changing one file together.
 */
#include "transport/system_keychain.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

class SystemKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-kc-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer it is given, so dir_ may be taken from
    // tmpl only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/test.keychain";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(SystemKeychainTest, ItemsRoundTripAnyBytes) {
  ASSERT_EQ(system_keychain_create(path_), 0);
  SystemKeychain kc;
  ASSERT_EQ(system_keychain_open(path_, kc), 0);

  const std::string service = "svc with space";
  // The explicit length of 12 is needed: built from the bare literal, the string would end at the
  // embedded NUL and the test would no longer cover one.
  const std::string account = std::string("acc\nline\0nul", 12);
  const std::string data = std::string("\0\xff secret \n\t", 12);
  EXPECT_EQ(system_keychain_add(kc, service, account, data), 0);
  EXPECT_EQ(system_keychain_add(kc, service, account, "other"), kKeychainDuplicateItem);
  EXPECT_EQ(system_keychain_add(kc, "svc", "acc", ""), 0);

  std::string got;
  EXPECT_EQ(system_keychain_find(kc, service, account, &got), 0);
  EXPECT_EQ(got, data);
  EXPECT_EQ(system_keychain_find(kc, "svc", "acc", &got), 0);
  EXPECT_EQ(got, "");
  // A null output pointer asks only whether the item exists; the status code carries the answer.
  EXPECT_EQ(system_keychain_find(kc, "svc", "nobody", nullptr), kKeychainItemNotFound);

  EXPECT_EQ(system_keychain_modify(kc, service, account, "new"), 0);
  EXPECT_EQ(system_keychain_find(kc, service, account, &got), 0);
  EXPECT_EQ(got, "new");
  EXPECT_EQ(system_keychain_modify(kc, "svc", "nobody", "x"), kKeychainItemNotFound);

  EXPECT_EQ(system_keychain_delete(kc, service, account), 0);
  EXPECT_EQ(system_keychain_find(kc, service, account, nullptr), kKeychainItemNotFound);
  EXPECT_EQ(system_keychain_delete(kc, service, account), kKeychainItemNotFound);
  EXPECT_EQ(system_keychain_find(kc, "svc", "acc", nullptr), 0);

  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // By now the file has been rewritten by several adds, a modify and a delete, so this checks that
  // rewriting keeps the owner-only mode, not just that creation sets it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(SystemKeychainTest, OpenFailures) {
  SystemKeychain kc;
  EXPECT_EQ(system_keychain_open(path_, kc), kKeychainNoSuchKeychain);
  EXPECT_EQ(system_keychain_open("", kc), kKeychainNoSuchKeychain);

  // In turn: an empty file, a wrong header, a header without its newline, a record whose field is
  // not hex, and records with two and with four fields.
  const char* not_keychains[] = {"", "hello\n", "orvane-keychain 1", "orvane-keychain 1\nzz 00 00\n",
                                 "orvane-keychain 1\n00 00\n", "orvane-keychain 1\n61 62 63 64\n"};
  for (const char* text : not_keychains) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // open below reads it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(system_keychain_open(path_, kc), kKeychainInvalid) << text;
  }
  EXPECT_EQ(system_keychain_create(path_), kKeychainParam) << "an existing file is never replaced";
  EXPECT_EQ(system_keychain_open(dir_, kc), kKeychainInvalid) << "a directory is no keychain";
}

TEST_F(SystemKeychainTest, ReadOnlyFileRefusesChangesButReads) {
  ASSERT_EQ(system_keychain_create(path_), 0);
  SystemKeychain kc;
  ASSERT_EQ(system_keychain_open(path_, kc), 0);
  ASSERT_EQ(system_keychain_add(kc, "svc", "acc", "data"), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0400), 0);
  const std::string before = contents();

  std::string got;
  EXPECT_EQ(system_keychain_find(kc, "svc", "acc", &got), 0);
  EXPECT_EQ(got, "data");
  // The handle was opened while the file was still writable, so the refusal has to come from the
  // file's state at the time of the change.
  EXPECT_EQ(system_keychain_add(kc, "svc", "acc2", "x"), kKeychainInteractionNotAllowed);
  EXPECT_EQ(system_keychain_modify(kc, "svc", "acc", "x"), kKeychainInteractionNotAllowed);
  EXPECT_EQ(system_keychain_delete(kc, "svc", "acc"), kKeychainInteractionNotAllowed);
  EXPECT_EQ(contents(), before);
}

TEST_F(SystemKeychainTest, DefaultKeychainIsEmptyAndRefusesChanges) {
  SystemKeychain kc{"ignored"};
  ASSERT_EQ(system_keychain_copy_default(kc), 0);
  EXPECT_EQ(system_keychain_find(kc, "svc", "acc", nullptr), kKeychainItemNotFound);
  EXPECT_EQ(system_keychain_add(kc, "svc", "acc", "x"), kKeychainInteractionNotAllowed);
  // Modify and delete look for the item before they consider whether a change is allowed, so on an
  // empty keychain they report a missing item where add reports the refusal.
  EXPECT_EQ(system_keychain_modify(kc, "svc", "acc", "x"), kKeychainItemNotFound);
  EXPECT_EQ(system_keychain_delete(kc, "svc", "acc"), kKeychainItemNotFound);
}

// Processes sharing one keychain file change it at once: each change reads,
// changes and rewrites the file under its lock, so none writes over an item
// another has just added, and no temporary file stays behind.
TEST_F(SystemKeychainTest, ProcessesChangingOneFileAtOnceLoseNoItem) {
  ASSERT_EQ(system_keychain_create(path_), 0);
  SystemKeychain kc;
  ASSERT_EQ(system_keychain_open(path_, kc), 0);
  constexpr int kProcesses = 3;
  constexpr int kItems = 30;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kItems; ++i) {
        failed += system_keychain_add(kc, "svc", std::to_string(p) + "-" + std::to_string(i), "data") != 0;
      }
      // _exit ends the child here, so it neither forks children of its own nor returns into the
      // fixture, whose TearDown would delete the directory the others still use.
      _exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // All 3 * 30 = 90 items must be there; an add that worked from a stale copy of the file would
  // have dropped some.
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kItems; ++i) {
      EXPECT_EQ(system_keychain_find(kc, "svc", std::to_string(p) + "-" + std::to_string(i), nullptr), 0)
          << p << "-" << i;
    }
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename(), "test.keychain");
}

}  // namespace
}  // namespace orvane
