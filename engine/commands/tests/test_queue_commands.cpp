// The send and queue commands through the engine program's socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "commands/tests/account_daemon.h"
#include "commands/tests/mail_daemon.h"
#include "peers/imap_relay.h"
#include "peers/loopback_listener.h"
#include "peers/net_namespace.h"
#include "store/base/ids.h"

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
      {{{{"kind", "set_flags"}}}, "protocol", "op entry needs op_id, kind and an object payload"},
      {{{{"op_id", "x"}}}, "protocol", "op entry needs op_id, kind and an object payload"},
      {{{{"op_id", 7}, {"kind", "set_flags"}}}, "protocol",
       "op entry needs op_id, kind and an object payload"},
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
            refusal("local", "cannot enqueue migrated op", true, account_id));
  EXPECT_EQ(queued_ids().size(), 1000u);
}

TEST_F(QueueCommands, DropRemovesAnIdleItemButNeverOneBeingProcessed) {
  ASSERT_TRUE(migrate({op("mig-1"), op("mig-2")})["ok"]);
  EXPECT_EQ(c().result("queue_drop", {{"queue_id", "mig-1"}}), json({{"dropped", "mig-1"}}));
  std::optional<json> dropped = c().wait_event("queue_changed", 5000);
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["data"], json({{"queue_id", "mig-1"}, {"status", "dropped"}}));

  // Gone, as queue_retry tells it.
  EXPECT_EQ(c().call("queue_drop", {{"queue_id", "mig-1"}})["error"],
            refusal("local", "queue item not found", false, ""));
  EXPECT_EQ(c().call("queue_retry", {{"queue_id", "mig-1"}})["error"],
            refusal("local", "queue item not found", false, ""));
  // A pass holds this one: it decides, and the client may ask again later.
  e.sql("UPDATE op_queue SET status='processing' WHERE id='mig-2'");
  EXPECT_EQ(c().call("queue_drop", {{"queue_id", "mig-2"}})["error"],
            refusal("local", "queue item is being processed", true, ""));
  EXPECT_EQ(queued_ids("processing"), std::vector<std::string>{"mig-2"});
  c().drain(100);
  EXPECT_TRUE(c().events().empty()) << c().events().front();
}

// The test user's account with its SMTP side on the harness's submission
// server, which takes the test user's password in clear on this port (it is on
// this machine).
// The refusal of a retry of a send whose delivery status is unknown and
// whose Sent folder does not hold it.
constexpr char kUnknownNotInSent[] =
    "delivery status unknown: the server may have delivered this message, and the Sent folder "
    "does not hold it; retry with \"resend\": true to send it again, which may deliver it twice";

class SendCommand : public MailDaemonTest {
 protected:
  void SetUp() override {
    MailDaemonTest::SetUp();
    start();
    use_smtp_port(peers::port("SMTP_PORT_PLAIN"));
    forget_events(*client);
  }

  void use_smtp_port(int port) {
    sql("UPDATE accounts SET smtp_host='127.0.0.1', smtp_tls=0, smtp_port=" + std::to_string(port) +
        " WHERE id='" + std::string(kAccount) + "'");
  }

  std::string unique(const std::string& local) { return local + "-" + make_id("t") + "@example.test"; }

