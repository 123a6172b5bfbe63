#pragma once
// The mail command fixture with an agent on top: the engine holds the test
// user's Dovecot account (synced by the test) and a second account with no
// server behind it, and an agent registered by the user. Calls go through
// agent_call with the agent's token; audit rows are read from the database.

#include <string>
#include <vector>

#include "commands/tests/mail_daemon.h"

namespace orvane {

class AgentMailTest : public MailDaemonTest {
 protected:
  // Starts the engine after the test has seeded the mailbox, syncs, adds
  // the other account and registers the agent.
  void start_with_agent() {
    start();
    sync();
    other = client->result("add_account", json{{"email", "other@example.org"}, {"password", "pw"}})["id"];
    json agent = client->result("agent_register", json{{"name", "helper"}});
    agent_id = agent["agent_id"];
    token = agent["token"];
  }

  void grant(const std::string& account, const std::string& tier) {
    client->result("agent_set_grant", json{{"agent_id", agent_id},
                                           {"account_id", account},
                                           {"tier", tier},
                                           {"risk_acknowledged", true}});
  }

  // The reply of one agent_call; params adds to the call's own keys.
  json call(const std::string& tool, const json& tool_args, const json& params = json::object()) {
    json p{{"token", token}, {"tool", tool}, {"args", tool_args}};
    p.update(params);
    return client->call("agent_call", p);
  }

  // The newest audit row as [account_id, tool, target, result, detail].
  std::vector<std::string> last_audit() {
    std::string row = sql_text(
        "SELECT json_array(account_id,tool,target,result,detail) FROM agent_audit "
        "WHERE agent_id='" + agent_id + "' ORDER BY rowid DESC LIMIT 1");
    return row.empty() ? std::vector<std::string>{} : json::parse(row).get<std::vector<std::string>>();
  }

  std::string other, agent_id, token;
};

// The success answer of a tool.
inline json tool_answer(const std::string& tool, const std::string& account, const json& data) {
  return json{{"tool", tool}, {"account_id", account}, {"data", data}};
}

}  // namespace orvane
