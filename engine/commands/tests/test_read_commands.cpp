// The reading commands through the engine program's socket, over mail
// seeded on Dovecot and brought in by a sync: paging across equal dates,
// tag pages, the derived text of an HTML-only message, a correspondent's
// messages, sender display names, and a store that cannot be read.

#include <set>

#include "commands/tests/mail_daemon.h"

namespace orvane {
namespace {

constexpr const char* kSameDate = "Wed, 05 Mar 2025 10:00:00 +0000";

class ReadCommands : public MailDaemonTest {
 protected:
  // INBOX: seven messages sharing one date, one older, one newer. Archive:
  // an HTML-only message. People: mail from Carol under two names.
  void seed_and_sync() {
    for (int i = 1; i <= 7; ++i) mailbox->append("INBOX", dated_message("same" + std::to_string(i), kSameDate));
    mailbox->append("INBOX", dated_message("older", "Sat, 01 Mar 2025 10:00:00 +0000"));
    mailbox->append("INBOX", dated_message("newer", "Sun, 09 Mar 2025 10:00:00 +0000"));
    mailbox->append("Archive",
                    dated_message("htmlonly", kSameDate,
                                  "<html><body><p>Quarterly <b>numbers</b> are in</p></body></html>\r\n",
                                  "Content-Type: text/html; charset=utf-8\r\n"));
    mailbox->create("People");
    const std::string quoted = "\"Lee, Carol\" <CAROL@Example.org>";
    for (const auto& [from, date] : std::vector<std::pair<std::string, std::string>>{
             {quoted, "Sat, 01 Mar 2025 10:00:00 +0000"},
             {quoted, "Sun, 02 Mar 2025 10:00:00 +0000"},
             {"Carol L <carol@example.org>", "Sun, 09 Mar 2025 10:00:00 +0000"}}) {
      mailbox->append("People", "From: " + from + "\r\nTo: bob@example.org\r\nSubject: from carol\r\nDate: " +
                                    date + "\r\n\r\nhi\r\n");
    }
    start();
    sync();
  }

  json page(json a) { return client->result("list_messages", args(std::move(a))); }

  static std::vector<std::string> ids(const json& result) {
    std::vector<std::string> out;
    for (const json& m : result["messages"]) out.push_back(m["id"]);
    return out;
  }

