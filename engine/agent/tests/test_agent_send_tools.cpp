// What agents send and are asked, through the real engine and socket: the
// draft, send and question tools of the gateway and the user's decisions on
// them (approve, reject, recall, ask), with the held queue item each send
// leaves and its release by the queue pass, read back from the database.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/tests/agent_mail_daemon.h"
#include "commands/tests/account_daemon.h"
#include "message/compose.h"
#include "message/parse_bridge.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/text.h"

namespace orvane {
namespace {

const char kA[] = "acc-a";
const char kB[] = "acc-b";

void seed(Store& store) {
  std::string err;
  for (const char* id : {kA, kB}) {
    Account a;
    a.id = id;
    a.email = std::string(id) + "@example.org";
    ASSERT_TRUE(store.add_account(a, err)) << err;
  }
}

class AgentSendTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e.started());
    std::tie(agent_id, token) = register_agent("writer");
    grant(agent_id, kA, "send");
  }

  std::pair<std::string, std::string> register_agent(const std::string& name) {
    json agent = client().result("agent_register", json{{"name", name}});
    return {agent["agent_id"], agent["token"]};
  }
  EngineClient& client() { return e.client(); }
  void grant(const std::string& agent, const std::string& account, const std::string& tier) {
    client().result("agent_set_grant", json{{"agent_id", agent},
                                            {"account_id", account},
                                            {"tier", tier},
                                            {"risk_acknowledged", true}});
  }
  void prefs(const json& p) {
    json args{{"agent_id", agent_id}};
    args.update(p);
    client().result("agent_set_send_prefs", args);
  }
  json call(const std::string& tool, const json& args, const std::string& with_token = "") {
    return client().call("agent_call", json{{"token", with_token.empty() ? token : with_token},
                                            {"tool", tool},
                                            {"args", args}});
  }
  json send_mail(const std::string& subject, const json& to = json::array({"bob@example.net"})) {
    return call("send", json{{"account_id", kA}, {"to", to}, {"subject", subject},
                             {"body_text", "hello"}});
  }
  std::string one(const std::string& query) {
    std::vector<std::string> rows = e.column(query);
    return rows.empty() ? "" : rows.front();
  }
  std::string queue_status(const std::string& queue_id) {
    return one("SELECT status FROM op_queue WHERE id='" + queue_id + "'");
  }
  // The newest audit row as [tool, target, result, detail].
  std::vector<std::string> last_audit() {
    std::string row = one(
        "SELECT json_array(tool,target,result,detail) FROM agent_audit ORDER BY rowid DESC "
        "LIMIT 1");
    return row.empty() ? std::vector<std::string>{} : json::parse(row).get<std::vector<std::string>>();
  }

  std::string agent_id, token;
  AccountDaemon e{seed};
};

json failure(const std::string& category, const std::string& message, bool retryable = false,
             const std::string& owner = "") {
  return refusal(category, message, retryable, owner);
}

TEST_F(AgentSendTest, SendIsHeldForTheWindowAndRecalledOnlyWhileHeld) {
  prefs({{"undo_window_sec", 300}});
  const int64_t before = now_epoch();
  json sent = send_mail("Lunch");
  ASSERT_TRUE(sent["ok"]) << sent;
  const json& r = sent["result"];
  EXPECT_EQ(r["tool"], "send");
  EXPECT_EQ(r["status"], "held");
  EXPECT_GE(r["release_at"].get<int64_t>(), before + 300);
  EXPECT_LE(r["release_at"].get<int64_t>(), now_epoch() + 300);
  const std::string send_id = r["send_id"];

  // The held item carries the draft as it was, under a Message-ID of the
  // account's domain, and the originating agent.
  const std::string queue_id = one("SELECT queue_id FROM agent_sends WHERE id='" + send_id + "'");
  EXPECT_EQ(queue_status(queue_id), "held");
  json payload = json::parse(one("SELECT payload_json FROM op_queue WHERE id='" + queue_id + "'"));
  EXPECT_EQ(payload["to"], json::array({"bob@example.net"}));
  EXPECT_EQ(payload["subject"], "Lunch");
  EXPECT_EQ(payload["agent_origin"], "writer");
  const std::string message_id = payload["message_id"];
  EXPECT_TRUE(message_id.starts_with("msg-") && message_id.ends_with("@example.org")) << message_id;
  EXPECT_EQ(last_audit(), (std::vector<std::string>{"send", message_id, "ok",
                                                    "to:bob@example.net subject:Lunch status:held"}));

  json status = call("send_status", json{{"send_id", send_id}})["result"];
  EXPECT_EQ(status, (json{{"tool", "send_status"}, {"send_id", send_id}, {"status", "held"},
                          {"account_id", kA}, {"draft_id", r["draft_id"]},
                          {"release_at", r["release_at"]}}));

  // Sending the same draft again while it is held would send the mail twice.
  EXPECT_EQ(call("send", json{{"draft_id", r["draft_id"]}})["error"],
            failure("local", "this draft belongs to a send that is awaiting approval or held",
                    false, kA));
  EXPECT_EQ(last_audit()[3], "draft_in_pending_send");
  EXPECT_EQ(one("SELECT COUNT(*) FROM op_queue"), "1");

  // The user's list shows it with its recipients as arrays.
  json listed = client().result("agent_send_list", json::object())["sends"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["to"], json::array({"bob@example.net"}));
  EXPECT_EQ(listed[0]["cc"], json::array());
  EXPECT_EQ(listed[0]["bcc"], json::array());
  EXPECT_EQ(listed[0]["agent_name"], "writer");
  EXPECT_EQ(listed[0]["message_id"], message_id);

  EXPECT_EQ(client().result("agent_send_recall", json{{"send_id", send_id}}),
            (json{{"send_id", send_id}, {"status", "recalled"}}));
  EXPECT_EQ(queue_status(queue_id), "");
  EXPECT_EQ(client().call("agent_send_recall", json{{"send_id", send_id}})["error"],
            failure("local", "send has already been dispatched and can no longer be recalled"));

  // Once a pass has released a send's item it may be leaving: no recall.
  std::string released = send_mail("Dinner")["result"]["send_id"];
  std::string released_item = one("SELECT queue_id FROM agent_sends WHERE id='" + released + "'");
  e.sql("UPDATE op_queue SET status='processing' WHERE id='" + released_item + "'");
  EXPECT_EQ(client().call("agent_send_recall", json{{"send_id", released}})["error"],
            failure("local", "send has already been dispatched and can no longer be recalled"));
  EXPECT_EQ(queue_status(released_item), "processing");
  EXPECT_EQ(one("SELECT status FROM agent_sends WHERE id='" + released + "'"), "held");
}

