// The send and queue commands through the engine program's socket.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/tests/account_daemon.h"
#include "commands/tests/mail_daemon.h"
#include "store/ids.h"

namespace orvane {
namespace {

class QueueCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e.started());
    account_id = e.add_account({{"email", "sender@example.test"}, {"imap_host", "127.0.0.1"},
                                {"smtp_host", "127.0.0.1"}, {"password", "pw"}})["id"];
    forget_events(e.client());
  }

  EngineClient& c() { return e.client(); }

  // A migrated flag change of the account.
  json op(const std::string& op_id, const std::string& kind = "set_flags") {
    return {{"op_id", op_id}, {"kind", kind}, {"payload", {{"message_id", op_id}, {"seen", true}}}};
  }
  json migrate(const json& ops) {
    return c().call("enqueue_migrated_ops", {{"account_id", account_id}, {"ops", ops}});
  }
  std::vector<std::string> queued_ids(const std::string& status = "") {
    std::vector<std::string> ids;
    json listed = c().result("queue_list", {{"status", status}});
    for (const json& q : listed["queue"]) ids.push_back(q["id"]);
    return ids;
  }

  AccountDaemon e;
  std::string account_id;
};

TEST_F(QueueCommands, MigratedOpsAreHeldAndARepeatedListSkipsWhatIsStored) {
  EXPECT_EQ(c().result("enqueue_migrated_ops", {{"account_id", account_id}}),
            json({{"account_id", account_id}, {"enqueued", 0}, {"skipped_existing", 0}}));

  // The third entry is refused; the first two stay stored.
  json reply = migrate({op("mig-1"), op("mig-2"), op("mig-3", "move")});
  EXPECT_EQ(reply["error"],
            refusal("protocol", "unsupported migrated op kind: move", false, account_id));
  EXPECT_EQ(queued_ids("held"), (std::vector<std::string>{"mig-1", "mig-2"}));
  EXPECT_EQ(migrate({op("mig-1"), op("mig-2"), op("mig-3")})["result"],
            json({{"account_id", account_id}, {"enqueued", 1}, {"skipped_existing", 2}}));

  json listed = c().result("queue_list", {{"status", "held"}})["queue"][2];
  EXPECT_EQ(listed["id"], "mig-3");
  EXPECT_EQ(listed["account_id"], account_id);
  EXPECT_EQ(listed["kind"], "set_flags");
  EXPECT_EQ(listed["payload"], op("mig-3")["payload"]);
  EXPECT_EQ(listed["attempts"], 0);
  EXPECT_EQ(listed["next_retry"], 0);
  EXPECT_GT(listed["created_at"].get<int64_t>(), 0);
  EXPECT_TRUE(queued_ids("pending").empty());
  EXPECT_TRUE(queued_ids("no such status").empty());
  c().drain(100);
  EXPECT_TRUE(c().events().empty()) << c().events().front();
}

TEST_F(QueueCommands, MigratedOpsRefusals) {
  json thousand = json::array(), too_many = json::array();
  for (int i = 0; i < 1001; ++i) (i < 1000 ? thousand : too_many).push_back(op("big-" + std::to_string(i)));
  too_many.insert(too_many.begin(), thousand.begin(), thousand.end());
  EXPECT_EQ(migrate(too_many)["error"], refusal("protocol", "too many ops in one call", false, account_id));
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_EQ(migrate(thousand)["result"]["enqueued"], 1000);

  const struct {
    json ops;
    const char* category;
    const char* message;
  } cases[] = {
      {"not an array", "protocol", "ops must be an array"},
      {{42}, "protocol", "op entry must be an object"},
      {{{{"kind", "set_flags"}}}, "protocol", "op_id required"},
      {{{{"op_id", "x"}}}, "protocol", "kind required"},
      {{{{"op_id", "x"}, {"kind", "set_flags"}, {"payload", "seen"}}},
       "protocol", "payload must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops.dump());
    EXPECT_EQ(migrate(c.ops)["error"], refusal(c.category, c.message, false, account_id));
  }
  EXPECT_EQ(c().call("enqueue_migrated_ops", {{"account_id", "acc-none"}, {"ops", json::array()}})["error"],
            refusal("local", "account not found", false, ""));
  // A failed store write stops the command at that entry.
  e.sql("CREATE TRIGGER no_queue BEFORE INSERT ON op_queue BEGIN SELECT RAISE(FAIL, 'no'); END;");
  EXPECT_EQ(migrate({op("big-0"), op("late")})["error"],
            refusal("local", "cannot enqueue migrated op", false, account_id));
  EXPECT_EQ(queued_ids().size(), 1000u);
}

TEST_F(QueueCommands, DropRemovesAnIdleItemButNeverOneBeingProcessed) {
  ASSERT_TRUE(migrate({op("mig-1"), op("mig-2")})["ok"]);
  EXPECT_EQ(c().result("queue_drop", {{"queue_id", "mig-1"}}), json({{"dropped", "mig-1"}}));
  std::optional<json> dropped = c().wait_event("queue_changed", 5000);
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["data"], json({{"queue_id", "mig-1"}, {"status", "dropped"}}));

  EXPECT_EQ(c().call("queue_drop", {{"queue_id", "mig-1"}})["error"],
            refusal("local", "queue remove failed", false, ""));
  // A pass holds this one: it decides, and the client may ask again later.
  e.sql("UPDATE op_queue SET status='processing' WHERE id='mig-2'");
  EXPECT_EQ(c().call("queue_drop", {{"queue_id", "mig-2"}})["error"],
            refusal("local", "queue item is being processed", true, ""));
  EXPECT_EQ(queued_ids("processing"), std::vector<std::string>{"mig-2"});
  c().drain(100);
  EXPECT_TRUE(c().events().empty()) << c().events().front();
}