  // The cursor after the last message of a page, as its head gives it.
  static json after_last(const json& result) {
    const json& last = result["messages"].back();
    return json{{"before_id", last["id"]}, {"before_epoch", last["date_epoch"]}};
  }
};

TEST_F(ReadCommands, PagesCrossEqualDatesWithoutSkipsOrRepeats) {
  seed_and_sync();
  const std::vector<std::string> all = ids(page({{"limit", 100}}));
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(page({{"limit", 100}})["messages"][0]["subject"], "newer");
  EXPECT_EQ(page({{"limit", 100}})["messages"][8]["subject"], "older");

  std::vector<std::string> by_offset, by_cursor;
  for (int offset = 0; offset < 9; offset += 2) {
    json p = page({{"limit", 2}, {"offset", offset}});
    EXPECT_EQ(p["total"], 9);
    for (const std::string& id : ids(p)) by_offset.push_back(id);
  }
  EXPECT_EQ(by_offset, all);

  json p = page({{"limit", 2}});
  for (;;) {
    for (const std::string& id : ids(p)) by_cursor.push_back(id);
    if (p["messages"].size() < 2) break;
    json cursor = after_last(p);
    cursor["limit"] = 2;
    cursor["offset"] = 5;  // no part in keyset paging
    p = page(cursor);
    EXPECT_EQ(p["total"], 9);
  }
  EXPECT_EQ(by_cursor, all);

  // A cursor date without an id starts at the newest message.
  EXPECT_EQ(ids(page({{"limit", 3}, {"before_epoch", 1}, {"offset", 4}})),
            std::vector<std::string>(all.begin(), all.begin() + 3));
}

TEST_F(ReadCommands, LimitsAndEmptyListings) {
  seed_and_sync();
  json empty = page({{"limit", 0}});
  EXPECT_EQ(empty["messages"], json::array());
  EXPECT_EQ(empty["total"], 9);
  // A negative limit is held at the largest page, which still holds the
  // whole folder here.
  EXPECT_EQ(page({{"limit", -1}})["messages"].size(), 9u);
  EXPECT_EQ(page({{"limit", 4294967295LL}})["messages"].size(), 9u);

  EXPECT_EQ(client->result("list_messages"), (json{{"messages", json::array()}, {"total", 0}}));
  EXPECT_EQ(page({{"folder", "Nowhere"}}), (json{{"messages", json::array()}, {"total", 0}}));
}

TEST_F(ReadCommands, TagPagesSpanFoldersAndOnlyTaggedHeadsCarryTags) {
  seed_and_sync();
  const std::string same1 = id_of("same1"), html = id_of("htmlonly");
  client->result("set_message_tags", json{{"message_id", same1}, {"add", {"todo", "work"}}});
  client->result("set_message_tags", json{{"message_id", html}, {"add", {"todo"}}});

  json tagged = page({{"tag", "todo"}, {"folder", "Nowhere"}, {"limit", 10}});
  EXPECT_EQ(tagged["total"], 2);
  const std::vector<std::string> tagged_ids = ids(tagged);
  EXPECT_EQ(std::set<std::string>({same1, html}),
            std::set<std::string>(tagged_ids.begin(), tagged_ids.end()));
  EXPECT_EQ(page({{"tag", "todo"}, {"limit", 1}})["messages"].size(), 1u);

  const json inbox = page({{"limit", 100}});
  for (const json& m : inbox["messages"]) {
    if (m["id"] == same1) {
      EXPECT_EQ(m["tags"], (json{"todo", "work"}));
    } else {
      EXPECT_FALSE(m.contains("tags")) << m;
    }
  }
  EXPECT_EQ(page({{"tag", "nothing"}}), (json{{"messages", json::array()}, {"total", 0}}));
}

TEST_F(ReadCommands, GetMessageDerivesTheTextOfAnHtmlOnlyMessage) {
  seed_and_sync();
  const std::string id = id_of("htmlonly");
  // However the sync stored it, a message with only HTML is answered with
  // text, and the text is kept.
  sql("UPDATE messages SET body_text='' WHERE id='" + id + "'");
  json m = client->result("get_message", json{{"message_id", id}});
  EXPECT_EQ(m["body_text"], "Quarterly numbers are in");
  EXPECT_NE(m["body_html"].get<std::string>().find("<b>numbers</b>"), std::string::npos);
  EXPECT_EQ(m["folder"], "Archive");
  EXPECT_EQ(m["attachments"], json::array());
  EXPECT_FALSE(m.contains("tags"));
  EXPECT_EQ(sql_text("SELECT body_text FROM messages WHERE id='" + id + "'"), "Quarterly numbers are in");

  client->result("set_message_tags", json{{"message_id", id}, {"add", {"b", "a"}}});
  EXPECT_EQ(client->result("get_message", json{{"message_id", id}})["tags"], (json{"a", "b"}));

  EXPECT_EQ(refusal_of("get_message", json{{"message_id", "msg-none"}}),
            (json{{"category", "local"}, {"message", "message not found"}, {"retryable", false}, {"owner", ""}}));
}

TEST_F(ReadCommands, ParticipantPagesAndSenderNames) {
  seed_and_sync();
  json first = client->result("list_participant_messages",
                              args({{"participant", "carol@example.org"}, {"limit", 2}}));
  EXPECT_EQ(first["count"], 2);
  EXPECT_EQ(first["total"], 3);
  // Whether the background pass has indexed mail stored before the index.
  EXPECT_TRUE(first["index_complete"].is_boolean());
  json cursor = after_last(first);
  cursor["participant"] = "carol@example.org";
  json rest = client->result("list_participant_messages", args(cursor));
  EXPECT_EQ(rest["count"], 1);
  const std::vector<std::string> first_ids = ids(first);
  std::set<std::string> seen(first_ids.begin(), first_ids.end());
  seen.insert(rest["messages"][0]["id"].get<std::string>());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(client->result("list_participant_messages", args({{"participant", "CAROL@example.org"}}))["total"], 0);

  // The quoted name is used on two messages, the other on one; Ann's name
  // is only her address's local part.
  json names = client->result("sender_display_names");
  EXPECT_EQ(names["names"], (json{{"carol@example.org", "Lee, Carol"}}));
  EXPECT_EQ(names["count"], 1);
}

TEST_F(ReadCommands, AStoreThatCannotBeReadIsReportedNotAnEmptyPage) {
  seed_and_sync();
  const json failed{{"category", "local"},
                    {"message", "message store could not be read"},
                    {"retryable", true},
                    {"owner", kAccount}};
  sql("ALTER TABLE messages RENAME TO messages_away");
  EXPECT_EQ(refusal_of("list_messages", args()), failed);
  EXPECT_EQ(refusal_of("list_messages", args({{"before_id", "msg-x"}})), failed);
  EXPECT_EQ(refusal_of("list_participant_messages", args({{"participant", "carol@example.org"}})), failed);
  EXPECT_EQ(refusal_of("search", args({{"query", "numbers"}})), failed);
  sql("ALTER TABLE messages_away RENAME TO messages");
  sql("ALTER TABLE message_tags RENAME TO tags_away");
  EXPECT_EQ(refusal_of("list_messages", args()), failed);
  EXPECT_EQ(refusal_of("list_messages", args({{"tag", "todo"}})), failed);
  sql("ALTER TABLE tags_away RENAME TO message_tags");
  EXPECT_EQ(page({})["total"], 9);
}

}  // namespace
}  // namespace orvane