// An agent learns how its send stands only while it holds the send tier
// on the send's account, as for every send tool (send_status once
// answered whatever the agent's grant had become).
TEST_F(AgentSendTest, SendStatusNeedsTheSendTier) {
  const std::string send_id = send_mail("Lunch")["result"]["send_id"];
  const json no_tier =
      failure("local", "tool requires the draft/send tier on this account: send_status", false, kA);
  const struct {
    const char* tier;
    bool answered;
  } cases[] = {{"organize", false}, {"read", false}, {"none", false}, {"send", true}};
  for (const auto& c : cases) {
    grant(agent_id, kA, c.tier);
    json reply = call("send_status", json{{"send_id", send_id}});
    if (c.answered) {
      EXPECT_EQ(reply["result"]["status"], "held") << c.tier;
      EXPECT_EQ(last_audit()[2], "ok") << c.tier;
    } else {
      EXPECT_EQ(reply["error"], no_tier) << c.tier;
      EXPECT_EQ(last_audit(), (std::vector<std::string>{"send_status", send_id, "denied",
                                                        "tier_insufficient"}))
          << c.tier;
    }
  }
  // The send tier on another account is not the send's.
  grant(agent_id, kA, "read");
  grant(agent_id, kB, "send");
  EXPECT_EQ(call("send_status", json{{"send_id", send_id}})["error"], no_tier);
}

