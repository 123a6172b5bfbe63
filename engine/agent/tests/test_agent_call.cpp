// A tool procedure run for a call: whatever it does, raising included, the
// call is answered and leaves exactly one audit row. No tool raises on
// demand through the socket, so the procedures here are stand-ins.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent_call.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// An audit row as [agent_id, account_id, tool, target, result, detail].
std::vector<std::string> fields(const AgentAudit& a) {
  return {a.agent_id, a.account_id, a.tool, a.target, a.result, a.detail};
}

TEST(RunAudited, ARaisingToolIsAnsweredAsAFailureAndAuditedOnce) {
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  ASSERT_EQ(engine.store.store_error, "");
  const json raised = Engine::fail("r1", "local", "internal error: disk went away", false, "");
  const struct {
    const char* name;
    json (*tool)(AgentCall&);
    json reply;
    std::vector<std::string> audit;
  } cases[] = {
      {"raises before auditing",
       [](AgentCall&) -> json { throw std::runtime_error("disk went away"); }, raised,
       {"agt-1", "acc-a", "get_message", "", "failed", "internal error: disk went away"}},
      {"raises after auditing",
       [](AgentCall& call) -> json {
         call.record_audit("acc-b", "<m@x>", "failed", "no body");
         throw std::runtime_error("disk went away");
       },
       raised, {"agt-1", "acc-b", "get_message", "<m@x>", "failed", "no body"}},
      {"answers", [](AgentCall& call) { return call.answer("acc-b", "<m@x>", "", json()); },
       Engine::ok("r1", json{{"tool", "get_message"}, {"account_id", "acc-b"}, {"data", json()}}),
       {"agt-1", "acc-b", "get_message", "<m@x>", "ok", ""}},
  };
  AgentRecord agent;
  agent.id = "agt-1";
  for (const auto& c : cases) {
    engine.store.agent_audit_clear();
    const json args = json::object();
    AgentCall call{engine, "r1", "get_message", args, "acc-a", agent};
    EXPECT_EQ(run_audited(call, c.tool), c.reply) << c.name;
    std::vector<std::vector<std::string>> rows;
    for (const AgentAudit& a : engine.store.agent_audit_list("", -1)) rows.push_back(fields(a));
    EXPECT_EQ(rows, std::vector<std::vector<std::string>>{c.audit}) << c.name;
  }
}

}  // namespace
}  // namespace orvane
