#pragma once
// One tool call of an agent as the gateway has read it, and what every tool
// procedure does with it: write the call's one audit row, answer, and run an
// ordinary engine command on the agent's behalf.

#include <functional>
#include <optional>
#include <string>

#include "runtime/engine.h"

namespace orvane {

struct AgentCall {
  Engine& engine;
  std::string id;                 // the request's id
  std::string tool;               // as received, also when unknown or empty
  const json& args;               // the tool's own arguments, an object, where the request has them
  std::string requested_account;  // a default only: many tools take the account of what they touch
  AgentRecord agent;              // empty id until the token is recognised
  bool audited = false;           // the call's audit row is written

  // Writes the call's audit row (one per answered call). No call is
  // answered without it: when it cannot be stored, the reply to give
  // instead comes back ("local", worth another try).
  std::optional<json> record_audit(const std::string& account_id, const std::string& target,
                                   const std::string& result, const std::string& detail);
  // The row of an audit written in the store step of the call's own
  // change; audited once that step succeeded.
  AgentAudit audit_row(const std::string& account_id, const std::string& target,
                       const std::string& result, const std::string& detail) const;
  // Audits the outcome, then answers with a failure (never retryable).
  json refuse(const std::string& audit_account, const std::string& target,
              const std::string& result, const std::string& detail, const std::string& category,
              const std::string& message, const std::string& owner);
  // Audits "failed" with detail, then answers a failure of the engine's own
  // that another try may mend ("local", retryable, owner account).
  json failed(const std::string& account, const std::string& target, const std::string& detail,
              const std::string& message);
  // The audited refusal of a tool argument the call must give and did not
  // ("<key> required"); none when it is there.
  std::optional<json> require(const char* key);
  // Audits "ok" and answers the tool's success: {"tool", "account_id", "data"}.
  json answer(const std::string& account_id, const std::string& target, const std::string& detail,
              const json& data);
};

// Runs the tool procedure for the call. A procedure that raises is answered
// as the dispatcher answers any raised command, and the call still leaves
// its one audit row: "failed" with the error, unless the procedure wrote the
// row before it raised.
json run_audited(AgentCall& call, json (*tool)(AgentCall&));

// Runs step, a tool's checks, its change and its audit row, as one store
// step: no other call's or command's change lands between a check and the
// change it allows (a revocation, a grant taken back, a send taking the
// last place under the cap), and nothing is kept that the audit log does
// not show. The agent is checked again inside the step: a call under way
// when its token was revoked changes nothing after the revocation was
// answered. The events of the step go out once it is stored. When the
// step cannot be stored, the call is audited and answered as failed with
// detail and message.
json one_store_step(AgentCall& call, const char* detail, const char* message,
                    const std::function<json()>& step);

// How the audit row names a message: its Message-ID header, else its id.
std::string message_target(const Message& m);

// The reply of an engine command run for a tool.
struct EngineReply {
  bool ok = false;
  json result;           // on success; an empty object when the reply has none
  std::string category;  // on failure: the command's, else the tool's default
  std::string message;
};

// Runs cmd through the dispatcher as a sub-request of the call (id + "-sub",
// no session token) with args, which it takes over; a failure without
// category or message takes the given defaults.
EngineReply run_engine_command(AgentCall& call, const std::string& cmd, json args,
                               const std::string& default_message);

// The tool procedures; each audits and answers the call.
json run_read_tool(AgentCall& call);
json run_organize_tool(AgentCall& call);
json run_send_tool(AgentCall& call);      // drafts, send and send_status
json run_question_tool(AgentCall& call);  // list_questions and answer_question

}  // namespace orvane
