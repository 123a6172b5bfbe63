#pragma once
// Test helpers that change the server's side of a Dovecot test user's
// mailbox over a session of their own, and plain test messages.

#include <gtest/gtest.h>
#include <libetpan/libetpan.h>

#include <random>
#include <string>

#include "peers/peers_env.h"

namespace orvane {

// A user name of its own for one test: Dovecot gives every "t-" user a
// fresh mailbox.
inline std::string unique_test_user(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(rd()) + std::to_string(rd());
}

inline std::string plain_message(const std::string& subject, const std::string& message_id = "",
                                 bool with_date = true) {
  std::string m =
      "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject + "\r\n";
  if (with_date) m += "Date: Wed, 05 Mar 2025 10:00:00 +0000\r\n";
  if (!message_id.empty()) m += "Message-ID: " + message_id + "\r\n";
  return m + "\r\nBody of " + subject + ".\r\n";
}

// A logged-in session of the test's own user, to change the server's side.
class Mailbox {
 public:
  explicit Mailbox(const std::string& user) {
    session_ = mailimap_new(0, nullptr);
    EXPECT_EQ(mailimap_socket_connect(session_, "127.0.0.1", peers::port("IMAP_PORT")),
              MAILIMAP_NO_ERROR_NON_AUTHENTICATED);
    EXPECT_EQ(mailimap_login(session_, user.c_str(), "testpw"), MAILIMAP_NO_ERROR);
  }
  ~Mailbox() {
    mailimap_logout(session_);
    mailimap_free(session_);
  }

  // Appends raw to folder; its UID. internal_date, when given, is the
  // message's INTERNALDATE; seen sets \Seen.
  uint32_t append(const std::string& folder, const std::string& raw, bool seen = false,
                  mailimap_date_time* internal_date = nullptr) {
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    if (seen) mailimap_flag_list_add(flags, mailimap_flag_new_seen());
    uint32_t uidvalidity = 0, uid = 0;
    EXPECT_EQ(mailimap_uidplus_append(session_, folder.c_str(), flags, internal_date, raw.data(),
                                      raw.size(), &uidvalidity, &uid),
              MAILIMAP_NO_ERROR);
    mailimap_flag_list_free(flags);
    if (internal_date) mailimap_date_time_free(internal_date);
    return uid;
  }

  void add_flag(const std::string& folder, uint32_t uid, mailimap_flag* flag) {
    EXPECT_EQ(mailimap_select(session_, folder.c_str()), MAILIMAP_NO_ERROR);
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(flags, flag);
    mailimap_store_att_flags* att = mailimap_store_att_flags_new_add_flags_silent(flags);
    mailimap_set* set = mailimap_set_new_single(uid);
    EXPECT_EQ(mailimap_uid_store(session_, set, att), MAILIMAP_NO_ERROR);
    mailimap_set_free(set);
    mailimap_store_att_flags_free(att);
  }

  // Copies every message of folder into itself, doubling it.
  void copy_all(const std::string& folder) {
    EXPECT_EQ(mailimap_select(session_, folder.c_str()), MAILIMAP_NO_ERROR);
    mailimap_set* set = mailimap_set_new_interval(1, 0);
    EXPECT_EQ(mailimap_uid_copy(session_, set, folder.c_str()), MAILIMAP_NO_ERROR);
    mailimap_set_free(set);
  }

  void expunge(const std::string& folder, uint32_t uid) {
    add_flag(folder, uid, mailimap_flag_new_deleted());
    EXPECT_EQ(mailimap_expunge(session_), MAILIMAP_NO_ERROR);
  }

  void create(const std::string& folder) {
    EXPECT_EQ(mailimap_create(session_, folder.c_str()), MAILIMAP_NO_ERROR);
  }
  void remove(const std::string& folder) {
    mailimap_select(session_, "INBOX");
    EXPECT_EQ(mailimap_delete(session_, folder.c_str()), MAILIMAP_NO_ERROR);
  }

 private:
  mailimap* session_ = nullptr;
};

}  // namespace orvane
