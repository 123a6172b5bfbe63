// The draft commands through the engine program's socket.

#include <gtest/gtest.h>

#include <string>

#include "commands/tests/account_daemon.h"

namespace orvane {
namespace {

// Drives the draft commands over the socket of a started engine and compares whole JSON replies,
// so an extra or missing field fails as surely as a wrong value. Each test starts its own
// AccountDaemon, so drafts saved in one are not counted in another. The first follows one draft by
// its id from save to delete, the second varies the "extra" value, and the third makes the
// database refuse writes through SQL triggers.
TEST(DraftCommands, SaveReadListReplaceAndDelete) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  EngineClient& c = e.client();
  // Must come before the first command: the check at the end of the test expects an empty event
  // list.
  forget_events(c);  // the snapshot of subscribing

  // The account is stored as given: no such account exists.
  json saved = c.result("save_draft", {{"account_id", "acc-nowhere"},
                                       {"to", {"Ann <ann@example.test>", "bob@example.test"}},
                                       {"cc", json::array()},
                                       {"bcc", {"carol@example.test"}},
                                       {"subject", "Plans"},
                                       {"body_text", "Hello"},
                                       {"body_html", "<p>Hello</p>"},
                                       {"attachment_ids", {"att-1"}},
                                       {"extra", {{"reply_to", "m-1"}}}});
  std::string id = saved.value("id", "");
  EXPECT_TRUE(id.starts_with("dft-")) << saved;
  // The id and updated_at are chosen by the engine, so they are copied from the reply; the other
  // fields must come back exactly as sent.
  json expected{{"id", id},
                {"account_id", "acc-nowhere"},
                {"to", {"Ann <ann@example.test>", "bob@example.test"}},
                {"cc", json::array()},
                {"bcc", {"carol@example.test"}},
                {"subject", "Plans"},
                {"body_text", "Hello"},
                {"body_html", "<p>Hello</p>"},
                {"attachment_ids", {"att-1"}},
                {"extra", {{"reply_to", "m-1"}}},
                {"updated_at", saved["updated_at"]}};
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(c.result("get_draft", {{"draft_id", id}}), expected);
  // A second account's draft gives the account filter something to leave out: one draft for
  // acc-nowhere, two without a filter, an empty list rather than an error for acc-none.
  json other = c.result("save_draft", {{"account_id", "acc-other"}, {"subject", "Other"}});

  EXPECT_EQ(c.result("list_drafts", {{"account_id", "acc-nowhere"}}),
            json({{"drafts", {expected}}}));
  EXPECT_EQ(c.result("list_drafts")["drafts"].size(), 2u);
  EXPECT_EQ(c.result("list_drafts", {{"account_id", "acc-none"}}), json({{"drafts", json::array()}}));

  // A save replaces the whole draft: recipients given as null and a
  // missing "extra" keep nothing. A recipient given as a plain string is
  // no list, and is refused rather than dropped.
  EXPECT_EQ(c.call("save_draft", {{"draft_id", id}, {"to", "dave@example.test"}})["error"],
            refusal("protocol", "to must be an array", false, ""));
  // One element that is no string refuses the whole save, even beside a valid address.
  EXPECT_EQ(c.call("save_draft", {{"draft_id", id}, {"to", {"dave@example.test", 5}}})["error"],
            refusal("protocol", "to must be an array of strings", false, ""));
  json replaced = c.result("save_draft", {{"draft_id", id}, {"account_id", "acc-nowhere"},
                                          {"to", nullptr}, {"subject", "New plans"}});
  EXPECT_EQ(replaced["to"], json::array());
  EXPECT_EQ(replaced["bcc"], json::array());
  EXPECT_EQ(replaced["body_text"], "");
  EXPECT_FALSE(replaced.contains("extra")) << replaced;
  // Not strictly greater, since two quick saves may carry the same time.
  EXPECT_GE(replaced["updated_at"], saved["updated_at"]);
  EXPECT_EQ(c.result("get_draft", {{"draft_id", id}}), replaced);

  EXPECT_EQ(c.result("delete_draft", {{"draft_id", id}}), json({{"deleted", id}}));
  // Deleting twice is an error too, with the same answer as reading a deleted draft.
  for (const char* cmd : {"delete_draft", "get_draft"}) {
    json reply = c.call(cmd, {{"draft_id", id}});
    EXPECT_EQ(reply["error"], refusal("local", "draft not found", false, "")) << cmd;
  }
  EXPECT_EQ(c.result("list_drafts")["drafts"], json({other}));
  c.drain(100);
  // No draft command above may raise an event. The front element is read only when the check
  // fails, and then the list has one.
  EXPECT_TRUE(c.events().empty()) << c.events().front();
}

TEST(DraftCommands, ExtraIsKeptWhateverItsTypeButNull) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  // False, 0, the empty string and empty containers would be lost if the engine tested for truth
  // or emptiness instead of null.
  for (const json& extra : {json(false), json(0), json(""), json::array(), json::object(), json("x")}) {
    json saved = e.client().result("save_draft", {{"extra", extra}});
    EXPECT_EQ(saved["extra"], extra) << saved;
  }
  EXPECT_FALSE(e.client().result("save_draft", {{"extra", nullptr}}).contains("extra"));
}

TEST(DraftCommands, AFailedStoreWriteIsRefused) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  // Saved before the triggers exist, as the first one blocks every later insert into drafts.
  const std::string id = e.client().result("save_draft", {{"subject", "kept"}})["id"];
  e.sql("CREATE TRIGGER no_drafts BEFORE INSERT ON drafts BEGIN SELECT RAISE(FAIL, 'no'); END;");
  EXPECT_EQ(e.client().call("save_draft", {{"subject", "x"}})["error"],
            refusal("local", "cannot store draft", true, ""));
  // A draft the store did not delete is still there, not "not found".
  e.sql("CREATE TRIGGER kept_drafts BEFORE DELETE ON drafts BEGIN SELECT RAISE(FAIL, 'no'); END;");
  EXPECT_EQ(e.client().call("delete_draft", {{"draft_id", id}})["error"],
            refusal("local", "cannot delete draft", true, ""));
  EXPECT_EQ(e.client().result("get_draft", {{"draft_id", id}})["subject"], "kept");
}

}  // namespace
}  // namespace orvane