  // The status a send settled in: its reply's, or, where the engine's own
  // queue pass held the item at that moment ("processing", as it may
  // after a sync), the one its queue_changed gives once it settles.
  std::string settled_send(const json& send_args) {
    json reply = client->result("send", send_args);
    return settled_status(*client, {{"queue_status", reply.value("status", "")},
                                    {"queued_op", reply.value("queue_id", "")}});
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

  // How many messages each recipient got from the submission server.
  std::map<std::string, int> deliveries() {
    std::map<std::string, int> out;
    for (const auto& entry : std::filesystem::directory_iterator(peers::value("SMTP_RECEIVED_DIR"))) {
      if (entry.path().extension() != ".json") continue;
      json meta = json::parse(EngineDaemon::read_text(entry.path()), nullptr, false);
      for (const json& r : js_value<json>(meta, "rcpt_tos", json::array()))
        if (r.is_string()) ++out[r.get<std::string>()];
    }
    return out;
  }

  // How many times the submission server took rcpt as a recipient, message
  // or not.
  int rcpt_attempts(const std::string& rcpt) {
    std::istringstream log(EngineDaemon::read_text(peers::value("SMTP_LOG")));
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line == "RCPT " + rcpt + " accepted";
    return n;
  }

  // How many messages carrying this Message-ID (given without brackets)
  // the submission server took for rcpt.
  int deliveries_of(const std::string& message_id, const std::string& rcpt) {
    int n = 0;
    for (const std::string& text : delivered_to(rcpt))
      n += text.find("\r\nMessage-ID: <" + message_id + ">\r\n") != std::string::npos;
    return n;
  }

  // How many local rows carry this Message-ID (given without brackets).
  std::string local_rows(const std::string& message_id) {
    return sql_text("SELECT COUNT(*) FROM messages WHERE message_id='<" + message_id + ">'");
  }

  // A send as the send command queues it (or, naming an agent, as an
  // agent's send is released), written into the store directly.
  void queue_send_item(const std::string& id, const std::string& to, const std::string& message_id,
                       const std::string& agent = "") {
    json payload{{"to", to}, {"subject", id}, {"body_text", "Body of " + id}, {"message_id", message_id}};
    if (!agent.empty()) payload["agent_origin"] = agent;
    sql("INSERT INTO op_queue(id,account_id,kind,payload_json,status,created_at) VALUES('" + id +
        "','" + kAccount + "','send','" + payload.dump() + "','pending',strftime('%s','now'))");
  }

  // Waits up to timeout_ms for done to hold; whether it did.
  static bool eventually(const std::function<bool()>& done, int timeout_ms = 30000) {
    for (int waited = 0; !done(); waited += 10) {
      if (waited >= timeout_ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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
                         {"last_error", "cannot connect to the SMTP server: 127.0.0.1:1 refused "
                                        "the connection; check the port and that the server is "
                                        "running"}}));
  EXPECT_EQ(queue_events(), (std::vector<std::string>{"queue_changed pending", "queue_changed pending"}));
  EXPECT_EQ(client->result("send", draft),
            json({{"deduped", true}, {"queue_id", queue_id}, {"status", "pending"}}));
  EXPECT_EQ(client->result("queue_list", {{"status", "pending"}})["queue"].size(), 1u);

  use_smtp_port(peers::port("SMTP_PORT_PLAIN"));
  EXPECT_EQ(retry_settled(*client, queue_id),
            json({{"queue_id", queue_id}, {"status", "done"}}));
  EXPECT_EQ(delivered_to(to).size(), 1u);
  EXPECT_EQ(client->call("queue_retry", {{"queue_id", queue_id}})["error"],
            refusal("local", "queue item not found", false, ""));
}

// A removal of the account that does not come about (the store keeps the
// account) leaves its sends as they were: one that goes out afterwards
// answers done, not "account removed; not sent".
TEST_F(SendCommand, ASendIsToldItWentWithItsAccountOnlyWhenItDid) {
  use_smtp_port(1);
  const std::string kept_to = unique("kept");
  const std::string kept = client->result("send", args({{"to", kept_to}, {"subject", "kept"}})).value("queue_id", "");
  sql("CREATE TRIGGER kept BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  EXPECT_EQ(client->call("remove_account", args())["error"], refusal("local", "cannot remove account", true, kAccount));
  sql("DROP TRIGGER kept;");
  use_smtp_port(peers::port("SMTP_PORT_PLAIN"));
  EXPECT_EQ(retry_settled(*client, kept), json({{"queue_id", kept}, {"status", "done"}}));
  EXPECT_EQ(delivered_to(kept_to).size(), 1u);
}

TEST_F(SendCommand, FailuresThatNeverReachARetry) {
  // A refused recipient ends the session before DATA; the send is retried later.
  const std::string to = unique("to"), refused = unique("reject"), third = unique("third");
  json reply = client->result("send", args({{"to", {to, refused, third}}, {"subject", "x"}}));
  EXPECT_EQ(reply["status"], "pending");
  EXPECT_EQ(reply["last_error"], "SMTP RCPT rejected by server (127.0.0.1 answered: 550 5.1.1 mailbox unavailable)");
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

// A server's refusal names the server and gives its own words for it.
TEST_F(SendCommand, RefusalsNameTheServerAndItsReply) {
  use_smtp_port(peers::port("SMTP_PORT_STARTTLS_REFUSED"));
  json reply = client->result("send", args({{"to", unique("to")}, {"subject", "no tls"}}));
  EXPECT_EQ(reply["status"], "pending");
  EXPECT_EQ(reply["last_error"],
            "SMTP STARTTLS rejected by server (127.0.0.1 answered: 454 4.7.0 TLS is not available "
            "4.7.0 right now 4.7.0 try again later)");

  use_smtp_port(peers::port("SMTP_PORT_STARTTLS"));
  client->result("update_account", {{"account_id", kAccount}, {"password", "not-the-password"}});
  reply = client->result("send", args({{"to", unique("to")}, {"subject", "refused"}}));
  EXPECT_EQ(reply["status"], "failed");
  EXPECT_EQ(reply["last_error"],
            "SMTP authentication rejected (127.0.0.1 answered: 535 5.7.8 Authentication "
            "credentials invalid)");
}

// The server holds back its verdict on this sender's messages: the engine
// is stopped while the message may already be with it.
TEST_F(SendCommand, AMessageTheServerMayHaveIsNeverSentAgainAfterACrash) {
  kill_engine();
  sql("UPDATE accounts SET email='" + unique("slow-reply") + "' WHERE id='" + kAccount + "'");
  const std::string to = unique("to"), mid = make_id("mid") + "@example.test";
  queue_send_item("op-slow", to, mid);
  launch_engine();
  ASSERT_TRUE(eventually([&] {
    return sql_text("SELECT submission FROM op_queue WHERE id='op-slow'") == "sending";
  }));
  kill_engine();

  launch_engine();
  json item = client->result("queue_list")["queue"][0];
  EXPECT_EQ(item["id"], "op-slow");
  EXPECT_EQ(item["status"], "failed");
  EXPECT_EQ(item["attempts"], 1);
  EXPECT_EQ(item["last_error"], "delivery status unknown");
  // Passes after the restart leave it alone.
  sql("UPDATE accounts SET email='" + unique("sender") + "' WHERE id='" + kAccount + "'");
  EXPECT_EQ(client->result("send", args({{"to", unique("other")}}))["status"], "done");
  EXPECT_EQ(rcpt_attempts(to), 1);
  EXPECT_EQ(sql_text("SELECT status FROM op_queue WHERE id='op-slow'"), "failed");
  EXPECT_EQ(server_sent_count(mid), "0");
  EXPECT_EQ(local_rows(mid), "0");
}

// Once the server took the message only its copies are left: stopped before
// the Sent copy is filed, or after it was filed but before the item was
// done, the engine makes each copy once after a restart and never submits
// the message again.
TEST_F(SendCommand, ARestartAfterTheServerTookAMessageOnlyFinishesItsCopies) {
  for (bool after_append : {false, true}) {
    SCOPED_TRACE(after_append ? "stopped after the Sent copy" : "stopped before the Sent copy");
    std::atomic<bool> appended{false}, stopped{false};
    ImapRelay relay({.answer = [&](const std::string& line) -> std::string {
      if (line.find(" APPEND ") != std::string::npos) appended = true;
      // The copy is filed; the engine waits for the end of its session.
      if (after_append && appended && line.find(" LOGOUT") != std::string::npos)
        for (int i = 0; i < 400 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      return "";
    }});
    if (!after_append) relay.hold();  // the Sent copy waits for the server's greeting
    kill_engine();
    sql("UPDATE accounts SET imap_port=" + std::to_string(relay.port()) + " WHERE id='" + kAccount + "'");
    const std::string to = unique("to"), mid = make_id("mid") + "@example.test";
    const std::string id = after_append ? "op-after" : "op-before";
    queue_send_item(id, to, mid);
    launch_engine();
    ASSERT_TRUE(eventually([&] {
      return after_append ? appended && relay.count_client_lines(" LOGOUT") > 0
                          : sql_text("SELECT submission FROM op_queue WHERE id='" + id + "'") == "accepted";
    }));
    kill_engine();
    stopped = true;
    relay.release();

    launch_engine();
    ASSERT_TRUE(eventually([&] { return sql_text("SELECT COUNT(*) FROM op_queue WHERE id='" + id + "'") == "0"; }));
    EXPECT_EQ(delivered_to(to).size(), 1u);
    EXPECT_EQ(server_sent_count(mid), "1");
    EXPECT_EQ(local_rows(mid), "1");
  }
}

// A stop signal while a pass works three sends, the first waiting for the
// submission server's greeting: that one goes out, and the engine starts
// neither of the others. They wait for the next start, untried and
// reported by nothing, and then each goes out once.
TEST_F(SendCommand, AStopSignalFinishesTheSendUnderWayAndLeavesTheRestForTheNextStart) {
  ImapRelay smtp({.target_port = peers::port("SMTP_PORT_PLAIN")});
  sync();  // the Sent folder known: every send files a copy
  kill_engine();
  use_smtp_port(smtp.port());
  std::map<std::string, std::pair<std::string, std::string>> sends;  // id -> recipient, Message-ID
  for (const char* id : {"op-stop-1", "op-stop-2", "op-stop-3"}) {
    sends[id] = {unique("stop"), make_id("mid") + "@example.test"};
    queue_send_item(id, sends[id].first, sends[id].second);
  }
  smtp.hold();
  launch_engine();
  ASSERT_TRUE(eventually([&] { return smtp.connections() == 1; }));
  ASSERT_EQ(sql_text("SELECT COUNT(*) FROM op_queue WHERE status='processing'"), "3");
  kill(daemon->pid(), SIGTERM);
  // The engine stops its queue work right after it removes its socket.
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(daemon->socket_path()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  smtp.release();
  EXPECT_EQ(daemon->wait_exit(30000), 0);
  EXPECT_EQ(queue_events(), (std::vector<std::string>{"send_result sent", "queue_changed done"}));
  EXPECT_EQ(smtp.connections(), 1);
  EXPECT_EQ(sql("SELECT id || ' ' || status || ' ' || attempts || ' [' || submission || last_error || ']' "
                "FROM op_queue ORDER BY id"),
            (std::vector<std::string>{"op-stop-2 pending 0 []", "op-stop-3 pending 0 []"}));
  EXPECT_EQ(delivered_to(sends["op-stop-1"].first).size(), 1u);

  launch_engine();
  ASSERT_TRUE(eventually([&] { return sql_text("SELECT COUNT(*) FROM op_queue") == "0"; }));
  for (const auto& [id, send] : sends) {
    SCOPED_TRACE(id);
    EXPECT_EQ(delivered_to(send.first).size(), 1u);
    EXPECT_EQ(server_sent_count(send.second), "1");
    EXPECT_EQ(local_rows(send.second), "1");
  }
}

// The engine killed while a queue of sends drains, and started again each
// time. It is killed when a server answer drawn from a fixed seed arrives
// (the n-th since its start, of the submission server or of the APPEND of a
// Sent copy), and that answer is held back: the server did the work, the
// engine never learnt it. The queue is worked in a fixed order, so a
// failure repeats. Which answer the n-th is depends on how the two servers'
// answers interleave, so two last rounds aim at the answers that matter
// most: the one that tells a message was taken, and the one that tells its
// Sent copy was filed. Each message is then sent once, with one Sent copy
// and one local row, or, when it may have gone out unrecorded, failed as
// "delivery status unknown"; none goes out twice.
TEST_F(SendCommand, KilledAtServerAnswersWhileSendsDrainNoMessageGoesTwice) {
  constexpr int kSends = 24;
  constexpr int kKills = 12;
  // A send takes nine answers: eight of the submission server, the APPEND's.
  constexpr int kLatestKill = 20;
  enum Aim { kAnyAnswer, kMessageTaken, kCopyFiled };
  std::atomic<Aim> aim{kAnyAnswer};
  std::atomic<pid_t> victim{0};  // the engine to kill; 0 when not armed
  std::atomic<int> answers_left{0};
  std::mutex mutex;
  std::vector<std::string> held;  // the answers the engine never saw
  auto kill_at = [&](const std::string& answer, Aim kind) {
    if (victim == 0 || (aim != kAnyAnswer && aim != kind) || --answers_left > 0) return false;
    const pid_t pid = victim.exchange(0);
    if (pid <= 0) return false;
    kill(pid, SIGKILL);
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(answer);
    return true;
  };
  static const std::regex smtp_reply_end("[0-9]{3}( .*)?");
  std::atomic<bool> data_next{false};  // the last SMTP answer was "354": the next tells the message was taken
  ImapRelay smtp({.drop = [&](const std::string& line) {
                    if (!std::regex_match(line, smtp_reply_end)) return false;
                    const bool taken = data_next.exchange(line.starts_with("354")) && !line.starts_with("220");
                    return kill_at(line, taken ? kMessageTaken : kAnyAnswer);
                  },
                  .target_port = peers::port("SMTP_PORT_PLAIN")});
  ImapRelay imap({.drop = [&](const std::string& line) {
    return line.find(" OK [APPENDUID ") != std::string::npos && kill_at(line, kCopyFiled);
  }});

  sync();  // the Sent folder known from the start: every send files a copy
  kill_engine();
  use_smtp_port(smtp.port());
  sql("UPDATE accounts SET imap_port=" + std::to_string(imap.port()) + " WHERE id='" + kAccount + "'");
  std::map<std::string, std::pair<std::string, std::string>> sends;  // id -> recipient, Message-ID
  for (int i = 0; i < kSends; ++i) {
    const std::string id = "op-crash-" + std::to_string(100 + i);
    sends[id] = {unique("crash"), make_id("mid") + "@example.test"};
    queue_send_item(id, sends[id].first, sends[id].second);
  }
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> answer_of(1, kLatestKill);
  for (int round = 0; round < kKills; ++round) {
    aim = round == kKills - 2 ? kMessageTaken : round == kKills - 1 ? kCopyFiled : kAnyAnswer;
    answers_left = aim == kAnyAnswer ? answer_of(random) : 1;
    daemon->launch();
    victim = daemon->pid();
    ASSERT_TRUE(eventually([&] { return victim == 0; }))
        << "round " << round << ": the engine never got to answer " << answers_left;
    daemon->stop();
  }
  launch_engine();
  auto settled = [&] { return sql_text("SELECT COUNT(*) FROM op_queue WHERE status<>'failed'") == "0"; };
  ASSERT_TRUE(eventually(settled, 60000)) << "the queue did not drain";
  // The aimed rounds held back an answer that told a Sent copy was filed
  // (and below, one that told a message was taken).
  EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](const std::string& answer) {
    return answer.find("APPENDUID") != std::string::npos;
  })) << testing::PrintToString(held);

  std::map<std::string, int> delivered = deliveries();
  std::map<std::string, int> local;
  for (const std::string& row : sql("SELECT message_id || ' ' || COUNT(*) FROM messages GROUP BY message_id"))
    local[row.substr(0, row.find(' '))] = std::stoi(row.substr(row.find(' ') + 1));
  std::map<std::string, int> filed;
  std::istringstream sent_ids(server_python(
      "M.select('Sent', readonly=True)\n"
      "typ, data = M.uid('FETCH', '1:*', '(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])')\n"
      "for d in data:\n"
      "    if isinstance(d, tuple): print(d[1].decode().split(':', 1)[1].strip())"));
  for (std::string line; std::getline(sent_ids, line);) ++filed[line];

  int unknown = 0, taken_unknown = 0;
  for (const auto& [id, send] : sends) {
    SCOPED_TRACE(id);
    const auto& [to, mid] = send;
    const std::string status = sql_text("SELECT status || ' ' || last_error FROM op_queue WHERE id='" + id + "'");
    EXPECT_LE(delivered[to], 1);
    if (status.empty()) {
      EXPECT_EQ(delivered[to], 1);
      EXPECT_EQ(filed["<" + mid + ">"], 1);
      EXPECT_EQ(local["<" + mid + ">"], 1);
    } else {
      EXPECT_EQ(status, "failed delivery status unknown");
      EXPECT_EQ(filed["<" + mid + ">"], 0);
      EXPECT_EQ(local["<" + mid + ">"], 0);
      ++unknown;
      taken_unknown += delivered[to];
    }
  }
  EXPECT_LE(unknown, kKills);
  EXPECT_GT(taken_unknown, 0) << testing::PrintToString(held);
}

// A line break in an address would end its RCPT command early and make the
// rest a command of its own (another recipient): such a send is refused
// before anything is queued, wherever the address stands.
TEST_F(SendCommand, ARecipientWithALineBreakIsRefusedBeforeAnythingIsQueued) {
  const std::string evil = unique("evil");
  const std::string injected = unique("to") + "\r\nRCPT TO:<" + evil + ">";
  const json cases[] = {
      {{"to", injected}},
      {{"to", {unique("to"), injected}}},
      {{"to", unique("to")}, {"cc", unique("cc") + "\n"}},
      {{"to", unique("to")}, {"bcc", std::string("b@example.test\0x", 16)}},
  };
  for (const json& c : cases) {
    EXPECT_EQ(refusal_of("send", args(c)),
              refusal("protocol", "a recipient address contains CR, LF or NUL", false, kAccount))
        << c.dump();
  }
  EXPECT_TRUE(client->result("queue_list")["queue"].empty());
  EXPECT_TRUE(queue_events().empty());
  EXPECT_EQ(rcpt_attempts(evil), 0);
}

// What an envelope cannot carry fails the item at once: no retry could
// send it.
TEST_F(SendCommand, AnEnvelopeThatCannotBeSentFailsAtOnce) {
  const std::string error =
      "SMTP envelope address is empty, longer than 254 bytes or holds CR, LF or NUL; not sent";
  json reply = client->result("send", args({{"to", std::string(250, 'a') + "@example.test"}}));
  EXPECT_EQ(reply["status"], "failed");
  EXPECT_EQ(reply["attempts"], 1);
  EXPECT_EQ(reply["last_error"], error);

  // A line break in a send an earlier engine queued.
  const std::string evil = unique("evil");
  queue_send_item("op-old", unique("to") + "\r\nRCPT TO:<" + evil + ">", make_id("mid") + "@example.test");
  json retried = retry_settled(*client, "op-old");
  EXPECT_EQ(retried["status"], "failed");
  EXPECT_EQ(retried["attempts"], 1);
  EXPECT_EQ(retried["last_error"], "a recipient address contains CR, LF or NUL");
  EXPECT_EQ(rcpt_attempts(evil), 0);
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

// An account may only read mail: without an SMTP server a send is refused
// saying so, and a send queued before the server was taken away fails
// with the same words instead of looking for a host named "".
TEST_F(SendCommand, AnAccountWithoutAnSmtpServerSaysSo) {
  const std::string to = unique("to");
  queue_send_item("op-before", to, make_id("mid") + "@example.test");
  client->result("update_account", {{"account_id", kAccount}, {"smtp_host", ""}});
  const char* text = "no SMTP server is set for this account (smtp_host is empty); not sent";
  EXPECT_EQ(refusal_of("send", args({{"to", to}, {"subject", "nowhere"}})),
            refusal("local", text, false, kAccount));
  const json queued = client->result("queue_list")["queue"];
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["id"], "op-before");
  json retried = retry_settled(*client, "op-before");
  EXPECT_EQ(retried["status"], "pending") << retried;
  EXPECT_EQ(retried["last_error"], text);
  EXPECT_EQ(rcpt_attempts(to), 0);

  use_smtp_port(peers::port("SMTP_PORT_PLAIN"));
  EXPECT_EQ(retry_settled(*client, "op-before")["status"], "done");
  EXPECT_EQ(delivered_to(to).size(), 1u);
}

// What no attempt could send is refused before anything is queued, with
// what is wrong named: a Message-ID that cannot be the message's own
// (replaced, it would defeat the duplicate check of a repeated request), a
// recipient entry that holds no address, an attachment that is not base64
// or whose name or type holds a NUL.
TEST_F(SendCommand, WhatNoAttemptCouldSendIsRefusedBeforeAnythingIsQueued) {
  const std::string to = unique("to");
  const json attachment_ok{{"filename", "ok.txt"}, {"content_base64", "aGk="}};
  const struct {
    json args;
    const char* message;
  } cases[] = {
      {{{"to", to}, {"message_id", "5f0c6c1e-1b2a-4c3d-9e8f-0a1b2c3d4e5f"}},
       "message_id has no \"@\" (it takes the form id@domain)"},
      {{{"to", to}, {"message_id", "<a b@example.test>"}},
       "message_id holds a blank, a line break or a stray angle bracket"},
      {{{"to", "\"Lee, Ann\" <" + to + ">, Lee>"}},
       "a recipient in to holds no e-mail address: Lee>"},
      {{{"to", to}, {"cc", {"Lee, Ann <" + unique("ann") + ">"}}},
       "a recipient in cc holds no e-mail address: Lee"},
      {{{"to", to}, {"bcc", "bob"}}, "a recipient in bcc holds no e-mail address: bob"},
      {{{"to", to},
        {"attachments", {attachment_ok, {{"filename", "report.pdf"}, {"content_base64", "%PDF-1.7"}}}}},
       "content_base64 of attachment \"report.pdf\" is not base64"},
      {{{"to", to}, {"attachments", {attachment_ok, {{"content_base64", "aGk"}}}}},
       "content_base64 of attachment 2 is not base64"},
      // A NUL would end the header line it is written into early.
      {{{"to", to},
        {"attachments", {attachment_ok, {{"filename", std::string("a.txt") + '\0' + ".exe"}, {"content_base64", "aGk="}}}}},
       "filename and mime_type of attachment 2 must not contain NUL"},
      {{{"to", to},
        {"attachments", {{{"mime_type", std::string("text/plain") + '\0'}, {"content_base64", "aGk="}}}}},
       "filename and mime_type of attachment 1 must not contain NUL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of("send", args(c.args)), refusal("protocol", c.message, false, kAccount))
        << c.args.dump();
  }
  EXPECT_TRUE(client->result("queue_list")["queue"].empty());
  EXPECT_TRUE(queue_events().empty());
  EXPECT_EQ(rcpt_attempts(to), 0);
}

// "<id@host>", the form message records show, is the Message-ID id@host:
// the request repeated in either form finds the message sent.
TEST_F(SendCommand, AMessageIdInBracketsIsUsedBare) {
  const std::string to = unique("to");
  const std::string mid = make_id("mid") + "@example.test";
  EXPECT_EQ(client->result("send", args({{"to", to}, {"message_id", "<" + mid + ">"}}))["status"], "done");
  std::vector<std::string> delivered = delivered_to(to);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].find("\r\nMessage-ID: <" + mid + ">\r\n"), std::string::npos);
  for (const std::string& again : {"<" + mid + ">", mid})
    EXPECT_EQ(client->result("send", args({{"to", to}, {"message_id", again}})),
              json({{"deduped", true}, {"queue_id", ""}, {"status", "done"}}));
  EXPECT_EQ(rcpt_attempts(to), 1);
}

// Recipients are address lists: a display name holds a quoted comma, a
// group gives its members, a comment stays out. The server is given each
// address once, and nothing else.
TEST_F(SendCommand, RecipientsAreReadAsAddressLists) {
  const std::string ann = unique("ann"), bob = unique("bob"), cid = unique("cid"), dan = unique("dan");
  json reply = client->result(
      "send", args({{"to", "\"Lee, Ann\" <" + ann + ">, " + bob + " (Bob, at work)"},
                    {"cc", {"Team: \"Cid, C.\" <" + cid + ">;"}},
                    {"bcc", "<" + dan + ">"},
                    {"subject", "Lists"}}));
  EXPECT_EQ(reply["status"], "done");
  std::vector<std::string> delivered = delivered_to(ann);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].find("\r\nTo: \"Lee, Ann\" <" + ann + ">, " + bob), std::string::npos)
      << delivered[0];
  std::map<std::string, int> all = deliveries();
  for (const std::string& rcpt : {ann, bob, cid, dan}) {
    EXPECT_EQ(all[rcpt], 1) << rcpt;
    EXPECT_EQ(rcpt_attempts(rcpt), 1) << rcpt;
  }
  // Every RCPT of that message was one of the four.
  for (const auto& entry : std::filesystem::directory_iterator(peers::value("SMTP_RECEIVED_DIR"))) {
    if (entry.path().extension() != ".json") continue;
    json meta = json::parse(EngineDaemon::read_text(entry.path()), nullptr, false);
    json rcpts = js_value<json>(meta, "rcpt_tos", json::array());
    if (std::find(rcpts.begin(), rcpts.end(), json(ann)) == rcpts.end()) continue;
    EXPECT_EQ(rcpts, json::array({ann, bob, cid, dan}));
  }
}

