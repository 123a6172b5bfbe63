// The tag commands through the engine program's socket, on mail synced
// from Dovecot.

#include "commands/tests/mail_daemon.h"

namespace orvane {
namespace {

class TagCommands : public MailDaemonTest {
 protected:
  void SetUp() override {
    MailDaemonTest::SetUp();
    mailbox->append("INBOX", plain_message("first", "<first@example.org>"));
    mailbox->append("INBOX", plain_message("second", "<second@example.org>"));
    mailbox->append("Archive", plain_message("third", "<third@example.org>"));
    start();
    sync();
    forget_events();
  }

  json tags(const std::string& id, json add, json remove = json()) {
    json a{{"message_id", id}, {"add", std::move(add)}};
    if (!remove.is_null()) a["remove"] = std::move(remove);
    return client->result("set_message_tags", a)["tags"];
  }
  void forget_events() { client->wait_event("", 0); }
};

TEST_F(TagCommands, EditsAreNormalisedBoundedAndAnnounced) {
  const std::string id = id_of("first");
  json sixty = json::array();
  for (int i = 0; i < 60; ++i) sixty.push_back("t" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  EXPECT_EQ(tags(id, sixty).size(), 50u);
  EXPECT_EQ(tags(id, json::array(), sixty).size(), 0u);

  // A list with an entry that is no text is refused whole.
  EXPECT_EQ(client->call("set_message_tags", json{{"message_id", id}, {"add", {7, "Work"}}})["error"]["message"],
            "add must be an array of strings");
  json reply = client->result("set_message_tags", json{{"message_id", id}, {"add", {"  spaced  word ", "Work"}}});
  EXPECT_EQ(reply, (json{{"message_id", id}, {"tags", {"Work", "spaced  word"}}}));
  std::optional<json> changed = client->wait_event("folder_changed", 2000);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["data"], (json{{"account_id", kAccount}, {"folder", "INBOX"}}));

  // Named in both lists: removed first, then added.
  EXPECT_EQ(tags(id, {"work"}, {"Work", "work"}), (json{"spaced  word", "work"}));
  EXPECT_EQ(tags(id, {"Work"}, {"Work"}), (json{"Work", "spaced  word", "work"}));
  // Neither list: the tags as they are, still announced.
  forget_events();
  EXPECT_EQ(client->result("set_message_tags", json{{"message_id", id}})["tags"].size(), 3u);
  EXPECT_TRUE(client->wait_event("folder_changed", 2000));
}

TEST_F(TagCommands, ALongTagIsCutAtACharacterBoundary) {
  const std::string id = id_of("first");
  // 21 three-byte characters and a tail: 63 bytes fit, the 22nd does not.
  std::string chars;
  for (int i = 0; i < 21; ++i) chars += "\xE6\xA0\x87";  // 标
  const std::string long_tag = chars + "\xE6\xA0\x87" "abcd";  // 70 bytes
  ASSERT_EQ(long_tag.size(), 70u);
  EXPECT_EQ(tags(id, {long_tag}), (json{chars}));
  // The full text and the stored prefix both name it for removal.
  EXPECT_EQ(tags(id, json::array(), {long_tag}), json::array());
  tags(id, {long_tag});
  EXPECT_EQ(tags(id, json::array(), {chars}), json::array());

  std::string ascii(70, 'a');
  EXPECT_EQ(tags(id, {ascii}), (json{std::string(64, 'a')}));

  // One no label field would take is refused, in either list, and the
  // edit changes nothing; 256 bytes are still cut.
  EXPECT_EQ(tags(id, {std::string(256, 'b')}), (json{std::string(64, 'a'), std::string(64, 'b')}));
  for (const char* key : {"add", "remove"}) {
    json reply = client->call("set_message_tags",
                              json{{"message_id", id}, {key, {"kept", std::string(257, 'c')}}});
    EXPECT_EQ(reply["error"], (json{{"category", "protocol"},
                                    {"message", "tag too long (at most 256 bytes)"},
                                    {"owner", ""},
                                    {"retryable", false}}))
        << key;
  }
  EXPECT_EQ(tags(id, json::array()), (json{std::string(64, 'a'), std::string(64, 'b')}));
}

TEST_F(TagCommands, ListTagsCountsMessagesOfTheAccount) {
  const std::string first = id_of("first"), second = id_of("second"), third = id_of("third");
  tags(first, {"b", "a", "c"});
  tags(second, {"b", "a"});
  tags(third, {"b"});
  // By Message-ID, as the organise tools address mail.
  json by_header = client->result("set_message_tags", args({{"header_message_id", "<third@example.org>"}, {"add", {"z"}}}));
  EXPECT_EQ(by_header["message_id"], third);
  EXPECT_EQ(client->result("list_tags", args()),
            (json{{"tags", {{{"tag", "b"}, {"count", 3}}, {{"tag", "a"}, {"count", 2}}, {{"tag", "c"}, {"count", 1}}, {{"tag", "z"}, {"count", 1}}}}}));
  EXPECT_EQ(client->result("list_tags", json{{"account_id", "acc-other"}}), (json{{"tags", json::array()}}));

  const json not_found{{"category", "local"}, {"message", "message not found"}, {"retryable", false}, {"owner", ""}};
  EXPECT_EQ(refusal_of("set_message_tags", json{{"message_id", "msg-none"}, {"add", {"x"}}}), not_found);
  EXPECT_EQ(refusal_of("set_message_tags", json{{"header_message_id", "<third@example.org>"}, {"add", {"x"}}}), not_found);
}

}  // namespace
}  // namespace orvane