TEST_F(AgentSendTest, StrictSendWaitsForTheUser) {
  prefs({{"strict", true}, {"undo_window_sec", 60}});
  json first = send_mail("Contract")["result"];
  EXPECT_EQ(first["status"], "awaiting_confirmation");
  EXPECT_FALSE(first.contains("release_at"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM op_queue"), "0");

  // What the user approves is what leaves: the draft is the agent's no more.
  json edit = call("update_draft", json{{"draft_id", first["draft_id"]}, {"subject", "Changed"}});
  EXPECT_EQ(edit["ok"], false);
  EXPECT_EQ(last_audit()[2], "denied");
  EXPECT_EQ(one("SELECT subject FROM drafts WHERE id='" + first["draft_id"].get<std::string>() + "'"),
            "Contract");

  const int64_t before = now_epoch();
  json approved = client().result("agent_send_approve", json{{"send_id", first["send_id"]}});
  EXPECT_EQ(approved["status"], "held");
  EXPECT_GE(approved["release_at"].get<int64_t>(), before + 60);
  EXPECT_EQ(one("SELECT COUNT(*) FROM op_queue WHERE status='held'"), "1");
  EXPECT_EQ(client().call("agent_send_approve", json{{"send_id", first["send_id"]}})["error"],
            failure("local", "send is not awaiting confirmation"));
  EXPECT_EQ(client().call("agent_send_reject", json{{"send_id", first["send_id"]}})["error"],
            failure("local", "send is not awaiting confirmation"));

  std::string second = send_mail("Other")["result"]["send_id"];
  EXPECT_EQ(client().result("agent_send_reject", json{{"send_id", second}}),
            (json{{"send_id", second}, {"status", "rejected"}}));
  EXPECT_EQ(client().call("agent_send_approve", json{{"send_id", "ags-none"}})["error"],
            failure("local", "agent send not found"));

  // A revoked agent's waiting send can still be decided on; a deleted
  // draft cannot be approved and the send keeps waiting.
  json third = send_mail("Third")["result"];
  client().result("agent_revoke", json{{"agent_id", agent_id}});
  e.sql("DELETE FROM drafts WHERE id='" + third["draft_id"].get<std::string>() + "'");
  EXPECT_EQ(client().call("agent_send_approve", json{{"send_id", third["send_id"]}})["error"],
            failure("local", "draft no longer exists"));
  EXPECT_EQ(one("SELECT status FROM agent_sends WHERE id='" + third["send_id"].get<std::string>() +
                "'"),
            "awaiting_confirmation");
  EXPECT_EQ(client().result("agent_send_recall", json{{"send_id", third["send_id"]}})["status"],
            "recalled");
}

// The user who drops a held send's item from the queue takes the send
// back: it reads recalled, to the user and to the agent, and is never said
// released once its window ends, as nothing went.
TEST_F(AgentSendTest, ASendWhoseHeldItemTheUserDroppedIsRecalled) {
  prefs({{"undo_window_sec", 300}});
  const std::string send_id = send_mail("Dropped")["result"]["send_id"];
  const std::string queue_id = one("SELECT queue_id FROM agent_sends WHERE id='" + send_id + "'");
  EXPECT_EQ(client().result("queue_drop", json{{"queue_id", queue_id}}), (json{{"dropped", queue_id}}));
  auto status = [&] { return one("SELECT status || ' ' || detail FROM agent_sends WHERE id='" + send_id + "'"); };
  EXPECT_EQ(status(), "recalled queue item dropped");
  e.sql("UPDATE agent_sends SET release_at=0 WHERE id='" + send_id + "'");  // the window ends
  // The queue worker runs a pass every few seconds.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(status(), "recalled queue item dropped");
  EXPECT_EQ(call("send_status", json{{"send_id", send_id}})["result"]["status"], "recalled");
  EXPECT_EQ(client().result("agent_send_list", json::object())["sends"][0]["status"], "recalled");
  EXPECT_EQ(client().call("agent_send_recall", json{{"send_id", send_id}})["error"],
            failure("local", "send has already been dispatched and can no longer be recalled"));
}

// Deleting its draft withdraws a send, strict or not: one awaiting the user
// cannot be approved, and one held is recalled when its window ends instead
// of going out.
TEST_F(AgentSendTest, ASendWhoseDraftTheUserDeletedNeverGoes) {
  prefs({{"undo_window_sec", 300}});
  json held = send_mail("Held")["result"];
  const std::string held_id = held["send_id"];
  const std::string queue_id = one("SELECT queue_id FROM agent_sends WHERE id='" + held_id + "'");
  ASSERT_EQ(queue_status(queue_id), "held");
  client().result("delete_draft", json{{"draft_id", held["draft_id"]}});
  e.sql("UPDATE agent_sends SET release_at=0 WHERE id='" + held_id + "'");  // the window ends
  std::string status = "held";
  // The queue worker runs a pass every few seconds.
  for (int i = 0; i < 150 && status == "held"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = one("SELECT status FROM agent_sends WHERE id='" + held_id + "'");
  }
  EXPECT_EQ(status, "recalled");
  EXPECT_EQ(one("SELECT COUNT(*) FROM op_queue"), "0");
  EXPECT_EQ(call("send_status", json{{"send_id", held_id}})["result"]["status"], "recalled");

  prefs({{"strict", true}});
  json waiting = send_mail("Waiting")["result"];
  client().result("delete_draft", json{{"draft_id", waiting["draft_id"]}});
  EXPECT_EQ(client().call("agent_send_approve", json{{"send_id", waiting["send_id"]}})["error"],
            failure("local", "draft no longer exists"));
  EXPECT_EQ(one("SELECT status FROM agent_sends WHERE id='" +
                waiting["send_id"].get<std::string>() + "'"),
            "awaiting_confirmation");
  EXPECT_EQ(one("SELECT COUNT(*) FROM op_queue"), "0");
}

// Revoking an agent leaves its sends to the user: the reply names those
// held or awaiting approval, which still go out unless the user recalls or
// rejects them.
TEST_F(AgentSendTest, RevokingAnAgentNamesTheSendsItLeavesToTheUser) {
  prefs({{"undo_window_sec", 300}});
  json held = send_mail("Held")["result"];
  json recalled = send_mail("Recalled")["result"];
  client().result("agent_send_recall", json{{"send_id", recalled["send_id"]}});
  prefs({{"strict", true}});
  json waiting = send_mail("Waiting", {"ann@example.net", "cy@example.net"})["result"];

  json revoked = client().result("agent_revoke", json{{"agent_id", agent_id}});
  EXPECT_EQ(revoked, (json{{"revoked", agent_id},
                           {"pending_sends",
                            {{{"id", held["send_id"]},
                              {"status", "held"},
                              {"account_id", kA},
                              {"to", {"bob@example.net"}},
                              {"subject", "Held"},
                              {"release_at", held["release_at"]}},
                             {{"id", waiting["send_id"]},
                              {"status", "awaiting_confirmation"},
                              {"account_id", kA},
                              {"to", {"ann@example.net", "cy@example.net"}},
                              {"subject", "Waiting"},
                              {"release_at", 0}}}}}));
  // They are still the user's to decide on.
  EXPECT_EQ(client().result("agent_send_approve", json{{"send_id", waiting["send_id"]}})["status"],
            "held");
  EXPECT_EQ(client().result("agent_send_recall", json{{"send_id", held["send_id"]}})["status"],
            "recalled");
}

// A send an earlier engine recorded kept no copy of its mail: it is
// approved from its draft only while the draft still shows what the user
// was shown.
TEST_F(AgentSendTest, ASendRecordedWithoutItsMailGoesOnlyAsItWasShown) {
  prefs({{"strict", true}});
  json changed = send_mail("Old")["result"];
  json kept = send_mail("Kept")["result"];
  e.sql("UPDATE agent_sends SET mail_json='', shown_json=''");
  e.sql("DELETE FROM agent_send_mails");
  client().result("save_draft", json{{"draft_id", changed["draft_id"]},
                                     {"account_id", kA},
                                     {"to", {"bob@example.net"}},
                                     {"bcc", {"hidden@example.net"}},
                                     {"subject", "Old"}});
  EXPECT_EQ(client().call("agent_send_approve", json{{"send_id", changed["send_id"]}})["error"],
            failure("local", "the draft changed after the agent asked to send it; reject this send"));
  EXPECT_EQ(one("SELECT COUNT(*) FROM op_queue"), "0");
  EXPECT_EQ(client().result("agent_send_approve", json{{"send_id", kept["send_id"]}})["status"], "held");
  json payload = json::parse(one("SELECT payload_json FROM op_queue"));
  EXPECT_EQ(payload["to"], json::array({"bob@example.net"}));
  EXPECT_EQ(payload["subject"], "Kept");
}

TEST_F(AgentSendTest, HourlyCapAndRefusalsKeepTheDraft) {
  prefs({{"hourly_cap", 2}, {"undo_window_sec", 300}});
  std::string first = send_mail("one")["result"]["send_id"];
  ASSERT_EQ(send_mail("two")["result"]["status"], "held");
  json third = send_mail("three");
  ASSERT_EQ(third["ok"], false);
  const std::string message = third["error"]["message"];
  EXPECT_TRUE(message.starts_with("hourly send cap reached (2/hour); the draft is preserved as dft-"))
      << message;
  EXPECT_EQ(last_audit()[3], "hourly_cap_reached");
  // The draft named in the refusal can be sent by id once a place is free.
  const std::string kept = message.substr(message.rfind(' ') + 1);
  client().result("agent_send_recall", json{{"send_id", first}});
  EXPECT_EQ(call("send", json{{"draft_id", kept}})["result"]["status"], "held");

  // Nobody to send to: refused before anything is recorded.
  const std::string rows = one("SELECT COUNT(*) FROM agent_sends");
  for (const json& to : {json::array(), json::array({""}), json::array({" , "})}) {
    EXPECT_EQ(send_mail("nobody", to)["error"],
              failure("protocol", "the draft has no recipients", false, kA))
        << to;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_sends"), rows);

  prefs({{"hourly_cap", 0}});
  EXPECT_TRUE(send_mail("zero")["error"]["message"].get<std::string>().starts_with(
      "this agent's hourly send cap is 0 (draft-only); the draft is preserved as dft-"));
  // Another account, where the agent may not send.
  EXPECT_EQ(call("send", json{{"account_id", kB}, {"to", {"x@y.z"}}})["error"],
            failure("local", "tool requires the draft/send tier on this account: send", false, kB));
}

// An address holding a line break would end the SMTP command it goes
// into and make the rest a command of its own (another recipient): such a
// send is refused before anything is recorded, on every road to the queue.
TEST_F(AgentSendTest, ARecipientThatWouldRewriteTheEnvelopeIsRefused) {
  const std::string injected = "bob@example.net\r\nRCPT TO:<evil@example.net>";
  const json cases[] = {
      {{"to", {injected}}},
      {{"to", {"bob@example.net"}}, {"cc", {"carol@example.net\n"}}},
      {{"to", {"bob@example.net"}}, {"bcc", {std::string("dan@example.net\0x", 17)}}},
  };
  for (json args : cases) {
    SCOPED_TRACE(args.dump());
    args["account_id"] = kA;
    EXPECT_EQ(call("send", args)["error"],
              failure("protocol", "a recipient address contains CR, LF or NUL", false, kA));
    EXPECT_EQ(last_audit()[3], "unsafe_recipient");
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_sends"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM op_queue"), "0");

  // A send waiting for the user whose draft the user's client changed
  // since: what is approved is the mail as the send was recorded.
  prefs({{"strict", true}});
  json waiting = send_mail("Later")["result"];
  client().result("save_draft", json{{"draft_id", waiting["draft_id"]},
                                     {"account_id", kA},
                                     {"to", {injected}},
                                     {"subject", "Changed"}});
  EXPECT_EQ(client().result("agent_send_approve", json{{"send_id", waiting["send_id"]}})["status"],
            "held");
  json payload = json::parse(one("SELECT payload_json FROM op_queue"));
  EXPECT_EQ(payload["to"], json::array({"bob@example.net"}));
  EXPECT_EQ(payload["subject"], "Later");
}

TEST_F(AgentSendTest, ASendWhoseItemCannotBeQueuedLeavesNothingBehind) {
  e.sql("CREATE TRIGGER refuse_items BEFORE INSERT ON op_queue BEGIN SELECT RAISE(ABORT, 'no'); "
        "END");
  EXPECT_EQ(send_mail("Lost")["error"], failure("local", "cannot record the send", true, kA));
  EXPECT_EQ(last_audit()[3], "send_row_failed");
  // Nothing a later pass could report as released or count under the cap.
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_sends"), "0");
  e.sql("DROP TRIGGER refuse_items");
  EXPECT_EQ(send_mail("Kept")["result"]["status"], "held");
}

TEST_F(AgentSendTest, TheUserSeesEveryRecipientOfASend) {
  prefs({{"strict", true}});
  json sent = call("send", json{{"account_id", kA},
                                {"to", {"bob@example.net"}},
                                {"cc", {"carol@example.net", "\"Lee, Dan\" <dan@example.net>"}},
                                {"bcc", {"Team: eve@example.net, fay@example.net;"}},
                                {"subject", "Plans"}});
  ASSERT_TRUE(sent["ok"]) << sent;
  EXPECT_EQ(last_audit()[3],
            "to:bob@example.net cc:carol@example.net, \"Lee, Dan\" <dan@example.net> "
            "bcc:Team: eve@example.net, fay@example.net; subject:Plans status:awaiting_confirmation");
  // Each recipient is shown whole: a display name's comma does not split it.
  json listed = client().result("agent_send_list", json::object())["sends"][0];
  EXPECT_EQ(listed["to"], json::array({"bob@example.net"}));
  EXPECT_EQ(listed["cc"], json::array({"carol@example.net", "\"Lee, Dan\" <dan@example.net>"}));
  EXPECT_EQ(listed["bcc"], json::array({"eve@example.net", "fay@example.net"}));

  // What the user approves is what goes out.
  client().result("agent_send_approve", json{{"send_id", sent["result"]["send_id"]}});
  json payload = json::parse(one("SELECT payload_json FROM op_queue"));
  EXPECT_EQ(payload["cc"], listed["cc"]);
  EXPECT_EQ(payload["bcc"], json::array({"Team: eve@example.net, fay@example.net;"}));
}

// A display name cannot hide the address after it from the user who
// approves: each reordering mark or zero-width character in a recipient
// shows as U+FFFD in the send list ("Bob <U+202E>gro.elpmaxe@bob" showed
// the address reversed, as another). The mail goes as the agent wrote it.
TEST_F(AgentSendTest, ARecipientsDisplayNameCannotHideItsAddress) {
  prefs({{"strict", true}, {"hourly_cap", 100}});
  const struct {
    const char* written;
    const char* shown;
  } cases[] = {
      {"\"Bob \xE2\x80\xAEgro.elpmaxe@bob\" <eve@example.net>",
       "\"Bob \xEF\xBF\xBDgro.elpmaxe@bob\" <eve@example.net>"},
      {"\"\xE2\x81\xA7" "Ann\xE2\x81\xA9\" <ann@example.net>",
       "\"\xEF\xBF\xBD" "Ann\xEF\xBF\xBD\" <ann@example.net>"},
      {"\"Carol\xE2\x80\x8B\" <carol@example.net>",
       "\"Carol\xEF\xBF\xBD\" <carol@example.net>"},
      {"\"Dan\xEF\xBB\xBF\" <dan@example.net>", "\"Dan\xEF\xBF\xBD\" <dan@example.net>"},
      {"\"Plain Name\" <plain@example.net>", "\"Plain Name\" <plain@example.net>"},
  };
  for (const auto& c : cases) {
    json sent = call("send", json{{"account_id", kA}, {"to", {c.written}}, {"cc", {c.written}},
                                  {"subject", "Hi"}});
    ASSERT_EQ(sent["ok"], true) << sent;
    const std::string send_id = sent["result"]["send_id"];
    const json sends = client().result("agent_send_list", json::object())["sends"];
    json listed;
    for (const json& send : sends) {
      if (send["id"] == send_id) listed = send;
    }
    EXPECT_EQ(listed["to"], json::array({c.shown})) << c.written;
    EXPECT_EQ(listed["cc"], json::array({c.shown})) << c.written;
    client().result("agent_send_approve", json{{"send_id", send_id}});
    json payload = json::parse(one("SELECT payload_json FROM op_queue WHERE id=(SELECT queue_id FROM "
                                   "agent_sends WHERE id='" + send_id + "')"));
    EXPECT_EQ(payload["to"], json::array({c.written}));
  }
}

// The user approves what they see: each listed send shows the mail that
// approval sends, bodies and attachments included, and not a later edit
// of its draft by the user.
TEST_F(AgentSendTest, TheUserSeesTheMailApprovalSends) {
  prefs({{"strict", true}});
  json sent = call("send", json{{"account_id", kA},
                                {"to", {"bob@example.net"}},
                                {"subject", "Plans"},
                                {"body_text", "Monday at nine."},
                                {"body_html", "<p>Monday at <b>nine</b>.</p>"}})["result"];
  client().result("save_draft", json{{"draft_id", sent["draft_id"]},
                                     {"account_id", kA},
                                     {"to", {"bob@example.net"}},
                                     {"subject", "Plans"},
                                     {"body_text", "Tuesday instead."}});
  json listed = client().result("agent_send_list", json::object())["sends"][0];
  EXPECT_EQ(listed["body_text"], "Monday at nine.");
  EXPECT_EQ(listed["body_html"], "<p>Monday at <b>nine</b>.</p>");
  EXPECT_EQ(listed["attachments"], json::array());

  client().result("agent_send_approve", json{{"send_id", sent["send_id"]}});
  json payload = json::parse(one("SELECT payload_json FROM op_queue"));
  EXPECT_EQ(payload["body_text"], listed["body_text"]);
  EXPECT_EQ(payload["body_html"], listed["body_html"]);
  EXPECT_EQ(attachment_summaries(payload), listed["attachments"]);
  EXPECT_EQ(client().result("agent_send_list", json::object())["sends"][0]["body_text"],
            "Monday at nine.");
}

// The mail a send carries is kept apart from its row, which listings read;
// a send of an earlier engine kept it in its row, with nothing made to
// show: it is shown and goes with that mail.
TEST_F(AgentSendTest, ASendOfAnEarlierEngineGoesWithTheMailItsRowKept) {
  prefs({{"strict", true}});
  json sent = call("send", json{{"account_id", kA},
                                {"to", {"bob@example.net"}},
                                {"subject", "Plans"},
                                {"body_text", "Monday at nine."}})["result"];
  EXPECT_EQ(one("SELECT mail_json FROM agent_sends"), "");
  EXPECT_EQ(json::parse(one("SELECT mail_json FROM agent_send_mails WHERE send_id='" +
                            sent["send_id"].get<std::string>() + "'"))["body_text"],
            "Monday at nine.");
  e.sql("UPDATE agent_sends SET shown_json='', mail_json=(SELECT m.mail_json FROM "
        "agent_send_mails m WHERE m.send_id=agent_sends.id)");
  e.sql("DELETE FROM agent_send_mails");
  client().result("save_draft", json{{"draft_id", sent["draft_id"]},
                                     {"account_id", kA},
                                     {"to", {"bob@example.net"}},
                                     {"subject", "Plans"},
                                     {"body_text", "Tuesday instead."}});
  EXPECT_EQ(client().result("agent_send_list", json::object())["sends"][0]["body_text"],
            "Monday at nine.");
  client().result("agent_send_approve", json{{"send_id", sent["send_id"]}});
  json payload = json::parse(one("SELECT payload_json FROM op_queue"));
  EXPECT_EQ(payload["subject"], "Plans");
  EXPECT_EQ(payload["body_text"], "Monday at nine.");
}

// The engine's resident memory at its peak since the peak was last reset,
// in MiB, and that reset.
double peak_mib(const EngineDaemon& daemon) {
  std::ifstream in("/proc/" + std::to_string(daemon.pid()) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}
void reset_peak(const EngineDaemon& daemon) {
  std::ofstream("/proc/" + std::to_string(daemon.pid()) + "/clear_refs") << "5";
}

// What a send's attachments become is bounded before any is read: each
// stored attachment named once, and all of them together no more than a
// person's mail carries (25 MiB). A draft naming one 1 MiB file 100 times
// took 20 s and 769 MB and stored a 140 MB queue item. The approval list
// shows names and sizes without reading the attachments' bytes (it took
// 1.26 GB to show that one send).
TEST_F(AgentSendTest, ASendsAttachmentsAreBoundedAndListedWithoutTheirBytes) {
  prefs({{"strict", true}});
  // Stored attachments of kA's mail, by bulk import of local files.
  TempDir files;
  const std::string session =
      client().result("bulk_import_begin", json{{"account_id", kA}})["session_id"];
  client().result("bulk_import_folders", json{{"session_id", session}, {"folders", {"INBOX"}}});
  auto attachment = [&](const std::string& name, size_t bytes) {
    const std::string path = files.file(name);
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'z');
    client().result("bulk_import_messages",
                    json{{"session_id", session},
                         {"folder", "INBOX"},
                         {"messages", {{{"subject", name},
                                        {"message_id", "<" + name + "@example.org>"},
                                        {"attachments", {{{"filename", name},
                                                          {"mime_type", "application/pdf"},
                                                          {"source_path", path}}}}}}}});
    return one("SELECT a.id FROM attachments a JOIN messages m ON m.id=a.message_id WHERE "
               "m.subject='" + name + "'");
  };
  const std::string small = attachment("small.pdf", 1 << 20);
  const std::string big = attachment("big.pdf", 20 << 20);
  const std::string other = attachment("other.pdf", 6 << 20);

  const struct {
    json ids;
    const char* detail;
    std::string message;
  } refused[] = {
      {{small, small}, "attachment_repeated", "attachment named more than once: " + small},
      {{small, big, small}, "attachment_repeated", "attachment named more than once: " + small},
      {json(std::vector<std::string>(100, small)), "attachment_repeated",
       "attachment named more than once: " + small},
      {{big, other}, "attachments_too_large",
       "attachments too large to send together (at most 26214400 bytes)"},
  };
  for (const auto& r : refused) {
    json reply = call("send", json{{"account_id", kA},
                                   {"to", {"bob@example.net"}},
                                   {"subject", "Files"},
                                   {"attachment_ids", r.ids}});
    EXPECT_EQ(reply["error"], failure("protocol", r.message, false, kA)) << r.ids;
    EXPECT_EQ(last_audit()[3], r.detail) << r.ids;
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_sends"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM op_queue"), "0");

  // Within the bound they go, and the list shows them by name and size.
  for (int i = 0; i < 3; ++i) {
    json sent = call("send", json{{"account_id", kA},
                                  {"to", {"bob@example.net"}},
                                  {"subject", "Files " + std::to_string(i)},
                                  {"attachment_ids", {other, small}}});
    ASSERT_EQ(sent["ok"], true) << sent;
  }
  reset_peak(e.daemon());
  const double before = peak_mib(e.daemon());
  json listed = client().result("agent_send_list", json::object())["sends"];
  ASSERT_EQ(listed.size(), 3u);
  for (const json& send : listed) {
    EXPECT_EQ(send["attachments"],
              json::array({{{"filename", "other.pdf"}, {"mime_type", "application/pdf"}, {"size_bytes", 6 << 20}},
                            {{"filename", "small.pdf"}, {"mime_type", "application/pdf"}, {"size_bytes", 1 << 20}}}));
  }
  // Three mails of 9 MiB of base64 each are not read to show them.
  const double grown = peak_mib(e.daemon()) - before;
  std::cerr << "list grew " << grown << " MiB\n";
  EXPECT_LT(grown, 8) << "the list read the attachments' bytes";
}

TEST_F(AgentSendTest, NoCallIsAnsweredWithoutItsAuditRow) {
  const std::string draft =
      call("create_draft", json{{"account_id", kA}, {"subject", "Kept"}})["result"]["draft"]["id"];
  const std::string question =
      client().result("agent_ask", json{{"text", "Why?"}, {"agent_id", agent_id}})["question_id"];
  e.sql("CREATE TRIGGER refuse_audit BEFORE INSERT ON agent_audit BEGIN SELECT RAISE(ABORT, 'no'); "
        "END");
  const json unrecorded = failure("local", "cannot record the call in the audit log", true);
  EXPECT_EQ(call("list_drafts", json{{"account_id", kA}})["error"], unrecorded);
  EXPECT_EQ(call("send_status", json{{"send_id", "ags-none"}})["error"], unrecorded);
  // A draft written by a call that was refused is not kept: trying again
  // writes it once.
  EXPECT_EQ(call("create_draft", json{{"account_id", kA}, {"subject", "Twice?"}})["error"],
            unrecorded);
  EXPECT_EQ(call("update_draft", json{{"draft_id", draft}, {"subject", "Changed"}})["error"],
            unrecorded);
  EXPECT_EQ(e.column("SELECT subject FROM drafts"), std::vector<std::string>{"Kept"});
  // A send is stored with its audit row or not at all: trying again sends
  // it once.
  EXPECT_EQ(send_mail("Audited")["error"], unrecorded);
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_sends"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM op_queue"), "0");
  // An answer is kept with its audit row or not at all.
  EXPECT_EQ(call("answer_question", json{{"question_id", question}, {"answer", "Because."}})["error"],
            unrecorded);
  EXPECT_EQ(one("SELECT status || answer FROM agent_questions"), "pending");

  e.sql("DROP TRIGGER refuse_audit");
  EXPECT_EQ(call("answer_question", json{{"question_id", question}, {"answer", "Because."}})["ok"],
            true);
  EXPECT_EQ(send_mail("Audited")["result"]["status"], "held");
  EXPECT_EQ(one("SELECT COUNT(*) FROM agent_sends"), "1");
  EXPECT_EQ(last_audit()[2], "ok");
}