// A message whose delivery is unknown may be with its recipients: the same
// send again is answered with that item, and a retry the client asks for
// first looks for it in the server's Sent folder.
TEST_F(SendCommand, AMessageWhoseDeliveryIsUnknownIsNeverSentTwice) {
  sync();  // the Sent folder known
  const std::string sender = unique("sender");
  // The item's status and last error once no pass holds it (the queue
  // worker's pass may take it from the command's own); "" once it is gone.
  auto settled = [&](const std::string& queue_id) {
    const std::string query = "SELECT status || ' ' || last_error FROM op_queue WHERE id='" + queue_id + "'";
    EXPECT_TRUE(eventually([&] { return !sql_text(query).starts_with("processing"); }));
    return sql_text(query);
  };
  auto unknown_send = [&](const std::string& to, const std::string& mid) {
    sql("UPDATE accounts SET email='" + unique("hangup") + "' WHERE id='" + kAccount + "'");
    json reply = client->result("send", args({{"to", to}, {"subject", "Maybe"}, {"message_id", mid}}));
    const std::string queue_id = reply.value("queue_id", "");
    EXPECT_TRUE(settled(queue_id).starts_with("failed ")) << reply;
    sql("UPDATE accounts SET email='" + sender + "' WHERE id='" + kAccount + "'");
    return queue_id;
  };

  // The server had the message after all (a provider that files what it
  // takes in Sent does the same): the retry finds it and sends nothing.
  const std::string to = unique("to"), mid = make_id("mid") + "@example.test";
  const std::string queue_id = unknown_send(to, mid);
  json again = client->result("send", args({{"to", to}, {"subject", "Maybe"}, {"message_id", mid}}));
  EXPECT_EQ(again["deduped"], true);
  EXPECT_EQ(again["queue_id"], queue_id);
  EXPECT_EQ(again["status"], "failed");
  EXPECT_NE(again["last_error"].get<std::string>().find("delivery status unknown"), std::string::npos);
  mailbox->append("Sent", plain_message("Maybe", "<" + mid + ">"), true);

  // While the Sent folder cannot be searched, nothing is sent either.
  const std::string imap_port = sql_text("SELECT imap_port FROM accounts WHERE id='" + std::string(kAccount) + "'");
  sql("UPDATE accounts SET imap_port=1 WHERE id='" + std::string(kAccount) + "'");
  client->result("queue_retry", {{"queue_id", queue_id}});
  EXPECT_THAT(settled(queue_id), testing::StartsWith("pending cannot tell whether the message went out: "));
  sql("UPDATE accounts SET imap_port=" + imap_port + " WHERE id='" + std::string(kAccount) + "'");

  client->result("queue_retry", {{"queue_id", queue_id}});
  EXPECT_EQ(settled(queue_id), "");
  EXPECT_EQ(rcpt_attempts(to), 1);
  EXPECT_EQ(server_sent_count(mid), "1");
  EXPECT_EQ(local_rows(mid), "1");

  // Not in Sent, which proves nothing here: the server files no copy of
  // its own, and the engine files one only after the server's answer. The
  // retry is refused until the client lets the message go again, and then
  // it is told the message may arrive twice (this server kept nothing of
  // the first attempt).
  const std::string other = unique("to"), other_mid = make_id("mid") + "@example.test";
  const std::string other_id = unknown_send(other, other_mid);
  forget_events(*client);
  EXPECT_EQ(refusal_of("queue_retry", {{"queue_id", other_id}}),
            refusal("local", kUnknownNotInSent, false, ""));
  EXPECT_EQ(queue_events(), (std::vector<std::string>{"queue_changed failed", "send_result failed"}));
  EXPECT_EQ(settled(other_id), std::string("failed ") + kUnknownNotInSent);
  EXPECT_EQ(rcpt_attempts(other), 1);
  EXPECT_EQ(retry_settled(*client, other_id, {{"resend", true}}),
            json({{"may_arrive_twice", true}, {"queue_id", other_id}, {"status", "done"}}));
  EXPECT_EQ(settled(other_id), "");
  EXPECT_EQ(rcpt_attempts(other), 2);
  EXPECT_EQ(delivered_to(other).size(), 1u);
  EXPECT_EQ(server_sent_count(other_mid), "1");
}