// The test user's account with its SMTP side on the harness's submission
// server, which takes mail without AUTH on this port.
class SendCommand : public MailDaemonTest {
 protected:
  void SetUp() override {
    MailDaemonTest::SetUp();
    start();
    use_smtp_port(peers::port("SMTP_PORT_NOAUTH"));
    forget_events(*client);
  }

  void use_smtp_port(int port) {
    sql("UPDATE accounts SET smtp_host='127.0.0.1', smtp_tls=0, smtp_port=" + std::to_string(port) +
        " WHERE id='" + std::string(kAccount) + "'");
  }

  std::string unique(const std::string& local) { return local + "-" + make_id("t") + "@example.test"; }

  // The messages the submission server accepted for rcpt: their bytes.
  std::vector<std::string> delivered_to(const std::string& rcpt) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(peers::value("SMTP_RECEIVED_DIR"))) {
      if (entry.path().extension() != ".json") continue;
      json meta = json::parse(EngineDaemon::read_text(entry.path()), nullptr, false);
      for (const json& r : js_value<json>(meta, "rcpt_tos", json::array()))
        if (r == rcpt)
          out.push_back(EngineDaemon::read_text(std::filesystem::path(entry.path()).replace_extension(".eml")));
    }
    return out;
  }

  // The names of the queue events received so far, in order, with their
  // status or result.
  std::vector<std::string> queue_events() {
    client->drain(200);
    std::vector<std::string> out;
    for (const json& e : client->events()) {
      std::string name = e.value("event", "");
      if (name == "queue_changed") out.push_back(name + " " + e["data"].value("status", ""));
      if (name == "send_result") out.push_back(name + " " + e["data"].value("result", ""));
    }
    forget_events(*client);
    return out;
  }

  // How many messages of the server's Sent folder carry this Message-ID.
  std::string server_sent_count(const std::string& message_id) {
    return server_python("M.select('Sent', readonly=True)\n"
                         "typ, data = M.uid('SEARCH', None, 'HEADER', 'Message-ID', '" + message_id +
                         "')\nprint(len(data[0].split()))");
  }
};

TEST_F(SendCommand, GoesOutOnceFilesACopyInSentAndTheSyncReplacesThePlaceholder) {
  const std::string to = unique("to"), cc = unique("cc"), bcc = unique("bcc");
  const std::string mid = make_id("mid") + "@example.test";
  json draft = args({{"to", "Ann Example <" + to + ">"}, {"cc", {cc}}, {"bcc", bcc},
                     {"subject", "Quarterly"}, {"body_text", "See you."}, {"message_id", mid}});
  EXPECT_EQ(client->result("send", draft).value("status", ""), "done");
  EXPECT_EQ(queue_events(),
            (std::vector<std::string>{"queue_changed pending", "send_result sent", "queue_changed done"}));

  std::vector<std::string> delivered = delivered_to(to);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].find("\r\nMessage-ID: <" + mid + ">\r\n"), std::string::npos);
  EXPECT_EQ(delivered[0].find(bcc), std::string::npos) << delivered[0];
  EXPECT_EQ(delivered_to(bcc).size(), 1u);
  EXPECT_EQ(server_sent_count(mid), "1");
  EXPECT_LT(std::stoll(sql_text("SELECT uid FROM messages WHERE message_id='<" + mid + ">'")), 0);
  EXPECT_EQ(sql_text("SELECT to_addrs FROM messages WHERE message_id='<" + mid + ">'"),
            "Ann Example <" + to + ">");
  EXPECT_TRUE(client->result("queue_list")["queue"].empty());

  // The same draft again finds the stored copy: nothing more goes out.
  EXPECT_EQ(client->result("send", draft), json({{"deduped", true}, {"queue_id", ""}, {"status", "done"}}));
  EXPECT_EQ(delivered_to(to).size(), 1u);

  sync();
  std::vector<std::string> uids = sql("SELECT uid FROM messages WHERE message_id='<" + mid + ">'");
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_GT(std::stoll(uids[0]), 0);
}