TEST_F(AgentSendTest, DraftsBelongToTheAgentThatWroteThem) {
  auto [other_id, other_token] = register_agent("other");
  grant(other_id, kA, "send");
  json mine = call("create_draft", json{{"account_id", kA}, {"to", {"a@b.c"}}, {"subject", "mine"},
                                        {"draft_id", "ignored"}})["result"];
  const std::string my_draft = mine["draft"]["id"];
  EXPECT_NE(my_draft, "ignored");
  EXPECT_EQ(mine["draft"]["extra"], (json{{"agent_id", agent_id}, {"agent_name", "writer"}}));
  call("create_draft", json{{"account_id", kA}, {"subject", "theirs"}}, other_token);
  client().result("save_draft", json{{"account_id", kA}, {"subject", "the user's"}});

  json listed = call("list_drafts", json{{"account_id", kA}})["result"]["drafts"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["draft_id"], my_draft);
  EXPECT_EQ(listed[0]["to"], json::array({"a@b.c"}));

  json updated = call("update_draft", json{{"draft_id", my_draft}, {"subject", "new"}})["result"];
  EXPECT_EQ(updated["draft"]["subject"], "new");
  EXPECT_EQ(updated["draft"]["to"], json::array({"a@b.c"}));
  EXPECT_EQ(call("get_draft", json{{"draft_id", my_draft}}, other_token)["error"],
            failure("local", "this draft does not belong to this agent", false, kA));
  EXPECT_EQ(call("get_draft", json{{"draft_id", "dft-none"}})["error"],
            failure("local", "draft not found"));
  EXPECT_EQ(call("list_drafts", json::object())["error"],
            failure("protocol", "account_id is required"));
}

