#pragma once
// A store in a fresh directory with one account and its INBOX and Sent
// folders, and a builder for messages to put in it.

#include <gtest/gtest.h>

#include <string>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {

class MessageStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store.store_error, "");
    std::string err;
    Account a;
    a.id = "acc-1";
    a.email = "me@example.org";
    ASSERT_TRUE(store.add_account(a, err)) << err;
    add_folder("INBOX", "");
    add_folder("Sent", "\\Sent");
  }

  // A second account beside acc-1, with no folders.
  void add_other_account(const std::string& id) {
    std::string err;
    Account other;
    other.id = id;
    other.email = "other@example.org";
    ASSERT_TRUE(store.add_account(other, err)) << err;
  }

  void add_folder(const std::string& path, const std::string& special_use) {
    Folder f;
    f.account_id = "acc-1";
    f.path = path;
    f.special_use = special_use;
    ASSERT_TRUE(store.upsert_folder(f));
  }

  static Message message(const std::string& folder, int64_t uid,
                         const std::string& date = "Mon, 01 Jan 2024 10:00:00 +0000") {
    Message m;
    m.account_id = "acc-1";
    m.folder_path = folder;
    m.uid = uid;
    m.subject = "subject " + std::to_string(uid);
    m.from = "Alice <alice@example.org>";
    m.to = "bob@example.org";
    m.date_iso = date;
    m.body_text = "body of " + std::to_string(uid);
    return m;
  }

  // Stores m and returns the id of its row.
  std::string put(const Message& m) {
    EXPECT_TRUE(store.upsert_message(m));
    Message got;
    EXPECT_TRUE(store.get_message_by_uid(m.account_id, m.folder_path, m.uid, got));
    return got.id;
  }

  int64_t count(const std::string& sql) {
    Statement st(store.db, sql);
    return st.next_row() ? st.int64(0) : -1;
  }

  int64_t epoch_of(const std::string& id) {
    Statement st(store.db, "SELECT date_epoch FROM messages WHERE id=?");
    st.bind_all(id);
    return st.next_row() ? st.int64(0) : -1;
  }

  // (total, unread) as the folder row holds them.
  std::pair<int64_t, int64_t> counts(const std::string& path) {
    Folder f;
    EXPECT_TRUE(store.get_folder("acc-1", path, f)) << path;
    return {f.total, f.unread};
  }

  TempDir dir;
  Store store{dir.file("messages.db")};
};

}  // namespace orvane