TEST_F(SendCommand, AnUnreachableServerLeavesItPendingUntilARetryAfterItIsBack) {
  use_smtp_port(1);
  const std::string to = unique("to");
  const std::string mid = make_id("mid") + "@example.test";
  json draft = args({{"to", to}, {"subject", "Later"}, {"message_id", mid}});
  json first = client->result("send", draft);
  const std::string queue_id = first.value("queue_id", "");
  EXPECT_EQ(first, json({{"queue_id", queue_id}, {"status", "pending"}, {"attempts", 1},
                         {"last_error", "cannot connect to SMTP host"}}));
  EXPECT_EQ(queue_events(), (std::vector<std::string>{"queue_changed pending", "queue_changed pending"}));
  EXPECT_EQ(client->result("send", draft),
            json({{"deduped", true}, {"queue_id", queue_id}, {"status", "pending"}}));
  EXPECT_EQ(client->result("queue_list", {{"status", "pending"}})["queue"].size(), 1u);

  use_smtp_port(peers::port("SMTP_PORT_NOAUTH"));
  EXPECT_EQ(client->result("queue_retry", {{"queue_id", queue_id}}),
            json({{"queue_id", queue_id}, {"status", "done"}}));
  EXPECT_EQ(delivered_to(to).size(), 1u);
  EXPECT_EQ(client->call("queue_retry", {{"queue_id", queue_id}})["error"],
            refusal("local", "queue item not found", false, ""));
}

TEST_F(SendCommand, FailuresThatNeverReachARetry) {
  // A refused recipient ends the session before DATA; the send is retried later.
  const std::string to = unique("to"), refused = unique("reject"), third = unique("third");
  json reply = client->result("send", args({{"to", {to, refused, third}}, {"subject", "x"}}));
  EXPECT_EQ(reply["status"], "pending");
  EXPECT_EQ(reply["last_error"], "SMTP RCPT rejected by server");
  EXPECT_TRUE(delivered_to(to).empty());
  EXPECT_EQ(EngineDaemon::read_text(peers::value("SMTP_LOG")).find(third), std::string::npos);

  // No verdict on the message: it may have been delivered, so it is not
  // sent again by itself.
  sql("UPDATE accounts SET email='" + unique("hangup") + "' WHERE id='" + kAccount + "'");
  forget_events(*client);
  reply = client->result("send", args({{"to", unique("to")}, {"subject", "y"}}));
  EXPECT_EQ(reply["status"], "failed");
  EXPECT_EQ(reply["attempts"], 1);
  EXPECT_NE(reply["last_error"].get<std::string>().find("delivery status unknown"), std::string::npos);
  EXPECT_EQ(queue_events(), (std::vector<std::string>{"queue_changed pending", "queue_changed failed",
                                                      "send_result failed"}));
}

TEST_F(SendCommand, Refusals) {
  EXPECT_EQ(refusal_of("send", {{"account_id", "acc-none"}, {"to", "a@example.test"}}),
            refusal("local", "account not found", false, "acc-none"));
  for (const json& blank : {json(""), json(" , "), json::array({" ", ""})}) {
    EXPECT_EQ(refusal_of("send", args({{"to", blank}, {"cc", blank}, {"bcc", blank}})),
              refusal("local", "send has no recipients: to/cc/bcc are all empty", false, kAccount));
  }
  // A queue that cannot be written: worth another try, and nothing is announced.
  sql("CREATE TRIGGER no_queue BEFORE INSERT ON op_queue BEGIN SELECT RAISE(FAIL, 'no'); END;");
  EXPECT_EQ(refusal_of("send", args({{"to", "a@example.test"}})),
            refusal("local", "cannot queue send", true, kAccount));
  EXPECT_TRUE(client->result("queue_list")["queue"].empty());
  EXPECT_TRUE(queue_events().empty());
}

TEST_F(SendCommand, ARetryNeverTakesAnItemFromThePassWorkingIt) {
  use_smtp_port(1);
  const std::string queue_id = client->result("send", args({{"to", unique("to")}}))["queue_id"];
  sql("UPDATE op_queue SET status='processing' WHERE id='" + queue_id + "'");
  EXPECT_EQ(refusal_of("queue_retry", {{"queue_id", queue_id}}),
            refusal("local", "queue item is being processed", true, ""));
  EXPECT_EQ(sql_text("SELECT status FROM op_queue WHERE id='" + queue_id + "'"), "processing");
}

TEST_F(SendCommand, CopiesSentWithinOneSecondAreAllKept) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(client->result("send", args({{"to", unique("to")}, {"subject", "burst"}}))["status"], "done");
  std::vector<std::string> uids = sql("SELECT uid FROM messages WHERE subject='burst' ORDER BY uid");
  ASSERT_EQ(uids.size(), 3u);
  for (const std::string& uid : uids) EXPECT_LT(std::stoll(uid), 0);
}

}  // namespace
}  // namespace orvane