// An agent writes drafts as a person would: one of more than 1 MiB of
// text, and a 101st draft on an account that no send carries, are refused
// and leave nothing behind; a draft sent, or one the user deleted, makes
// room again. Another agent, and the user, are not counted.
TEST_F(AgentSendTest, AnAgentsDraftsAreBoundedAsAPersonsWriting) {
  const json too_large =
      failure("protocol", "draft too large (at most 1048576 bytes of text)", false, kA);
  const std::string mib(1 << 20, 'x');
  const std::string drafts = "SELECT COUNT(*) FROM drafts";
  EXPECT_EQ(call("create_draft", json{{"account_id", kA}, {"body_text", mib + "y"}})["error"],
            too_large);
  EXPECT_EQ(last_audit()[3], "draft_too_large");
  // Every text counts: subject, bodies, addresses.
  EXPECT_EQ(call("send", json{{"account_id", kA}, {"to", {"a@b.c"}}, {"body_html", mib}})["error"],
            too_large);
  EXPECT_EQ(one(drafts), "0");
  json full = call("create_draft", json{{"account_id", kA}, {"subject", "12345"},
                                        {"body_text", mib.substr(5)}});
  ASSERT_EQ(full["ok"], true) << full;
  const std::string full_id = full["result"]["draft"]["id"];
  // A change that makes it too large leaves it as it was.
  EXPECT_EQ(call("update_draft", json{{"draft_id", full_id}, {"subject", "123456"}})["error"],
            too_large);
  EXPECT_EQ(one("SELECT subject FROM drafts WHERE id='" + full_id + "'"), "12345");

  for (int i = 1; i < 100; ++i) {
    ASSERT_EQ(call("create_draft", json{{"account_id", kA}, {"to", {"a@b.c"}},
                                        {"subject", std::to_string(i)}})["ok"],
              true)
        << i;
  }
  const json too_many = failure("local",
                                "too many unsent drafts on this account (at most 100): send them, "
                                "or ask the user to delete some",
                                false, kA);
  EXPECT_EQ(call("create_draft", json{{"account_id", kA}, {"subject", "101"}})["error"], too_many);
  EXPECT_EQ(last_audit()[3], "too_many_drafts");
  EXPECT_EQ(send_mail("makes a draft")["error"], too_many);
  EXPECT_EQ(one(drafts), "100");
  // The others still write theirs, and the agent still changes its own.
  auto [other_id, other_token] = register_agent("other");
  grant(other_id, kA, "send");
  EXPECT_EQ(call("create_draft", json{{"account_id", kA}}, other_token)["ok"], true);
  client().result("save_draft", json{{"account_id", kA}, {"subject", "the user's"}});
  EXPECT_EQ(call("update_draft", json{{"draft_id", full_id}, {"subject", "1"}})["ok"], true);

  const std::string sent = one("SELECT id FROM drafts WHERE subject='1' AND to_json LIKE '%a@b.c%'");
  EXPECT_EQ(call("send", json{{"draft_id", sent}})["result"]["status"], "held");
  EXPECT_EQ(call("create_draft", json{{"account_id", kA}})["ok"], true);
  EXPECT_EQ(call("create_draft", json{{"account_id", kA}})["error"], too_many);
  client().result("delete_draft", json{{"draft_id", full_id}});
  EXPECT_EQ(call("create_draft", json{{"account_id", kA}})["ok"], true);
}

