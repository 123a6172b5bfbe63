/*
 * Checks the two client views of a message against one sample whose values are chosen to expose a
 * mixed-up or leaked field. The head view is compared key by key, and the full view by what it
 * adds.
 */
#include <gtest/gtest.h>

#include "store/records/message.h"

namespace orvane {
namespace {

Message sample() {
  Message m;
  m.id = "msg-1";
  m.account_id = "acc-1";
  m.folder_path = "INBOX";
  // A number the engine gave itself, below zero, has to reach the client unchanged.
  m.uid = -3;
  m.subject = "主题";
  m.from = "a@x";
  m.date_iso = "2024-01-01T00:00:00Z";
  m.date_epoch = 1704067200;
  m.body_text = "text";
  m.body_html = "<p>html</p>";
  // Only one flag is set, so a flag stored under another's key would show.
  m.flagged = true;
  m.landed_at = 99;
  return m;
}

TEST(MessageJson, HeadViewHasEveryKeyButBodiesAndOptionalAgent) {
  json j = message_head_json(sample());
  // The JSON object walks its keys in sorted order, so the expected list is alphabetical, whatever
  // order the view fills them in.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "authentication_results", "cc", "date",
                                            "date_epoch", "flags", "folder", "from",
                                            "has_attachments", "id", "in_reply_to", "message_id",
                                            "references", "reply_to", "snippet", "subject", "to",
                                            "uid"}));
  EXPECT_EQ(j["uid"], -3);
  EXPECT_EQ(j["date_epoch"], 1704067200);
  EXPECT_EQ(j["subject"], "主题");
  EXPECT_EQ(j["cc"], "");
  EXPECT_EQ(j["has_attachments"], false);
  EXPECT_EQ(j["flags"], (json{{"seen", false},
                              {"flagged", true},
                              {"answered", false},
                              {"deleted", false},
                              {"draft", false}}));
  // Searching the whole text also finds the field inside a nested object.
  EXPECT_EQ(j.dump().find("landed"), std::string::npos);

  Message agent = sample();
  agent.origin_agent = "agt-7";
  EXPECT_EQ(message_head_json(agent)["origin_agent"], "agt-7");
}

TEST(MessageJson, FullViewAddsBodiesAndTheGivenAttachments) {
  json atts = json::array({json{{"id", "att-1"}}});
  json j = message_full_json(sample(), atts);
  EXPECT_EQ(j["body_text"], "text");
  EXPECT_EQ(j["body_html"], "<p>html</p>");
  EXPECT_EQ(j["attachments"], atts);
  // The sample's head view has 18 keys, so the full view must have 21: both bodies and the
  // attachments, with nothing else added.
  EXPECT_EQ(j.size(), message_head_json(sample()).size() + 3);
}

}  // namespace
}  // namespace orvane