// The server takes a message, but its answer to the end of the data never
// comes back (the relay in front of it hangs up instead). The message is
// with its recipient, and nothing the engine can read says so: this
// server files no Sent copy. So no retry sends it again unless the client
// says so, and the same send again answers the item.
TEST_F(SendCommand, AMessageWhoseVerdictWasLostGoesAgainOnlyWhenTheClientSaysSo) {
  std::atomic<bool> data_next{false};  // the last answer was "354": the next is the verdict
  ImapRelay smtp({.hang_up = [&](const std::string& line) {
                    return data_next.exchange(line.starts_with("354")) && line.starts_with("250");
                  },
                  .target_port = peers::port("SMTP_PORT_PLAIN")});
  sync();  // the Sent folder known
  use_smtp_port(smtp.port());
  const std::string to = unique("to"), mid = make_id("mid") + "@example.test";
  json draft = args({{"to", to}, {"subject", "Lost verdict"}, {"message_id", mid}});
  json reply = client->result("send", draft);
  const std::string queue_id = reply.value("queue_id", "");
  EXPECT_EQ(reply, json({{"queue_id", queue_id}, {"status", "failed"}, {"attempts", 1},
                         {"last_error", "SMTP server did not answer the end of the message; "
                                        "delivery status unknown"}}));
  ASSERT_EQ(delivered_to(to).size(), 1u);

  for (int retry = 0; retry < 2; ++retry)
    EXPECT_EQ(refusal_of("queue_retry", {{"queue_id", queue_id}}),
              refusal("local", kUnknownNotInSent, false, ""));
  json again = client->result("send", draft);
  EXPECT_EQ(again["deduped"], true);
  EXPECT_EQ(again["queue_id"], queue_id);
  EXPECT_EQ(sql_text("SELECT status FROM op_queue WHERE id='" + queue_id + "'"), "failed");
  EXPECT_EQ(rcpt_attempts(to), 1);
  EXPECT_EQ(delivered_to(to).size(), 1u);
  EXPECT_EQ(server_sent_count(mid), "0");
}