TEST_F(AgentSendTest, QuestionsGoToAnAgentAndAreAnsweredOnce) {
  auto [later_id, later_token] = register_agent("later");
  // No default: the agent registered last.
  json asked = client().result("agent_ask", json{{"text", std::string(20000, 'q')}});
  EXPECT_EQ(asked["agent_id"], later_id);
  EXPECT_EQ(client().call("agent_ask", json{{"text", std::string(20001, 'q')}})["error"],
            failure("protocol", "question text is required (max 20000 chars)"));
  client().result("agent_set_default", json{{"agent_id", agent_id}});
  const std::string question = client().result("agent_ask", json{{"text", "Why?"}})["question_id"];

  json pending = call("list_questions", json::object())["result"]["questions"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["text"], "Why?");
  EXPECT_EQ(call("answer_question", json{{"question_id", question}, {"answer", "x"}}, later_token)
                ["error"],
            failure("local", "this question was not addressed to this agent"));
  EXPECT_EQ(call("answer_question",
                 json{{"question_id", question}, {"answer", std::string(20001, 'a')}})["error"],
            failure("protocol", "answer is required (max 20000 chars)"));
  // An answer the store does not take is a failure worth another try, not
  // a question answered already.
  e.sql("CREATE TRIGGER refuse_answer BEFORE UPDATE ON agent_questions BEGIN "
        "SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(call("answer_question", json{{"question_id", question}, {"answer", "x"}})["error"],
            failure("local", "cannot store the answer", true));
  EXPECT_EQ(last_audit(), (std::vector<std::string>{"answer_question", question, "failed",
                                                     "answer_not_stored"}));
  e.sql("DROP TRIGGER refuse_answer");
  EXPECT_EQ(call("answer_question",
                 json{{"question_id", question}, {"answer", std::string(20000, 'a')}})["result"],
            (json{{"tool", "answer_question"}, {"question_id", question}, {"answered", true}}));
  EXPECT_EQ(call("answer_question", json{{"question_id", question}, {"answer", "again"}})["error"],
            failure("local", "question is not pending"));
  EXPECT_TRUE(call("list_questions", json::object())["result"]["questions"].empty());

  json listed = client().result("agent_questions_list", json{{"limit", 0}});
  EXPECT_EQ(listed["questions"].size(), 1u);
  EXPECT_EQ(listed["default_agent_id"], agent_id);
  const json all = client().result("agent_questions_list", json::object());
  for (const json& q : all["questions"]) {
    EXPECT_EQ(q["status"], q["id"] == question ? "answered" : "pending");
  }
  EXPECT_EQ(client().result("agent_question_delete", json{{"question_id", question}}),
            (json{{"deleted", question}}));
  EXPECT_EQ(client().call("agent_question_delete", json{{"question_id", question}})["error"],
            failure("local", "question not found"));

  client().result("agent_revoke", json{{"agent_id", agent_id}});
  EXPECT_EQ(client().call("agent_ask", json{{"text", "Still there?"}})["error"],
            failure("local", "agent is revoked"));
}

