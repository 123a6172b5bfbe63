// The agents' one door, "agent_call": every call prunes the audit log,
// authenticates the token, turns away outdated skill clients and the tools
// no agent may use, runs the tool, and leaves exactly one audit row.

#include "agent/agent_args.h"
#include "agent/agent_call.h"
#include "agent/agent_commands.h"
#include "agent/agent_token.h"
#include "agent/agent_tool_tables.h"

namespace orvane {

namespace {

// The requested account: the call's own "account_id", else the one in the
// tool's arguments.
std::string requested_account_of(const json& params, const json& args) {
  if (params.is_object() && params.contains("account_id") && params["account_id"].is_string()) {
    return params["account_id"];
  }
  return js_value(args, "account_id", "");
}

// The call's parameters and the tool arguments the gateway reads itself,
// checked by type; the arguments it hands to an engine command are checked
// by that command.
void check_call(ArgReader& params, const json& args) {
  params.text("tool");
  params.text("account_id");
  ArgReader client(params.object("client"), "client");
  client.text("kind");
  client.integer<int64_t>("version", 0);
  if (!client.ok()) params.refuse(client.error());
  ArgReader tool(args);
  for (const char* key : {"account_id", "message_id", "header_message_id", "contact_id",
                          "calendar_id", "book_id", "draft_id", "send_id", "question_id", "answer",
                          "dest_folder"})
    tool.text(key);
  tool.flag("seen", false);
  tool.flag("flagged", false);
  if (!tool.ok()) params.refuse(tool.error());
}

// Only a client that says it is the skill package is held to its version.
bool stale_skill_client(const json& params, long long& version) {
  json client = js_value(params, "client", json());
  if (!client.is_object() || js_value(client, "kind", "") != "skill") return false;
  version = js_value<long long>(client, "version", 0);
  return version < kSkillVersion;
}

// The accounts whose grant reaches at least min_tier, in grant order.
json accounts_at_least(Engine& engine, const std::string& agent_id, int min_tier) {
  json ids = json::array();
  for (const AgentGrant& g : engine.store.agent_grants(agent_id)) {
    if (tier_rank(g.tier) >= min_tier) ids.push_back(g.account_id);
  }
  return ids;
}

json list_tools(AgentCall& call) {
  const std::string& agent_id = call.agent.id;
  json readable = accounts_at_least(call.engine, agent_id, 1);
  json organizable = accounts_at_least(call.engine, agent_id, 2);
  json sendable = accounts_at_least(call.engine, agent_id, 3);
  json tools = json::array();
  auto add = [&tools](const std::string& name, const json& accounts) {
    tools.push_back(json{{"name", name}, {"accounts", accounts}});
  };
  add("list_accounts", readable);
  add("list_tools", json::array());
  for (const auto& [name, cmd] : read_tools()) add(name, readable);
  for (const auto& [name, cmd] : organize_tools()) add(name, organizable);
  for (const std::string& name : send_tools()) add(name, sendable);
  add("list_questions", json::array());
  add("answer_question", json::array());
  if (auto unrecorded = call.record_audit("", "", "ok", "")) return *unrecorded;
  return Engine::ok(call.id, json{{"tools", tools}});
}

json list_accounts(AgentCall& call) {
  json accounts = json::array();
  for (const Account& a : call.engine.store.list_accounts()) {
    std::string tier = call.engine.store.agent_grant_tier(call.agent.id, a.id);
    if (tier_rank(tier) == 0) continue;
    accounts.push_back(
        json{{"id", a.id}, {"email", a.email}, {"display_name", a.display_name}, {"tier", tier}});
  }
  if (auto unrecorded = call.record_audit("", "", "ok", "")) return *unrecorded;
  return Engine::ok(call.id, json{{"accounts", accounts}});
}

// The tool itself, once the call has passed the token, client and table
// checks.
json run_tool(AgentCall& call) {
  if (organize_tools().contains(call.tool)) return run_organize_tool(call);
  if (call.tool == "list_tools") return list_tools(call);
  if (call.tool == "list_accounts") return list_accounts(call);
  if (read_tools().contains(call.tool)) return run_read_tool(call);
  if (send_tools().contains(call.tool)) return run_send_tool(call);
  if (call.tool == "list_questions" || call.tool == "answer_question") {
    return run_question_tool(call);
  }
  return call.refuse(call.requested_account, "", "denied", "unknown_tool", "protocol",
                     "unknown tool: " + call.tool, "");
}

}  // namespace

json Engine::agent_call(const std::string& id, const json& params) {
  ArgReader in(params);
  const std::string token = in.text("token");
  const bool token_read = in.ok();
  const json& args = in.object("args");
  AgentCall call{*this, id, js_value(params, "tool", ""), args, requested_account_of(params, args), {}};
  const std::string& account = call.requested_account;

  agent_prune_audit();

  auto mistyped = [&] {
    return call.refuse(account, "", "denied", "invalid_arguments", "protocol", in.error(), "");
  };
  if (!token_read) return mistyped();
  if (token.empty() || !store.agent_get_by_token_hash(sha256_hex(token), call.agent)) {
    call.agent = AgentRecord();
    return call.refuse(account, "", "denied", "unknown_token", "auth", "unknown agent token", "");
  }
  if (call.agent.revoked) {
    return call.refuse(account, "", "denied", "token_revoked", "auth",
                       "agent token has been revoked", "");
  }
  check_call(in, args);
  if (!in.ok()) return mistyped();
  long long version = 0;
  if (stale_skill_client(params, version)) {
    return call.refuse(account, "", "denied", "skill_version_stale", "protocol",
                       "skill package version is stale (have " + std::to_string(version) +
                           ", need " + std::to_string(kSkillVersion) +
                           "): reinstall the skill package from Orvane's AI Agents page",
                       "");
  }
  if (never_permitted_tools().contains(call.tool)) {
    return call.refuse(account, "", "denied", "delete_never_permitted", "local",
                       "delete operations are never permitted for agents", "");
  }
  if (unavailable_tools().contains(call.tool)) {
    return call.refuse(account, "", "denied", "tier_insufficient", "local",
                       "tool is not available to agents in this version: " + call.tool +
                           " (draft/send opens in P3; folder/contact/calendar writes are outside "
                           "the v1 scope)",
                       "");
  }
  return run_audited(call, run_tool);
}

}  // namespace orvane