// The connection lost where the server's go-ahead for the message (the
// answer to DATA) should come: nothing of the message reached the server,
// so the send is no send in doubt but one to try again, and it goes once.
TEST_F(SendCommand, AConnectionLostBeforeTheMessageWentIsTriedAgainAndGoesOnce) {
  ImapRelay smtp({.hang_up = [](const std::string& line) { return line.starts_with("354"); },
                  .target_port = peers::port("SMTP_PORT_PLAIN")});
  use_smtp_port(smtp.port());
  const std::string to = unique("to"), mid = make_id("mid") + "@example.test";
  json reply = client->result("send", args({{"to", to}, {"subject", "Cut"}, {"message_id", mid}}));
  const std::string queue_id = reply.value("queue_id", "");
  EXPECT_EQ(reply, json({{"queue_id", queue_id}, {"status", "pending"}, {"attempts", 1},
                         {"last_error", "SMTP connection lost while sending the message; not sent"}}));
  EXPECT_EQ(sql_text("SELECT submission FROM op_queue WHERE id='" + queue_id + "'"), "");

  use_smtp_port(peers::port("SMTP_PORT_PLAIN"));
  EXPECT_EQ(retry_settled(*client, queue_id),
            json({{"queue_id", queue_id}, {"status", "done"}}));
  std::vector<std::string> delivered = delivered_to(to);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].find("\r\nMessage-ID: <" + mid + ">\r\n"), std::string::npos);
  EXPECT_EQ(local_rows(mid), "1");
}

// The engine killed while it waits for the server's go-ahead for the
// message (the answer to DATA, which the relay holds back): a server
// throws away a message whose final "." never came, so after the restart
// the send goes out, once, instead of waiting for the client as one whose
// delivery is unknown.
TEST_F(SendCommand, AnEngineStoppedBeforeTheEndOfTheMessageSendsItOnceAfterARestart) {
  std::atomic<pid_t> victim{0};
  ImapRelay smtp({.drop = [&](const std::string& line) {
                    if (!line.starts_with("354")) return false;
                    const pid_t pid = victim.exchange(0);
                    if (pid > 0) kill(pid, SIGKILL);
                    return pid > 0;
                  },
                  .target_port = peers::port("SMTP_PORT_PLAIN")});
  kill_engine();
  use_smtp_port(smtp.port());
  const std::string to = unique("to"), mid = make_id("mid") + "@example.test";
  queue_send_item("op-cut", to, mid);
  smtp.hold();
  daemon->launch();
  victim = daemon->pid();
  smtp.release();
  ASSERT_TRUE(eventually([&] { return victim == 0; }));
  daemon->stop();
  EXPECT_EQ(sql_text("SELECT status || ' [' || submission || ']' FROM op_queue WHERE id='op-cut'"),
            "processing []");

  launch_engine();
  ASSERT_TRUE(eventually([&] { return sql_text("SELECT COUNT(*) FROM op_queue WHERE id='op-cut'") == "0"; }));
  EXPECT_EQ(delivered_to(to).size(), 1u);
  EXPECT_EQ(local_rows(mid), "1");
}

// A send fails for good (the server refuses the sign-in); the user mends
// the account and sends the message again under its Message-ID. A retry
// of the old item finds the message queued under the new one and sends
// nothing; once the new one is delivered the old one leaves the queue as
// sent under it, so that no retry of it can send the message again, not
// even after the user deleted the Sent copy.
TEST_F(SendCommand, ARetryOfAStaleSendFindsItsMessageQueuedOrSentUnderAnother) {
  use_smtp_port(peers::port("SMTP_PORT_STARTTLS"));
  client->result("update_account", {{"account_id", kAccount}, {"password", "not-the-password"}});
  const std::string to = unique("to"), mid = make_id("mid") + "@example.test";
  json draft = args({{"to", to}, {"subject", "Once"}, {"message_id", mid}});
  json refused = client->result("send", draft);
  EXPECT_EQ(refused["status"], "failed");
  const std::string stale = refused.value("queue_id", "");

  client->result("update_account", {{"account_id", kAccount}, {"password", "testpw"}});
  use_smtp_port(1);  // the new send waits for the server
  json queued = client->result("send", draft);
  EXPECT_EQ(queued["status"], "pending");
  const std::string fresh = queued.value("queue_id", "");
  EXPECT_NE(fresh, stale);
  EXPECT_EQ(retry_settled(*client, stale),
            json({{"deduped", true}, {"queue_id", fresh}, {"status", "pending"}}));

  use_smtp_port(peers::port("SMTP_PORT_PLAIN"));
  forget_events(*client);
  EXPECT_EQ(retry_settled(*client, fresh),
            json({{"queue_id", fresh}, {"status", "done"}}));
  client->drain(200);
  std::vector<json> settled;
  for (const json& e : client->events())
    if (e["data"].value("queue_id", "") == stale) settled.push_back(e);
  EXPECT_EQ(settled, (std::vector<json>{
                         {{"event", "send_result"},
                          {"data", {{"queue_id", stale}, {"result", "sent"}, {"sent_under", fresh}}}},
                         {{"event", "queue_changed"},
                          {"data", {{"queue_id", stale}, {"status", "done"}, {"sent_under", fresh}}}}}));
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM op_queue"), "0");

  // The user deletes the Sent copy for good; the old item is gone all the
  // same, and its retry sends nothing.
  sync();
  const std::string copy = sql_text("SELECT id FROM messages WHERE message_id='<" + mid + ">'");
  ASSERT_FALSE(copy.empty());
  const std::string deletion =
      client->result("delete_message", {{"message_id", copy}, {"permanent", true}})["queued_op"];
  EXPECT_TRUE(client->wait_event("queue_changed", 20000, [&](const json& d) {
    return d.value("queue_id", "") == deletion && d.value("status", "") == "done";
  }));
  EXPECT_EQ(server_sent_count(mid), "0");
  EXPECT_EQ(local_rows(mid), "0");
  EXPECT_EQ(refusal_of("queue_retry", {{"queue_id", stale}}),
            refusal("local", "queue item not found", false, ""));
  EXPECT_EQ(rcpt_attempts(to), 1);
  EXPECT_EQ(deliveries_of(mid, to), 1);
}

// Sends of one Message-ID from several connections at the same moment: one
// goes out, and every other answers with it (deduped), in every round.
TEST_F(SendCommand, SendsOfOneMessageIdAtOnceGoOutOnce) {
  constexpr int kRounds = 4;
  constexpr int kConnections = 3;
  std::vector<std::unique_ptr<EngineClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<EngineClient>(*daemon));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string to = unique("to"), mid = make_id("mid") + "@example.test";
    const json draft = args({{"to", to}, {"subject", "At once"}, {"message_id", mid}});
    std::vector<json> replies(kConnections);
    std::latch go(kConnections);
    std::vector<std::thread> senders;
    for (int i = 0; i < kConnections; ++i)
      senders.emplace_back([&, i] {
        go.arrive_and_wait();
        replies[i] = clients[i]->call("send", draft);
      });
    for (std::thread& t : senders) t.join();
    int queued = 0;
    for (const json& reply : replies) {
      ASSERT_EQ(reply.value("ok", false), true) << reply;
      queued += !reply["result"].contains("deduped");
    }
    EXPECT_EQ(queued, 1) << json(replies);
    EXPECT_EQ(rcpt_attempts(to), 1);
    EXPECT_EQ(deliveries_of(mid, to), 1);
  }
}