TEST_F(AgentSendTest, QueuePassReleasesASendWhoseWindowEnded) {
  prefs({{"undo_window_sec", 0}});
  std::string send_id = send_mail("Now")["result"]["send_id"];
  std::string detail;
  // The queue worker runs a pass every few seconds.
  for (int i = 0; i < 150 && detail.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    detail = one("SELECT detail FROM agent_sends WHERE id='" + send_id + "' AND status='released'");
  }
  EXPECT_EQ(detail, "released at undo-window end");
  EXPECT_EQ(client().call("agent_send_recall", json{{"send_id", send_id}})["error"],
            failure("local", "send has already been dispatched and can no longer be recalled"));
}

// A report with a file, in the test user's INBOX: the file's bytes hold
// every byte value.
std::string report_pdf() {
  std::string bytes = "%PDF-1.4\n";
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

std::string report_message() {
  return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: report\r\n"
         "Message-ID: <report@example.org>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain\r\n\r\nThe report.\r\n"
         "--b\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         base64_encode(report_pdf()) + "\r\n--b--\r\n";
}

// An agent holding the send tier on the test user's account, whose mail
// goes to the harness's submission server at once (no undo window).
class AgentMailSend : public AgentMailTest {
 protected:
  void SetUp() override {
    AgentMailTest::SetUp();
    mailbox->append("INBOX", report_message());
    start_with_agent();
    grant(kAccount, "send");
    sql("UPDATE accounts SET smtp_host='127.0.0.1', smtp_tls=0, smtp_port=" +
        std::to_string(peers::port("SMTP_PORT_PLAIN")) + " WHERE id='" + kAccount + "'");
    prefs({{"undo_window_sec", 0}, {"hourly_cap", 10000}});
  }

  void prefs(const json& p) {
    json args{{"agent_id", agent_id}};
    args.update(p);
    client->result("agent_set_send_prefs", args);
  }

  json call_on(EngineClient& on, const std::string& tool, const json& tool_args) {
    return on.call("agent_call", json{{"token", token}, {"tool", tool}, {"args", tool_args}});
  }
};

// The files an agent's draft names go with its mail: attachments stored
// with the account's mail, shown to the user with name, type and size
// before approval, and delivered. A send naming one that cannot go is
// refused before anything is stored or queued.
TEST_F(AgentMailSend, TheAttachmentsADraftNamesAreShownAndDelivered) {
  prefs({{"strict", true}});
  const json attachment =
      client->result("get_message", {{"message_id", id_of("report")}})["attachments"][0];
  const std::string rcpt = "files-" + make_id("t") + "@example.test";
  json sent = call("send", {{"account_id", kAccount},
                            {"to", {rcpt}},
                            {"subject", "The report"},
                            {"body_text", "Attached."},
                            {"attachment_ids", {attachment["id"]}}});
  ASSERT_EQ(sent["ok"], true) << sent;
  json listed = client->result("agent_send_list", json::object())["sends"][0];
  EXPECT_EQ(listed["attachments"],
            json::array({{{"filename", "report.pdf"},
                          {"mime_type", "application/pdf"},
                          {"size_bytes", report_pdf().size()}}}));
  client->result("agent_send_approve", {{"send_id", sent["result"]["send_id"]}});
  // The queue worker releases held sends every few seconds.
  std::vector<std::string> mails = delivered_to(rcpt, 30000);
  ASSERT_EQ(mails.size(), 1u);
  Message delivered;
  parse_eml(mails[0], delivered);
  ASSERT_EQ(delivered.attachments.size(), 1u);
  EXPECT_EQ(delivered.attachments[0].filename, "report.pdf");
  EXPECT_EQ(delivered.attachments[0].mime_type, "application/pdf");
  EXPECT_EQ(delivered.attachments[0].content, report_pdf());
  EXPECT_EQ(delivered.body_text.find("Attached."), 0u) << delivered.body_text;

  // What cannot go: an id of nothing, another account's attachment, and
  // one whose file is no longer on this computer.
  const std::string theirs =
      client->result("get_message", {{"message_id", client->result("import_eml", {
          {"account_id", other}, {"folder", "INBOX"}, {"raw", report_message()}})["id"]}})
          ["attachments"][0]["id"];
  const std::string sends = sql_text("SELECT COUNT(*) FROM agent_sends");
  auto refused = [&](const json& id) {
    json reply = call("send", {{"account_id", kAccount}, {"to", {rcpt}}, {"subject", "Again"},
                               {"attachment_ids", {id}}});
    EXPECT_EQ(last_audit()[4], "attachment_unavailable");
    return reply.value("error", json());
  };
  EXPECT_EQ(refused("att-none"),
            refusal("local", "attachment not found in this account: att-none", false, kAccount));
  EXPECT_EQ(refused(theirs), refusal("local", "attachment not found in this account: " + theirs,
                                     false, kAccount));
  std::filesystem::remove(attachment["local_path"].get<std::string>());
  EXPECT_EQ(refused(attachment["id"]),
            refusal("local",
                    "attachment bytes are not stored on this computer: " +
                        attachment["id"].get<std::string>(),
                    false, kAccount));
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM agent_sends"), sends);
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue WHERE status='held'"), "0");
}

// The agent sends a draft and changes it (adding a Bcc) on two connections
// at the same moment, round after round in an order drawn from a fixed
// seed, and the user approves every send that waits. Whichever lands
// first, every mail goes only to recipients the user's send list and the
// send's audit row show.
TEST_F(AgentMailSend, NoMailGoesToARecipientTheUserWasNotShown) {
  constexpr int kRounds = 24;
  const std::string tag = make_id("race");
  std::mt19937 random(57001);
  std::uniform_int_distribution<int> pause_us(0, 1500);
  EngineClient sender(*daemon), editor(*daemon);
  int edits_landed = 0;
  for (bool strict : {false, true}) {
    prefs({{"strict", strict}});
    for (int r = 0; r < kRounds; ++r) {
      const std::string round = tag + (strict ? "-s" : "-h") + std::to_string(r);
      json created = call("create_draft", {{"account_id", kAccount},
                                           {"to", {"to-" + round + "@example.test"}},
                                           {"subject", "race " + round}});
      const std::string draft_id = created["result"]["draft"]["id"];
      const int send_pause = pause_us(random), edit_pause = pause_us(random);
      json sent, edited;
      std::latch start(2);
      std::thread send([&] {
        start.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::microseconds(send_pause));
        sent = call_on(sender, "send", {{"draft_id", draft_id}});
      });
      std::thread edit([&] {
        start.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::microseconds(edit_pause));
        edited = call_on(editor, "update_draft",
                         {{"draft_id", draft_id}, {"bcc", {"hidden-" + round + "@example.test"}}});
      });
      send.join();
      edit.join();
      ASSERT_EQ(sent["ok"], true) << sent;
      edits_landed += edited.value("ok", false);
      if (strict) client->result("agent_send_approve", {{"send_id", sent["result"]["send_id"]}});
    }
  }
  // Released at the queue worker's next pass.
  for (int i = 0; i < 600 && sql_text("SELECT COUNT(*) FROM op_queue") != "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(sql_text("SELECT COUNT(*) FROM op_queue"), "0");

  // What the user was shown of each send, by its subject.
  std::map<std::string, std::set<std::string>> listed;
  const json sends = client->result("agent_send_list", {{"limit", 500}})["sends"];
  for (const json& s : sends)
    for (const char* field : {"to", "cc", "bcc"})
      for (const json& address : s[field]) listed[s["subject"]].insert(address);
  std::map<std::string, std::string> audited;
  for (const std::string& detail : sql("SELECT detail FROM agent_audit WHERE tool='send' AND result='ok'")) {
    const size_t subject = detail.find(" subject:") + 9;
    audited[detail.substr(subject, detail.find(" status:") - subject)] = detail;
  }
  std::map<std::string, int> mails;
  for (const auto& entry : std::filesystem::directory_iterator(peers::value("SMTP_RECEIVED_DIR"))) {
    if (entry.path().extension() != ".json") continue;
    std::filesystem::path eml = entry.path();
    const std::string text = EngineDaemon::read_text(eml.replace_extension(".eml"));
    const size_t at = text.find("\r\nSubject: race " + tag);
    if (at == std::string::npos) continue;
    const std::string subject = text.substr(at + 11, text.find("\r\n", at + 2) - at - 11);
    ++mails[subject];
    json meta = json::parse(EngineDaemon::read_text(entry.path()));
    for (const json& rcpt : meta["rcpt_tos"]) {
      EXPECT_EQ(listed[subject].count(rcpt), 1u) << subject << " went to " << rcpt;
      EXPECT_NE(audited[subject].find(rcpt.get<std::string>()), std::string::npos)
          << subject << " went to " << rcpt << "; audited: " << audited[subject];
    }
  }
  EXPECT_EQ(mails.size(), 2u * kRounds);
  for (const auto& [subject, count] : mails) EXPECT_EQ(count, 1) << subject;
  RecordProperty("edits_landed", edits_landed);
}

}  // namespace
}  // namespace orvane
