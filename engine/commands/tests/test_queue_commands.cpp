// The send and queue commands through the engine program's socket.

#include <gtest/gtest.h>

#include <string>

#include "commands/tests/account_daemon.h"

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
      {nullptr, "protocol", "ops must be an array"},
      {{42}, "protocol", "op entry must be an object"},
      {{{{"kind", "set_flags"}}}, "protocol", "op entry needs op_id, kind and an object payload"},
      {{{{"op_id", "x"}}}, "protocol", "op entry needs op_id, kind and an object payload"},
      {{{{"op_id", "x"}, {"kind", "set_flags"}, {"payload", "seen"}}},
       "protocol", "op entry needs op_id, kind and an object payload"},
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

}  // namespace
}  // namespace orvane
