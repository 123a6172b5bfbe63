/*
 * Holds the JSON view of an account to its exact text, so that a key added, dropped or renamed
 * fails the test.
 */
#include <gtest/gtest.h>

#include "store/records/account.h"

namespace orvane {
namespace {

TEST(AccountJson, ShowsTheAccountButKeepsOAuthSettingsInside) {
  Account a;
  a.id = "acc-1";
  a.email = "me@example.org";
  a.imap_tls = false;
  a.smtp_port = 587;
  // These three settings get values so that a leak would show; the expected text has none of them.
  a.token_endpoint = "https://auth.example.org/token";
  a.client_id = "client";
  a.oauth_scope = "mail";
  a.authorizing_deadline = 1'900'000'000;

  // Untouched fields show their defaults, such as port 993, and the keys come out sorted.
  EXPECT_EQ(
      json_dump_safe(account_json(a)),
      "{\"auth_type\":\"\",\"authorizing_deadline\":1900000000,\"dav_base_url\":\"\","
      "\"display_name\":\"\",\"email\":\"me@example.org\",\"id\":\"acc-1\",\"imap_host\":\"\","
      "\"imap_port\":993,\"imap_tls\":false,\"provider_profile\":\"\",\"sent_folder\":\"Sent\","
      "\"smtp_host\":\"\",\"smtp_port\":587,\"smtp_tls\":true,\"status\":\"unconfigured\","
      "\"status_category\":\"\",\"status_reason\":\"\",\"trash_folder\":\"Trash\",\"username\":"
      "\"\"}");
}

}  // namespace
}  // namespace orvane
