/*
 * Carries an agent's tool call to a reply that is backed by an audit row. The answering methods go
 * through record_audit first and return its failure reply instead when the row cannot be stored.
 * The audited flag ties the parts together: record_audit sets it, one_store_step reads it to
 * choose between commit and rollback, and run_audited reads it to avoid a second row after an
 * exception.
 */
#include "agent/agent_call.h"

#include <exception>

#include "store/base/clock.h"
#include "store/base/ids.h"

namespace orvane {

AgentAudit AgentCall::audit_row(const std::string& account_id, const std::string& target,
                                const std::string& result, const std::string& detail) const {
  AgentAudit row;
  row.id = make_id("aud");
  row.ts = now_epoch();
  row.agent_id = agent.id;
  row.account_id = account_id;
  row.tool = tool;
  row.target = target;
  row.result = result;
  row.detail = detail;
  return row;
}

std::optional<json> AgentCall::record_audit(const std::string& account_id,
                                            const std::string& target, const std::string& result,
                                            const std::string& detail) {
  if (!engine.store.agent_audit_add(audit_row(account_id, target, result, detail))) {
    return Engine::fail(id, "local", "cannot record the call in the audit log", true, "");
  }
  // Set only once the store has taken the row, because one_store_step keeps or drops the whole
  // step by this flag.
  audited = true;
  return std::nullopt;
}

json AgentCall::refuse(const std::string& audit_account, const std::string& target,
                       const std::string& result, const std::string& detail,
                       const std::string& category, const std::string& message,
                       const std::string& owner) {
  if (auto unrecorded = record_audit(audit_account, target, result, detail)) return *unrecorded;
  return Engine::fail(id, category, message, false, owner);
}

json AgentCall::failed(const std::string& account, const std::string& target,
                       const std::string& detail, const std::string& message) {
  if (auto unrecorded = record_audit(account, target, "failed", detail)) return *unrecorded;
  return Engine::fail(id, "local", message, true, account);
}

std::optional<json> AgentCall::require(const char* key) {
  // An empty string counts as missing, just like an absent key; for "message_id" the audit detail
  // becomes "message_id_required".
  if (!js_value(args, key, "").empty()) return std::nullopt;
  return refuse(requested_account, "", "denied", std::string(key) + "_required", "protocol",
                std::string(key) + " required", "");
}

json AgentCall::answer(const std::string& account_id, const std::string& target,
                       const std::string& detail, const json& data) {
  if (auto unrecorded = record_audit(account_id, target, "ok", detail)) return *unrecorded;
  return Engine::ok(id, json{{"tool", tool}, {"account_id", account_id}, {"data", data}});
}

json run_audited(AgentCall& call, json (*tool)(AgentCall&)) {
  try {
    return tool(call);
  } catch (const std::exception& e) {
    std::string message = std::string("internal error: ") + e.what();
    // An exception that left one_store_step after its rollback arrives with audited cleared, so
    // the failure row is written here.
    if (!call.audited) {
      if (auto unrecorded = call.record_audit(call.requested_account, "", "failed", message))
        return *unrecorded;
    }
    return Engine::fail(call.id, "local", message, false, "");
  }
}

json one_store_step(AgentCall& call, const char* detail, const char* message,
                    const std::function<json()>& step) {
  Store& store = call.engine.store;
  if (!store.begin_transaction()) return call.failed(call.requested_account, "", detail, message);
  // Taken before the step runs, so that its events wait for the commit; only the committed path
  // calls release.
  Engine::EventHold events(call.engine);
  json reply;
  try {
    AgentRecord agent;
    // Read again inside the transaction, since call.agent was loaded before it began and may
    // predate a revocation.
    if (!store.agent_get(call.agent.id, agent) || agent.revoked) {
      reply = call.refuse(call.requested_account, "", "denied", "token_revoked", "auth",
                          "agent token has been revoked", "");
    } else {
      reply = step();
    }
  } catch (...) {
    store.rollback_transaction();
    // The rollback also removed any row the step had written; with the flag left set, run_audited
    // would skip its own row and the call would leave none.
    call.audited = false;
    throw;
  }
  if (!call.audited) {
    // The step's audit row was refused: nothing of the step is kept.
    store.rollback_transaction();
    return reply;
  }
  // A refusal is committed as well: its audit row has to last even though the tool changed
  // nothing.
  if (store.commit_transaction()) {
    events.release();
    return reply;
  }
  call.audited = false;  // its row went with the rest
  return call.failed(call.requested_account, "", detail, message);
}

std::string message_target(const Message& m) { return m.message_id.empty() ? m.id : m.message_id; }

EngineReply run_engine_command(AgentCall& call, const std::string& cmd, json args,
                               const std::string& default_message) {
  json request{{"id", call.id + "-sub"}, {"cmd", cmd}};
  request["args"] = std::move(args);
  json reply = call.engine.handle(request);
  EngineReply out;
  // A reply without "ok" counts as a failure and takes the defaults below.
  out.ok = js_value(reply, "ok", false);
  if (out.ok) {
    out.result = js_value(reply, "result", json::object());
    return out;
  }
  // The command's retryable and owner stay behind: the gateway answers with
  // its own failure.
  json error = js_value(reply, "error", json::object());
  out.category = js_value(error, "category", "local");
  out.message = js_value(error, "message", default_message.c_str());
  return out;
}

}  // namespace orvane