// Names in Chinese are the common case. A header holds ASCII only: display
// names beyond it go as encoded words, domains as A-labels, in the
// envelope too, and a reader decodes the names that were sent. An address
// whose part before the "@" is not ASCII cannot go out without SMTPUTF8,
// which the engine cannot ask for: it is refused before anything is
// queued, by name, as is a domain that is no valid international name.
TEST_F(SendCommand, NamesAndDomainsBeyondAsciiGoOutAsAHeaderCarriesThem) {
  sql("UPDATE accounts SET display_name='王小明' WHERE id='" + std::string(kAccount) + "'");
  const std::string tag = make_id("t");
  const std::string jg = "jg-" + tag + "@example.test", zs = "zs-" + tag + "@example.test";
  const std::string ann = "ann-" + tag + "@bücher.example", ann_ascii = "ann-" + tag + "@xn--bcher-kva.example";
  const std::string team = "li-" + tag + "@中文.中国", team_ascii = "li-" + tag + "@xn--fiq228c.xn--fiqs8s";
  json reply = client->result(
      "send", args({{"to", {"Jürgen Groß <" + jg + ">", "张三 <" + zs + ">"}},
                    {"cc", "\"李, 四\" <" + ann + ">, 项目组: " + team + ";"},
                    {"subject", "名字"}}));
  EXPECT_EQ(reply["status"], "done");
  std::vector<std::string> delivered = delivered_to(jg);
  ASSERT_EQ(delivered.size(), 1u);
  const std::string header = delivered[0].substr(0, delivered[0].find("\r\n\r\n"));
  EXPECT_TRUE(std::all_of(header.begin(), header.end(), [](char c) { return (c & 0x80) == 0; }))
      << header;
  std::map<std::string, int> all = deliveries();
  for (const std::string& rcpt : {jg, zs, ann_ascii, team_ascii}) EXPECT_EQ(all[rcpt], 1) << rcpt;

  std::ofstream(home.file("delivered.eml"), std::ios::binary) << delivered[0];
  EXPECT_EQ(server_python("import email, email.policy\n"
                          "m = email.message_from_binary_file(open('" + home.file("delivered.eml") +
                          "', 'rb'), policy=email.policy.default)\n"
                          "for h in ('From', 'To', 'Cc'):\n"
                          "    print(h + ': ' + ' | '.join(a.display_name + ' <' + a.addr_spec + '>'\n"
                          "                                 for a in m[h].addresses))\n"
                          "print('Group: ' + m['Cc'].groups[1].display_name)\n"
                          "print('Subject: ' + m['Subject'])"),
            "From: 王小明 <" + user + "@example.org>\n"
            "To: Jürgen Groß <" + jg + "> | 张三 <" + zs + ">\n"
            "Cc: 李, 四 <" + ann_ascii + "> |  <" + team_ascii + ">\n"
            "Group: 项目组\n"
            "Subject: 名字");
  // The local copy keeps the recipients as they were given.
  EXPECT_EQ(sql_text("SELECT to_addrs FROM messages WHERE subject='名字'"),
            "Jürgen Groß <" + jg + ">, 张三 <" + zs + ">");

  const std::string unsendable = "用户-" + tag + "@example.test";
  const struct {
    std::string to;
    const char* message;
  } refusals[] = {
      {unsendable, "the part before the \"@\" is not ASCII, and this engine cannot ask the server for SMTPUTF8"},
      {"张三 <" + unsendable + ">", "the part before the \"@\" is not ASCII, and this engine cannot ask the server for SMTPUTF8"},
      {"x-" + tag + "@☃.example", "its domain is no valid international domain name (string contains a disallowed character)"},
  };
  for (const auto& r : refusals) {
    const std::string address = r.to.starts_with("张三") ? unsendable : r.to;
    EXPECT_EQ(refusal_of("send", args({{"to", {unique("to"), r.to}}})),
              refusal("protocol", "cannot send to " + address + ": " + r.message, false, kAccount))
        << r.to;
  }
  EXPECT_TRUE(client->result("queue_list")["queue"].empty());
  const std::string log = EngineDaemon::read_text(peers::value("SMTP_LOG"));
  for (const std::string& refused : {unsendable, "x-" + tag}) EXPECT_EQ(log.find(refused), std::string::npos);
}

// An address named again, in another field or with its domain in another
// case, is given the message once: one RCPT, one copy. The part before
// the "@" is the receiving server's to read (it may name two mailboxes
// where only its case differs), so x@ and X@ each get theirs.
TEST_F(SendCommand, EachRecipientIsGivenTheMessageOnce) {
  const std::string tag = make_id("t");
  const std::string lower = "x-" + tag + "@example.test", upper = "X-" + tag + "@example.test";
  const std::string mid = make_id("mid") + "@example.test";
  json reply = client->result(
      "send", args({{"to", lower + ", Ann <x-" + tag + "@EXAMPLE.test>"},
                    {"cc", json::array({upper, lower})},
                    {"bcc", "x-" + tag + "@Example.Test"},
                    {"subject", "once"},
                    {"message_id", mid}}));
  EXPECT_EQ(reply["status"], "done");
  std::vector<json> sent;
  for (const auto& entry : std::filesystem::directory_iterator(peers::value("SMTP_RECEIVED_DIR"))) {
    if (entry.path().extension() != ".eml") continue;
    if (EngineDaemon::read_text(entry.path()).find("\r\nMessage-ID: <" + mid + ">\r\n") ==
        std::string::npos)
      continue;
    sent.push_back(json::parse(
        EngineDaemon::read_text(std::filesystem::path(entry.path()).replace_extension(".json"))));
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["rcpt_tos"], json({lower, upper}));
  EXPECT_EQ(rcpt_attempts(lower), 1);
  EXPECT_EQ(rcpt_attempts(upper), 1);
  const std::string log = EngineDaemon::read_text(peers::value("SMTP_LOG"));
  for (const char* other : {"@EXAMPLE.test", "@Example.Test"})
    EXPECT_EQ(log.find("x-" + tag + other), std::string::npos) << other;
}

// A reader gets the Subject and the sender's name as they were written: a
// long Subject beyond ASCII as encoded words of at most 75 characters, and
// a name that only looks like an encoded word encoded itself, so that no
// reader decodes it into another name (quotes would not stop Python's
// reader, nor the engine's own). The engine reads its Sent copy the same
// way.
TEST_F(SendCommand, SubjectAndSenderNameReachAReaderAsWritten) {
  const std::string name = "=?UTF-8?B?QWRtaW4=?=";  // "Admin", were it decoded
  client->result("update_account", args({{"display_name", name}}));
  std::string subject;
  for (int i = 0; i < 60; ++i) subject += "季度报告";
  const std::string to = unique("to");
  EXPECT_EQ(client->result("send", args({{"to", to}, {"subject", subject}}))["status"], "done");
  std::vector<std::string> delivered = delivered_to(to);
  ASSERT_EQ(delivered.size(), 1u);
  const std::string header = delivered[0].substr(0, delivered[0].find("\r\n\r\n"));
  const std::regex word(R"(=\?[^?\s]*\?[BbQq]\?[^?\s]*\?=)");
  int words = 0;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), word); it != std::sregex_iterator();
       ++it, ++words)
    EXPECT_LE(it->str().size(), 75u) << it->str();
  EXPECT_GT(words, 2);
  EXPECT_TRUE(header.starts_with("From: =?UTF-8?B?PT9VVEYtOD9CP1FXUnRhVzQ9Pz0=?= <")) << header;

  std::ofstream(home.file("delivered.eml"), std::ios::binary) << delivered[0];
  EXPECT_EQ(server_python("import email, email.policy\n"
                          "m = email.message_from_binary_file(open('" + home.file("delivered.eml") +
                          "', 'rb'), policy=email.policy.default)\n"
                          "print(m['From'].addresses[0].display_name)\n"
                          "print(m['Subject'])"),
            name + "\n" + subject);
  sync();
  EXPECT_EQ(sql("SELECT subject FROM messages WHERE folder_path='Sent'"),
            std::vector<std::string>{subject});
  EXPECT_EQ(sql_text("SELECT from_addr FROM messages WHERE folder_path='Sent'"),
            name + " <" + user + "@example.org>");
}

TEST_F(SendCommand, ARetryNeverTakesAnItemFromThePassWorkingIt) {
  use_smtp_port(1);
  const std::string queue_id = client->result("send", args({{"to", unique("to")}}))["queue_id"];
  sql("UPDATE op_queue SET status='processing' WHERE id='" + queue_id + "'");
  EXPECT_EQ(refusal_of("queue_retry", {{"queue_id", queue_id}}),
            refusal("local", "queue item is being processed", true, ""));
  EXPECT_EQ(sql_text("SELECT status FROM op_queue WHERE id='" + queue_id + "'"), "processing");
}

