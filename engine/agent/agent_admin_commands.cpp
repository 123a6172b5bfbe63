// The user's administration of agents: registration and token reset,
// listing, grants, revocation, the audit log and its retention, the default
// agent and the send preferences. Each command answers with one reply and
// changes only the store; none emits an event. A command's store calls are
// not one transaction: an agent's call may run between them.

#include <optional>
#include <utility>
#include <vector>

#include "agent/agent_args.h"
#include "agent/agent_commands.h"
#include "agent/agent_policy.h"
#include "agent/agent_token.h"
#include "commands/account_lookup.h"
#include "commands/store_writes.h"
#include "message/address_list.h"
#include "store/base/clock.h"
#include "store/base/ids.h"

namespace orvane {

namespace {

constexpr size_t kMaxNameBytes = 80;
constexpr char kNameRequired[] = "agent name is required (max 80 chars)";

json refuse(const CommandCall& call, const char* category, const std::string& message) {
  return Engine::fail(call.id, category, message, false, "");
}

const char kSettingNotStored[] = "cannot store agent setting";

struct AgentLookup {
  AgentRecord agent;
  std::optional<json> refusal;
};

// The agent named by the args' "agent_id". A revoked one is refused with
// revoked_message unless that is null.
AgentLookup lookup_agent(Engine& engine, const CommandCall& call, const char* revoked_message) {
  AgentLookup found;
  ArgReader in(call.args);
  const std::string id = in.required_text("agent_id");
  found.refusal = in.refusal(call.id);
  if (found.refusal) return found;
  if (!engine.store.agent_get(id, found.agent)) {
    found.refusal = refuse(call, "local", "agent not found");
  } else if (found.agent.revoked && revoked_message != nullptr) {
    found.refusal = refuse(call, "local", revoked_message);
  }
  return found;
}

bool is_tier(const std::string& tier) {
  return tier == "none" || tier == "read" || tier == "organize" || tier == "send";
}

json agent_register(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  // A name that is not a text is no name either.
  if (in.has("name") && !call.args.at("name").is_string()) in.refuse(kNameRequired);
  const std::string name = in.required_text("name", kNameRequired);
  const std::string preset = in.text("preset");
  if (name.size() > kMaxNameBytes) in.refuse(kNameRequired);
  // A name is one line shown to the user (the agent list, its sends, the
  // originating agent of a sent copy): a control character, NUL included,
  // or a line break of Unicode's would cut or garble what shows it, and a
  // reordering mark or a zero-width character would let one agent show as
  // another.
  in.shown_text("name");
  if (auto refused = in.refusal(call.id)) return *refused;
  std::string token;
  mint_token(token);
  AgentRecord agent;
  agent.id = make_id("agt");
  agent.name = name;
  agent.preset = preset;
  agent.token_hash = sha256_hex(token);
  agent.created_at = now_epoch();
  if (!engine.store.agent_create(agent)) return write_failed(call, "cannot register agent");
  // The only place the token is ever shown.
  return Engine::ok(call.id, json{{"agent_id", agent.id},
                                  {"name", agent.name},
                                  {"preset", agent.preset},
                                  {"token", token}});
}

json agent_entry(Engine& engine, const AgentRecord& agent) {
  json grants = json::array();
  for (const AgentGrant& g : engine.store.agent_grants(agent.id)) {
    grants.push_back(json{{"account_id", g.account_id}, {"tier", g.tier}});
  }
  // The stored cap as it reads, unclamped, so the user sees what is set.
  return json{
      {"id", agent.id},
      {"name", agent.name},
      {"preset", agent.preset},
      {"created_at", agent.created_at},
      {"revoked", agent.revoked},
      {"grants", grants},
      {"send_hourly_cap",
       meta_int(engine.store, send_meta_key(agent.id, kSendCapName), kDefaultSendCap)},
      {"send_strict", meta_flag(engine.store, send_meta_key(agent.id, kSendStrictName))},
      {"send_risk_acknowledged", meta_flag(engine.store, send_meta_key(agent.id, kSendAckName))},
  };
}

json agent_list(Engine& engine, const CommandCall& call) {
  json agents = json::array();
  for (const AgentRecord& agent : engine.store.agent_list()) {
    agents.push_back(agent_entry(engine, agent));
  }
  return Engine::ok(
      call.id,
      json{{"agents", agents},
           {"audit_retention_days", meta_int(engine.store, kRetentionDaysKey, kDefaultRetentionDays)},
           {"default_agent_id", engine.store.agent_meta_get(kDefaultAgentKey, "")},
           {"skill_version", kSkillVersion},
           {"send_window_sec", meta_int(engine.store, kSendWindowKey, kDefaultSendWindow)}});
}

json agent_set_grant(Engine& engine, const CommandCall& call) {
  AgentLookup found =
      lookup_agent(engine, call, "agent is revoked; register it again to re-enable");
  if (found.refusal) return *found.refusal;
  AccountLookup account = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (account.refusal) return *account.refusal;
  ArgReader in(call.args);
  // An empty tier is no tier either.
  const std::string tier = in.text("tier");
  const bool risk_acknowledged = in.flag("risk_acknowledged", false);
  if (auto refused = in.refusal(call.id)) return *refused;
  if (!is_tier(tier)) return refuse(call, "protocol", "unknown tier: " + tier);

  const std::string& agent_id = found.agent.id;
  std::string ack_key = send_meta_key(agent_id, kSendAckName);
  if (tier == "send" && !meta_flag(engine.store, ack_key)) {
    if (!risk_acknowledged) {
      return refuse(call, "protocol",
                    "enabling the send tier requires the one-time risk confirmation");
    }
    // Once confirmed, the risk is not asked again for this agent.
    if (!engine.store.agent_meta_set(ack_key, "1")) return write_failed(call, kSettingNotStored);
  }
  if (!engine.store.agent_set_grant(agent_id, account.account.id, tier, now_epoch())) {
    return write_failed(call, "cannot store grant");
  }
  return Engine::ok(call.id,
                    json{{"agent_id", agent_id}, {"account_id", account.account.id}, {"tier", tier}});
}

json agent_revoke(Engine& engine, const CommandCall& call) {
  AgentLookup found = lookup_agent(engine, call, nullptr);
  if (found.refusal) return *found.refusal;
  // A revocation that did not reach the store must not be reported: the
  // user would believe a token dead that still works.
  const std::string& id = found.agent.id;
  if (!write_together(engine.store, [&] {
        return engine.store.agent_revoke(id) && engine.store.agent_clear_grants(id);
      })) {
    return write_failed(call, "cannot revoke agent");
  }
  // The agent's sends stay the user's to decide on: one held goes out when
  // its window ends and one awaiting approval can still be approved, unless
  // the user recalls or rejects it. The reply names them, so that the user
  // can.
  json pending = json::array();
  for (const AgentSend& s : engine.store.agent_sends_pending(id)) {
    pending.push_back(json{{"id", s.id},
                           {"status", s.status},
                           {"account_id", s.account_id},
                           {"to", address_list_shown(s.to_list)},
                           {"subject", s.subject},
                           {"release_at", s.release_at}});
  }
  return Engine::ok(call.id, json{{"revoked", id}, {"pending_sends", std::move(pending)}});
}

json agent_reset_token(Engine& engine, const CommandCall& call) {
  AgentLookup found =
      lookup_agent(engine, call, "agent is revoked; a revoked token cannot be reset");
  if (found.refusal) return *found.refusal;
  std::string token;
  mint_token(token);
  if (!engine.store.agent_set_token_hash(found.agent.id, sha256_hex(token))) {
    return write_failed(call, "cannot store token");
  }
  return Engine::ok(call.id, json{{"agent_id", found.agent.id}, {"token", token}});
}

json agent_audit_list(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string agent_id = in.text("agent_id");
  const int limit = list_limit(in);
  // The page goes on after this row: the log is paged back past any limit.
  const std::string before_id = in.text("before_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  engine.agent_prune_audit();
  if (!before_id.empty() && !engine.store.agent_audit_exists(before_id)) {
    return refuse(call, "local", "audit entry not found");
  }
  json entries = json::array();
  for (const AgentAudit& a : engine.store.agent_audit_list(agent_id, limit, before_id)) {
    entries.push_back(json{{"id", a.id},
                           {"ts", a.ts},
                           {"agent_id", a.agent_id},
                           {"account_id", a.account_id},
                           {"tool", a.tool},
                           {"target", a.target},
                           {"result", a.result},
                           {"detail", a.detail}});
  }
  return Engine::ok(
      call.id,
      json{{"entries", entries},
           {"audit_retention_days",
            meta_int(engine.store, kRetentionDaysKey, kDefaultRetentionDays)}});
}

json agent_audit_clear(Engine& engine, const CommandCall& call) {
  bool cleared = false;
  const int64_t count = engine.store.agent_audit_clear(&cleared);
  if (!cleared) return write_failed(call, "cannot clear the audit log");
  return Engine::ok(call.id, json{{"cleared", count}});
}

json agent_set_retention(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  // A number written as text is no number.
  if (!in.has_number("days")) in.refuse("days is required");
  const int64_t days =
      in.integer_within("days", 0, 0, kMaxRetentionDays, "days out of range (0 = never auto-prune)");
  if (auto refused = in.refusal(call.id)) return *refused;
  if (!engine.store.agent_meta_set(kRetentionDaysKey, std::to_string(days))) {
    return write_failed(call, kSettingNotStored);
  }
  engine.agent_prune_audit();
  return Engine::ok(call.id, json{{"audit_retention_days", days}});
}

json agent_set_default(Engine& engine, const CommandCall& call) {
  // The default cannot be cleared: an empty id names no agent.
  ArgReader in(call.args);
  if (in.text("agent_id").empty() && in.ok()) return refuse(call, "local", "agent not found");
  AgentLookup found = lookup_agent(engine, call, "agent is revoked");
  if (found.refusal) return *found.refusal;
  if (!engine.store.agent_meta_set(kDefaultAgentKey, found.agent.id)) {
    return write_failed(call, kSettingNotStored);
  }
  return Engine::ok(call.id, json{{"default_agent_id", found.agent.id}});
}

// Every preference given is checked before any is stored, so a refused
// one leaves all of them as they were.
json agent_set_send_prefs(Engine& engine, const CommandCall& call) {
  AgentLookup found = lookup_agent(engine, call, "agent is revoked");
  if (found.refusal) return *found.refusal;
  const std::string& agent_id = found.agent.id;

  ArgReader in(call.args);
  std::vector<std::pair<std::string, std::string>> settings;
  if (in.has("hourly_cap")) {
    if (!in.has_number("hourly_cap")) in.refuse("hourly_cap must be a number");
    const int64_t cap = in.integer_within("hourly_cap", 0, 0, kMaxSendCap,
                                          "hourly_cap out of range (0..10000; 0 = draft-only)");
    settings.emplace_back(send_meta_key(agent_id, kSendCapName), std::to_string(cap));
  }
  if (in.has("strict")) {
    settings.emplace_back(send_meta_key(agent_id, kSendStrictName),
                          in.flag("strict", false) ? "1" : "0");
  }
  if (in.has("undo_window_sec")) {
    if (!in.has_number("undo_window_sec")) in.refuse("undo_window_sec must be a number");
    const int64_t window = in.integer_within("undo_window_sec", 0, 0, kMaxSendWindow,
                                             "undo_window_sec out of range (0..600)");
    // One undo window for every agent.
    settings.emplace_back(kSendWindowKey, std::to_string(window));
  }
  if (auto refused = in.refusal(call.id)) return *refused;
  // A setting reported as set must be the stored one: strict approval
  // claimed but not stored would let sends go out unapproved. A refused
  // request leaves every setting as it was, so all are stored together.
  if (!engine.store.agent_meta_set_all(settings)) return write_failed(call, kSettingNotStored);
  return Engine::ok(
      call.id,
      json{{"agent_id", agent_id},
           {"send_hourly_cap", send_cap_of(engine.store, agent_id)},
           {"send_strict", meta_flag(engine.store, send_meta_key(agent_id, kSendStrictName))},
           {"send_window_sec", send_window_sec(engine.store)}});
}

const Command kAdminCommands[] = {
    {"agent_register", agent_register},
    {"agent_list", agent_list},
    {"agent_set_grant", agent_set_grant},
    {"agent_revoke", agent_revoke},
    {"agent_reset_token", agent_reset_token},
    {"agent_audit_list", agent_audit_list},
    {"agent_audit_clear", agent_audit_clear},
    {"agent_set_retention", agent_set_retention},
    {"agent_set_default", agent_set_default},
    {"agent_set_send_prefs", agent_set_send_prefs},
};

}  // namespace

std::span<const Command> agent_admin_commands() { return kAdminCommands; }

void Engine::agent_prune_audit() {
  int days = meta_int(store, kRetentionDaysKey, kDefaultRetentionDays);
  if (days <= 0) return;  // 0 keeps every row
  // A row stamped exactly at the cut-off stays.
  store.agent_audit_prune(now_epoch() - int64_t{days} * 86400);
}

}  // namespace orvane
