// The read tools through the real engine against mail synced from Dovecot:
// each answers what its engine command answers, on the account the call
// concerns, and leaves one audit row.

#include "agent/tests/agent_mail_daemon.h"

namespace orvane {
namespace {

constexpr const char* kDate = "Wed, 05 Mar 2025 10:00:00 +0000";

class ReadTools : public AgentMailTest {
 protected:
  void SetUp() override {
    AgentMailTest::SetUp();
    mailbox->append("INBOX", dated_message("alpha", kDate));
    mailbox->append("INBOX", dated_message("beta", kDate));
    mailbox->append("Archive", dated_message("gamma", kDate, "quarterly numbers\r\n"));
    start_with_agent();
  }
};

TEST_F(ReadTools, MailReadsAnswerWhatTheirCommandsAnswer) {
  grant(kAccount, "read");
  grant(other, "read");

  // The call's own account wins over the one in the tool's arguments.
  json listed = call("list_messages", {{"folder", "INBOX"}, {"account_id", other}},
                     {{"account_id", kAccount}});
  EXPECT_EQ(listed["result"],
            tool_answer("list_messages", kAccount,
                        client->result("list_messages", args({{"folder", "INBOX"}}))));
  EXPECT_EQ(listed["result"]["data"]["total"], 2);
  EXPECT_EQ(last_audit(), (std::vector<std::string>{kAccount, "list_messages", "", "ok", ""}));

  EXPECT_EQ(call("list_folders", json::object(), {{"account_id", kAccount}})["result"],
            tool_answer("list_folders", kAccount, client->result("list_folders", args())));

  // The tool's "account_id" stands in when the call names none.
  json found = call("search_messages", {{"query", "numbers"}, {"account_id", kAccount}});
  EXPECT_EQ(found["result"], tool_answer("search_messages", kAccount,
                                         client->result("search", args({{"query", "numbers"}}))));
  EXPECT_EQ(found["result"]["data"]["total"], 1);
  // Named in a call on the other account, the search still runs on that one.
  json elsewhere = call("search_messages", {{"query", "numbers"}, {"account_id", kAccount}},
                        {{"account_id", other}});
  EXPECT_EQ(elsewhere["result"]["account_id"], other);
  EXPECT_EQ(elsewhere["result"]["data"]["total"], 0);

  // A message is read on its own account, whatever account the call names.
  const std::string beta = id_of("beta");
  json message = call("get_message", {{"message_id", beta}}, {{"account_id", other}});
  EXPECT_EQ(message["result"], tool_answer("get_message", kAccount,
                                           client->result("get_message", args({{"message_id", beta}}))));
  EXPECT_EQ(last_audit(),
            (std::vector<std::string>{kAccount, "get_message", "<beta@example.org>", "ok", ""}));

  grant(kAccount, "none");
  EXPECT_EQ(call("get_message", {{"message_id", beta}}, {{"account_id", other}})["error"],
            (json{{"category", "local"},
                  {"message", "agent has no access to this account"},
                  {"retryable", false},
                  {"owner", kAccount}}));
  EXPECT_EQ(call("list_messages", {{"folder", "INBOX"}}, {{"account_id", kAccount}})["error"]["message"],
            "agent has no access to this account");
}

TEST_F(ReadTools, AFailedCommandPassesItsErrorOnButNotItsRetry) {
  grant(kAccount, "read");
  sql("ALTER TABLE messages RENAME TO messages_away");
  // The command itself would call this retryable; the gateway never does.
  EXPECT_EQ(client->call("list_messages", args())["error"]["retryable"], true);
  EXPECT_EQ(call("list_messages", json::object(), {{"account_id", kAccount}})["error"],
            (json{{"category", "local"},
                  {"message", "message store could not be read"},
                  {"retryable", false},
                  {"owner", kAccount}}));
  sql("ALTER TABLE messages_away RENAME TO messages");
  EXPECT_EQ(last_audit(), (std::vector<std::string>{kAccount, "list_messages", "", "failed",
                                                    "message store could not be read"}));
}

}  // namespace
}  // namespace orvane