// Sends of one subject to Ann, then to Bob and Carol 1.5 seconds later,
// the Sent copies of the last two cut off on their way to the server. Each
// goes out once and the send is done; the copies left to file wait in the
// queue. Meanwhile the user's phone files copies of its own sends of that
// subject, and the engine gives up filing Carol's. The sync pairs Ann's
// copy with her own local copy and leaves Bob's and Carol's, never taking
// hers or the phone's for theirs: the server has no copy of theirs under
// another Message-ID. A later pass files Bob's, and finds Carol's on the
// server already (its APPEND got there after all), so it is not filed
// twice.
TEST_F(SendCommand, ASentCopyTheServerDidNotTakeIsFiledLaterAndNeverTakenForAnother) {
  std::atomic<bool> cut_append{false};
  ImapRelay relay({.cut = [&](const std::string& line) {
    return cut_append && line.find(" APPEND ") != std::string::npos;
  }});
  sync();  // the Sent folder known
  sql("UPDATE accounts SET imap_port=" + std::to_string(relay.port()) + " WHERE id='" + kAccount + "'");
  struct Send {
    std::string to, mid;
  };
  const Send ann{unique("ann"), make_id("mid") + "@example.test"},
      bob{unique("bob"), make_id("mid") + "@example.test"},
      carol{unique("carol"), make_id("mid") + "@example.test"};
  auto send = [&](const Send& s) {
    return client->result("send", args({{"to", s.to}, {"subject", "Lunch?"}, {"body_text", "Noon?"},
                                        {"message_id", s.mid}}))
        .value("status", "");
  };
  EXPECT_EQ(send(ann), "done");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  cut_append = true;
  EXPECT_EQ(send(bob), "done");
  EXPECT_EQ(send(carol), "done");
  cut_append = false;
  std::map<std::string, std::string> filing;  // Message-ID -> queue id
  const json queue = client->result("queue_list")["queue"];
  for (const json& q : queue) {
    EXPECT_EQ(q["kind"], "file_sent_copy");
    EXPECT_EQ(q["status"], "pending");
    EXPECT_EQ(q["attempts"], 1);
    EXPECT_EQ(q["payload"]["folder"], "Sent");
    filing[q["payload"]["message_id"]] = q["id"];
  }
  EXPECT_EQ(filing.size(), 2u);
  sql("UPDATE op_queue SET next_retry=next_retry+3600");  // only queue_retry works them
  sql("UPDATE op_queue SET status='failed' WHERE id='" + filing["<" + carol.mid + ">"] + "'");
  server_python("import email.utils\n"
                "for name in ('dan', 'eve'):\n"
                "    M.append('Sent', None, None, ('From: " + user + "@example.org\\r\\nSubject: Lunch?\\r\\n'\n"
                "        'Date: ' + email.utils.formatdate() + '\\r\\nMessage-ID: <' + name +\n"
                "        '@phone.example.test>\\r\\n\\r\\nNoon?\\r\\n').encode())");
  // Where a server copy replaced the local one: "1", else "0"; one row each.
  auto local = [&](const Send& s) {
    return sql_text("SELECT group_concat(uid > 0) FROM messages WHERE message_id='<" + s.mid + ">'");
  };
  const std::string phone_copies =
      "SELECT COUNT(*) FROM messages WHERE message_id LIKE '%@phone.example.test>' AND uid > 0";

  sync();
  EXPECT_EQ(local(ann), "1");
  EXPECT_EQ(local(bob), "0");
  EXPECT_EQ(local(carol), "0");
  EXPECT_EQ(sql_text(phone_copies), "2");

  server_python("M.append('Sent', None, None, b'From: " + user + "@example.org\\r\\nSubject: Lunch?"
                "\\r\\nMessage-ID: <" + carol.mid + ">\\r\\n\\r\\nNoon?\\r\\n')");
  for (const Send& s : {bob, carol}) {
    EXPECT_EQ(retry_settled(*client, filing["<" + s.mid + ">"]),
              json({{"queue_id", filing["<" + s.mid + ">"]}, {"status", "done"}}));
  }
  sync();
  for (const Send& s : {ann, bob, carol}) {
    SCOPED_TRACE(s.to);
    EXPECT_EQ(delivered_to(s.to).size(), 1u);
    EXPECT_EQ(server_sent_count(s.mid), "1");
    EXPECT_EQ(local(s), "1");
  }
  EXPECT_EQ(sql_text(phone_copies), "2");
}

// The engine gives up filing a send's Sent copy and the user drops the item
// that was to file it: the local copy is then the message's only record in
// the account, and another client's message of the same subject and sender
// in Sent, minutes apart, is never taken for it, at a sync or at the next
// start.
TEST_F(SendCommand, ASentCopyWhoseFilingWasDroppedIsNeverTakenForALookAlike) {
  std::atomic<bool> cut_append{false};
  ImapRelay relay({.cut = [&](const std::string& line) {
    return cut_append && line.find(" APPEND ") != std::string::npos;
  }});
  sync();  // the Sent folder known
  sql("UPDATE accounts SET imap_port=" + std::to_string(relay.port()) + " WHERE id='" + kAccount + "'");
  const std::string to = unique("to"), mid = make_id("mid") + "@example.test";
  cut_append = true;
  EXPECT_EQ(client->result("send", args({{"to", to}, {"subject", "Lunch?"}, {"body_text", "Noon?"},
                                         {"message_id", mid}}))
                .value("status", ""),
            "done");
  const json queue = client->result("queue_list")["queue"];
  ASSERT_EQ(queue.size(), 1u);
  ASSERT_EQ(queue[0]["kind"], "file_sent_copy");
  const std::string filing = queue[0]["id"];
  cut_append = false;
  sql("UPDATE op_queue SET status='failed' WHERE id='" + filing + "'");  // given up
  client->result("queue_drop", {{"queue_id", filing}});
  server_python("import email.utils, time\n"
                "M.append('Sent', None, None, ('From: " + user + "@example.org\\r\\nSubject: Lunch?\\r\\n'\n"
                "    'Date: ' + email.utils.formatdate(time.time() + 300) + '\\r\\n'\n"
                "    'Message-ID: <dan@phone.example.test>\\r\\n\\r\\nNoon?\\r\\n').encode())");

  for (const char* when : {"after a sync", "after a restart"}) {
    sync();
    EXPECT_EQ(sql("SELECT uid < 0 FROM messages WHERE message_id='<" + mid + ">'"),
              std::vector<std::string>{"1"})
        << when;
    EXPECT_EQ(sql_text("SELECT COUNT(*) FROM messages WHERE message_id='<dan@phone.example.test>'"),
              "1")
        << when;
    kill_engine();
    launch_engine();
  }
  EXPECT_EQ(server_sent_count(mid), "0");
  EXPECT_EQ(delivered_to(to).size(), 1u);
}

// The server files a send's Sent copy but its answer is lost with the
// connection. The item that is to file it cannot be dropped, which would
// leave the message here as mail of this store alone beside the server's
// copy; its retry finds the copy filed and files none more, and the sync
// shows the server's.
TEST_F(SendCommand, ASentCopyWhoseAnswerWasLostIsFoundNotDropped) {
  std::atomic<bool> lose_answer{false};
  ImapRelay relay({.hang_up = [&](const std::string& line) {
    return lose_answer && line.find("[APPENDUID ") != std::string::npos;
  }});
  sync();  // the Sent folder known
  sql("UPDATE accounts SET imap_port=" + std::to_string(relay.port()) + " WHERE id='" + kAccount + "'");
  const std::string mid = make_id("mid") + "@example.test";
  lose_answer = true;
  EXPECT_EQ(client->result("send", args({{"to", unique("to")}, {"subject", "Filed?"}, {"message_id", mid}}))
                .value("status", ""),
            "done");
  lose_answer = false;
  const json queue = client->result("queue_list")["queue"];
  ASSERT_EQ(queue.size(), 1u);
  ASSERT_EQ(queue[0]["kind"], "file_sent_copy");
  const std::string filing = queue[0]["id"];
  EXPECT_EQ(refusal_of("queue_drop", {{"queue_id", filing}}),
            refusal("local",
                    "the Sent copy may have been filed already, the answer to its APPEND lost: "
                    "queue_retry looks for it there and files it only where it is missing",
                    false, ""));
  EXPECT_EQ(retry_settled(*client, filing), json({{"queue_id", filing}, {"status", "done"}}));
  EXPECT_EQ(server_sent_count(mid), "1");
  sync();
  EXPECT_EQ(sql("SELECT origin || ' ' || (uid > 0) FROM messages WHERE message_id='<" + mid + ">'"),
            std::vector<std::string>{"server 1"});
}

// Two sent messages whose Sent copies another client moves to Archive or
// expunges before the next sync: their local copies then stand for nothing
// in Sent, and go with that sync; the moved one is listed in Archive, as
// the server holds it.
TEST_F(SendCommand, ASentCopyAnotherClientMovedOrExpungedLeavesNoCopyInSent) {
  sync();  // the Sent folder known
  const std::string moved = make_id("mid") + "@example.test", gone = make_id("mid") + "@example.test";
  for (const std::string& mid : {moved, gone})
    EXPECT_EQ(settled_send(args({{"to", unique("to")}, {"subject", mid}, {"message_id", mid}})), "done");
  auto where = [&](const std::string& mid) {
    return sql("SELECT folder_path || ' ' || (uid > 0) FROM messages WHERE message_id='<" + mid + ">'");
  };
  EXPECT_EQ(where(moved), std::vector<std::string>{"Sent 0"});
  server_python("M.select('Sent')\n"
                "typ, d = M.uid('SEARCH', None, 'HEADER', 'Message-ID', '" + moved + "')\n"
                "M.uid('MOVE', d[0], 'Archive')\n"
                "typ, d = M.uid('SEARCH', None, 'HEADER', 'Message-ID', '" + gone + "')\n"
                "M.uid('STORE', d[0], '+FLAGS', '(\\\\Deleted)')\n"
                "M.expunge()");
  for (int round = 0; round < 2; ++round) {
    sync();
    EXPECT_EQ(where(moved), std::vector<std::string>{"Archive 1"}) << round;
    EXPECT_EQ(where(gone), std::vector<std::string>{}) << round;
  }
}

