// The organize tools through the real engine against mail synced from
// Dovecot: each changes the store (and the server) as its engine command
// does, on the account of the message it acts on, and leaves one audit row
// with the change it made.

#include "agent/tests/agent_mail_daemon.h"

namespace orvane {
namespace {

class OrganizeTools : public AgentMailTest {
 protected:
  void SetUp() override {
    AgentMailTest::SetUp();
    mailbox->append("INBOX", dated_message("alpha", "Wed, 05 Mar 2025 10:00:00 +0000"));
    // Two copies of one message; the newer is the one found by its Message-ID.
    const std::string dup = "Message-ID: <dup@example.org>\r\n";
    mailbox->append("INBOX", "Subject: dup old\r\nDate: Mon, 03 Mar 2025 10:00:00 +0000\r\n" + dup +
                                 "\r\nold\r\n");
    mailbox->append("INBOX", "Subject: dup new\r\nDate: Tue, 04 Mar 2025 10:00:00 +0000\r\n" + dup +
                                 "\r\nnew\r\n");
    start_with_agent();
    grant(kAccount, "organize");
  }

  std::string tags_of(const std::string& message_id) {
    return sql_text("SELECT group_concat(tag, ',') FROM (SELECT tag FROM message_tags WHERE "
                    "message_id='" + message_id + "' ORDER BY tag)");
  }
};

TEST_F(OrganizeTools, TagsByIdOrByMessageIdHeader) {
  const std::string alpha = id_of("alpha");
  json tagged = call("set_tags", {{"message_id", alpha}, {"add", {"todo", "work"}}, {"account_id", other}});
  EXPECT_EQ(tagged["result"],
            tool_answer("set_tags", kAccount,
                        json{{"message_id", alpha}, {"tags", {"todo", "work"}}}));
  EXPECT_EQ(tags_of(alpha), "todo,work");
  EXPECT_EQ(last_audit(),
            (std::vector<std::string>{kAccount, "set_tags", "<alpha@example.org>", "ok", "tags"}));

  call("set_tags", {{"message_id", alpha}, {"remove", {"todo"}}});
  EXPECT_EQ(tags_of(alpha), "work");

  // By header: the newest copy in the account the tool's arguments name.
  json by_header = call("set_tags", {{"header_message_id", "<dup@example.org>"},
                                     {"account_id", kAccount},
                                     {"add", {"seen-by-agent"}}});
  EXPECT_EQ(by_header["result"]["data"]["message_id"], id_of("dup new"));
  EXPECT_EQ(tags_of(id_of("dup new")), "seen-by-agent");
  EXPECT_EQ(tags_of(id_of("dup old")), "");
}

}  // namespace
}  // namespace orvane