// The engine files its Sent copy seen, and a sent message then shows the
// flags the server holds, as any message does: another client marks it
// unread, and so does the user, whose change reaches the server.
TEST_F(SendCommand, SentMailShowsTheFlagsTheServerHolds) {
  sync();  // the Sent folder known
  const std::string mid = make_id("mid") + "@example.test";
  EXPECT_EQ(settled_send(args({{"to", unique("to")}, {"subject", "Seen?"}, {"message_id", mid}})), "done");
  const std::string seen = "SELECT seen FROM messages WHERE message_id='<" + mid + ">'";
  auto server_seen = [&] {
    return server_python("M.select('Sent', readonly=True)\n"
                         "typ, d = M.uid('SEARCH', None, 'HEADER', 'Message-ID', '" + mid + "')\n"
                         "typ, f = M.uid('FETCH', d[0].decode(), '(FLAGS)')\n"
                         "print('\\\\Seen' in f[0].decode())");
  };
  EXPECT_EQ(sql_text(seen), "1");
  EXPECT_EQ(server_seen(), "True");
  sync();
  EXPECT_EQ(sql_text(seen), "1");

  server_python("M.select('Sent')\n"
                "typ, d = M.uid('SEARCH', None, 'HEADER', 'Message-ID', '" + mid + "')\n"
                "M.uid('STORE', d[0], '-FLAGS', '(\\\\Seen)')");
  sync();
  EXPECT_EQ(sql_text(seen), "0");

  const std::string id = sql_text("SELECT id FROM messages WHERE message_id='<" + mid + ">'");
  for (bool value : {true, false}) {
    const std::string op = client->result("set_flags", json{{"message_id", id}, {"seen", value}})["queued_op"];
    EXPECT_TRUE(client->wait_event("queue_changed", 20000, [&](const json& d) {
      return d.value("queue_id", "") == op && d.value("status", "") == "done";
    }));
    EXPECT_EQ(sql_text(seen), value ? "1" : "0");
    EXPECT_EQ(server_seen(), value ? "True" : "False");
  }
}

// The local copy of a send made for an agent names the agent, and so does
// the server's copy the next sync puts in its place.
TEST_F(SendCommand, TheAgentASendWasMadeForOutlivesTheSync) {
  sync();  // the Sent folder known
  const std::string to = unique("to"), mid = make_id("mid") + "@example.test";
  queue_send_item("op-agent", to, mid, "writer");
  const std::string copy = "SELECT (uid > 0) || ' ' || origin_agent FROM messages WHERE message_id='<" + mid + ">'";
  ASSERT_TRUE(eventually([&] { return !sql_text(copy).empty(); }));
  EXPECT_EQ(sql(copy), std::vector<std::string>{"0 writer"});
  sync();
  EXPECT_EQ(sql(copy), std::vector<std::string>{"1 writer"});
  EXPECT_EQ(delivered_to(to).size(), 1u);
}

TEST_F(SendCommand, CopiesSentWithinOneSecondAreAllKept) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(client->result("send", args({{"to", unique("to")}, {"subject", "burst"}}))["status"], "done");
  std::vector<std::string> uids = sql("SELECT uid FROM messages WHERE subject='burst' ORDER BY uid");
  ASSERT_EQ(uids.size(), 3u);
  for (const std::string& uid : uids) EXPECT_LT(std::stoll(uid), 0);
}

// A submission server of someone in the path, on a socket the test made:
// it offers neither STARTTLS nor AUTH and takes whatever it is sent with
// 250, as one that strips both from a real server's offer would. It keeps
// every line it was sent.
class FakeSubmissionServer {
 public:
  explicit FakeSubmissionServer(int listening_fd)
      : listener_(listening_fd, [this](int client) { serve(client); }) {}

  int port() const { return listener_.port(); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void serve(int client) {
    auto say = [&](const std::string& reply) { peers::send_all(client, reply.data(), reply.size()); };
    say("220 fake.example ESMTP\r\n");
    std::string buffer;
    bool data = false;
    char buf[4096];
    for (;;) {
      const size_t lf = buffer.find('\n');
      if (lf == std::string::npos) {
        pollfd p{client, POLLIN, 0};
        if (listener_.stopping() || poll(&p, 1, 50) < 0) break;
        if (p.revents == 0) continue;
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        buffer.append(buf, static_cast<size_t>(n));
        continue;
      }
      const std::string line = buffer.substr(0, buffer.find_last_not_of("\r\n", lf) + 1);
      buffer.erase(0, lf + 1);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
      }
      if (data) {
        if (line == ".") say("250 2.0.0 queued\r\n");
        data = line != ".";
      } else if (line.starts_with("DATA")) {
        data = true;
        say("354 go on\r\n");
      } else if (line.starts_with("QUIT")) {
        say("221 bye\r\n");
        break;
      } else {
        say(line.starts_with("EHLO") ? "250 fake.example\r\n" : "250 OK\r\n");
      }
    }
    close(client);
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  peers::LoopbackListener listener_;
};

// The client lines of a conversation that carry mail or a credential.
std::vector<std::string> mail_or_credential_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (!line.starts_with("EHLO") && !line.starts_with("HELO") && !line.starts_with("QUIT")) out.push_back(line);
  return out;
}

// Someone in the path of a plain submission connection takes STARTTLS and
// AUTH out of the server's offer: a server elsewhere on the network (in a
// network namespace of the test's own, where the engine runs) is then
// sent nothing beyond EHLO, neither the password nor the mail, and the
// send stays queued with the reason. A relay on this machine that asks
// for no sign-in has no one in the path: it takes each waiting send of an
// account with a password, once, without AUTH.
TEST(SendInClear, NothingGoesInClearToAServerElsewhereButALocalRelayTakesTheMail) {
  peers::NetNamespace ns("smtpclear");
  if (!ns.unavailable().empty()) GTEST_SKIP() << ns.unavailable();
  FakeSubmissionServer fake(ns.listen_inside());
  ImapRelay stripping({.drop = [](const std::string& line) {
                         return line.starts_with("250-STARTTLS") || line.starts_with("250-AUTH");
                       },
                       .target_port = peers::port("SMTP_PORT_STARTTLS")},
                      ns.listen_inside());
  AccountDaemon e;
  e.daemon().set_network_namespace(ns.path());
  ASSERT_TRUE(e.restart());
  const std::string user = peers::value("IMAP_ANY_USER_PREFIX") + make_id("clear");
  const std::string password = peers::value("IMAP_ANY_USER_PASSWORD");
  const std::string id = e.add_account({{"email", user + "@example.test"},
                                        {"username", user},
                                        {"password", password},
                                        {"smtp_host", peers::NetNamespace::kAddress},
                                        {"smtp_tls", false}})
                             .value("id", "");
  const std::string to = "clear-" + make_id("t") + "@example.test";
  auto send_via = [&](int port) {
    e.client().result("update_account", {{"account_id", id}, {"smtp_port", port}});
    return e.client().result("send", {{"account_id", id}, {"to", to}, {"subject", "Not in clear"}});
  };
  for (int port : {fake.port(), stripping.port()}) {
    SCOPED_TRACE(port);
    json reply = send_via(port);
    EXPECT_EQ(reply["status"], "pending") << reply;
    EXPECT_EQ(reply["last_error"],
              "SMTP server offers no STARTTLS and is not on this machine; nothing is sent in clear");
  }
  EXPECT_EQ(mail_or_credential_lines(fake.lines()), std::vector<std::string>{});
  EXPECT_EQ(mail_or_credential_lines(stripping.client_lines()), std::vector<std::string>{});
  EXPECT_EQ(EngineDaemon::read_text(peers::value("SMTP_LOG")).find(to), std::string::npos);

  e.daemon().set_network_namespace("");
  ASSERT_TRUE(e.restart());
  e.client().result("update_account", {{"account_id", id},
                                        {"smtp_host", "127.0.0.1"},
                                        {"smtp_port", peers::port("SMTP_PORT_NOAUTH")}});
  const json queued = e.client().result("queue_list")["queue"];
  ASSERT_EQ(queued.size(), 2u);
  for (const json& item : queued) {
    json retried = retry_settled(e.client(), item["id"]);
    EXPECT_EQ(retried["status"], "done") << retried;
  }
  const json left = e.client().result("queue_list")["queue"];  // the copies for Sent may wait
  for (const json& item : left) EXPECT_NE(item["kind"], "send") << item;
  EXPECT_EQ(events_named(e.client(), "send_result").size(), 2u);
  const std::string log = EngineDaemon::read_text(peers::value("SMTP_LOG"));
  size_t accepted = 0;
  for (size_t at = log.find("RCPT " + to + " accepted"); at != std::string::npos;
       at = log.find("RCPT " + to + " accepted", at + 1))
    ++accepted;
  EXPECT_EQ(accepted, 2u) << "each of the two sends once";
}

}  // namespace
}  // namespace orvane
