// The tools through which an agent writes mail and answers the user: drafts
// of its own on accounts where it holds "send", the send itself (held for
// the undo window, or kept for the user's approval in strict mode), the
// state of its sends, and the questions the user put to it.

#include "agent/agent_call.h"
#include "agent/agent_policy.h"
#include "agent/agent_tool_tables.h"
#include "agent/held_sends.h"
#include "message/compose.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/json_lists.h"

namespace orvane {

namespace {

constexpr size_t kMaxAnswerBytes = 20000;
const char* const kSettableFields[] = {"to",        "cc",        "bcc",           "subject",
                                       "body_html", "body_text", "attachment_ids"};

// An agent's drafts are bounded as a person's writing in a mail program
// is: a draft's texts (subject, bodies, addresses, attachment ids) hold at
// most this much together, far beyond any mail a person reads, and an
// agent keeps at most this many drafts on an account that no send of its
// carries. The user's own drafts are not bounded.
constexpr size_t kMaxAgentDraftBytes = 1u << 20;
constexpr int64_t kMaxUnsentAgentDrafts = 100;

// The agent named in a draft's extra JSON; empty for the user's own drafts.
std::string draft_agent_id(const Draft& d) {
  json extra = json::parse(d.extra_json, nullptr, false);
  return extra.is_object() ? js_value(extra, "agent_id", "") : "";
}

bool holds_send_tier(AgentCall& call, const std::string& account) {
  return tier_rank(call.engine.store.agent_grant_tier(call.agent.id, account)) == 3;
}

// The draft as the dispatcher's save_draft takes it: base, then the fields
// an agent may set, then the agent's mark of ownership.
json draft_request(AgentCall& call, json base) {
  for (const char* key : kSettableFields) {
    if (call.args.contains(key)) base[key] = call.args[key];
  }
  base["extra"] = json{{"agent_id", call.agent.id}, {"agent_name", call.agent.name}};
  return base;
}

// The bytes of the texts a draft request's fields hold.
size_t draft_text_bytes(const json& draft) {
  size_t bytes = 0;
  for (const char* key : kSettableFields) {
    auto field = draft.find(key);
    if (field == draft.end()) continue;
    if (field->is_string()) bytes += field->get_ref<const std::string&>().size();
    if (!field->is_array()) continue;
    for (const json& item : *field) {
      if (item.is_string()) bytes += item.get_ref<const std::string&>().size();
    }
  }
  return bytes;
}

// The refusal of a draft the agent may not write: one too large, or, when
// the write adds a draft, one more than the agent may keep unsent.
std::optional<json> draft_bounds_refusal(AgentCall& call, const std::string& account,
                                         const std::string& target, const json& draft, bool adds) {
  if (draft_text_bytes(draft) > kMaxAgentDraftBytes) {
    return call.refuse(account, target, "denied", "draft_too_large", "protocol",
                       "draft too large (at most " + std::to_string(kMaxAgentDraftBytes) +
                           " bytes of text)",
                       account);
  }
  if (!adds) return std::nullopt;
  const int64_t unsent = call.engine.store.agent_unsent_draft_count(call.agent.id, account);
  if (unsent < 0) return call.failed(account, target, "draft_count_failed", "cannot store draft");
  if (unsent < kMaxUnsentAgentDrafts) return std::nullopt;
  return call.refuse(account, target, "denied", "too_many_drafts", "local",
                     "too many unsent drafts on this account (at most " +
                         std::to_string(kMaxUnsentAgentDrafts) +
                         "): send them, or ask the user to delete some",
                     account);
}

json answer(AgentCall& call, const std::string& account, const std::string& target,
            const std::string& detail, json result) {
  if (auto unrecorded = call.record_audit(account, target, "ok", detail)) return *unrecorded;
  result["tool"] = call.tool;
  return Engine::ok(call.id, result);
}

json tier_refusal(AgentCall& call, const std::string& account, const std::string& target) {
  return call.refuse(account, target, "denied", "tier_insufficient", "local",
                     "tool requires the draft/send tier on this account: " + call.tool, account);
}

// A draft whose send awaits approval or is held is neither changed nor
// sent again.
json pending_draft_refusal(AgentCall& call, const std::string& account,
                           const std::string& draft_id) {
  return call.refuse(account, draft_id, "denied", "draft_in_pending_send", "local",
                     "this draft belongs to a send that is awaiting approval or held", account);
}

// The agent's own draft named by "draft_id"; refusals are audited.
std::optional<json> own_draft(AgentCall& call, Draft& draft) {
  if (auto refusal = call.require("draft_id")) return refusal;
  std::string id = js_value(call.args, "draft_id", "");
  if (!call.engine.store.get_draft(id, draft)) {
    return call.refuse(call.requested_account, id, "failed", "draft_not_found", "local",
                       "draft not found", "");
  }
  if (draft_agent_id(draft) != call.agent.id) {
    return call.refuse(draft.account_id, id, "denied", "draft_owned_by_another_agent", "local",
                       "this draft does not belong to this agent", draft.account_id);
  }
  return std::nullopt;
}

json list_drafts(AgentCall& call) {
  const std::string account = js_value(call.args, "account_id", "");
  if (account.empty()) {
    return call.refuse("", "", "denied", "account_required", "protocol",
                       "account_id is required", "");
  }
  if (!holds_send_tier(call, account)) return tier_refusal(call, account, "");
  json drafts = json::array();
  for (const Draft& d : call.engine.store.list_drafts(account)) {
    if (draft_agent_id(d) != call.agent.id) continue;
    drafts.push_back(json{{"draft_id", d.id},
                          {"account_id", d.account_id},
                          {"to", stored_json_array(d.to_json)},
                          {"subject", d.subject},
                          {"updated_at", d.updated_at}});
  }
  return answer(call, account, "", "", json{{"account_id", account}, {"drafts", drafts}});
}

json write_draft_step(AgentCall& call) {
  const std::string draft_id = js_value(call.args, "draft_id", "");
  Draft stored;
  std::string account;
  if (call.tool == "create_draft") {
    account = js_value(call.args, "account_id", "");
    if (account.empty()) {
      return call.refuse("", "", "denied", "account_required", "protocol",
                         "account_id is required", "");
    }
  } else {
    if (auto refusal = own_draft(call, stored)) return *refusal;
    account = stored.account_id;
  }
  if (!holds_send_tier(call, account)) return tier_refusal(call, account, draft_id);
  if (call.tool == "get_draft") {
    return answer(call, account, stored.id, "",
                  json{{"account_id", account}, {"draft", draft_json(stored)}});
  }

  json base{{"account_id", account}};
  if (call.tool == "update_draft") {
    // A draft a send waits or is held with is not the agent's to change
    // (the send carries its own copy; a change would only mislead).
    if (call.engine.store.agent_send_holds_draft(stored.id)) {
      return pending_draft_refusal(call, account, stored.id);
    }
    base = draft_json(stored);
    base.erase("id");
    base.erase("updated_at");
    base.erase("extra");
    base["draft_id"] = stored.id;
  }
  json draft = draft_request(call, std::move(base));
  const bool adds = call.tool == "create_draft";
  if (auto refusal = draft_bounds_refusal(call, account, draft_id, draft, adds)) return *refusal;
  EngineReply saved =
      run_engine_command(call, "save_draft", std::move(draft), "engine draft save failed");
  if (!saved.ok) {
    return call.refuse(account, draft_id, "failed", saved.message, "local", saved.message,
                       account);
  }
  return answer(call, account, js_value(saved.result, "id", ""), "",
                json{{"account_id", account}, {"draft", saved.result}});
}

json write_draft(AgentCall& call) {
  if (call.tool == "get_draft") return write_draft_step(call);
  // The draft and the call's audit row are one step, so no draft is kept
  // that the audit log does not show (a call refused for its audit row and
  // tried again made a second draft). For a change, the check that no send
  // holds the draft is in the same step: a send recorded in between would
  // otherwise leave with a change the user never saw, or show one that does
  // not leave.
  return one_store_step(call, "cannot store draft", "cannot store draft",
                        [&] { return write_draft_step(call); });
}

// The draft a send carries: the agent's own one named by "draft_id", or
// one saved now from the arguments. On success draft and account are set.
std::optional<json> send_draft(AgentCall& call, Draft& draft, std::string& account) {
  if (!js_value(call.args, "draft_id", "").empty()) {
    if (auto refusal = own_draft(call, draft)) return refusal;
    account = draft.account_id;
    if (!holds_send_tier(call, account)) return tier_refusal(call, account, draft.id);
    return std::nullopt;
  }
  account = js_value(call.args, "account_id", "");
  if (account.empty()) {
    return call.refuse("", "", "denied", "account_required", "protocol",
                       "account_id is required (or pass draft_id)", "");
  }
  if (!holds_send_tier(call, account)) return tier_refusal(call, account, "");
  json request = draft_request(call, json{{"account_id", account}});
  if (auto refusal = draft_bounds_refusal(call, account, "", request, true)) return refusal;
  EngineReply saved = run_engine_command(call, "save_draft", std::move(request), "");
  if (!saved.ok) {
    return call.failed(account, "", "draft_save_failed", "cannot store the send draft");
  }
  std::string id = js_value(saved.result, "id", "");
  if (!call.engine.store.get_draft(id, draft)) {
    return call.failed(account, id, "draft_not_found", "draft not found after save");
  }
  return std::nullopt;
}

// Records the send of a draft. The draft is read once, in the store step
// that checks no other send holds it and writes the send: its row, its
// audit row and its mail (the held queue item, or the copy the user
// approves) all come from that one read.
json record_send(AgentCall& call) {
  Store& store = call.engine.store;
  Draft draft;
  std::string account;
  if (auto refusal = send_draft(call, draft, account)) return *refusal;

  // The files go with the mail as they are now, or the send is refused:
  // a mail that left without the attachments its draft names would have
  // been answered ok all along.
  json mail;
  if (MailProblem problem = freeze_mail(store, draft, account, call.agent, mail);
      !problem.message.empty()) {
    return call.refuse(account, draft.id, "denied", problem.audit_detail, problem.category,
                       problem.message, account);
  }
  // Every address is checked as the queue will read it before anything is
  // stored, so a send never waits with nobody to go to, nor with an
  // address that would rewrite its envelope.
  if (has_unsafe_recipient(mail)) {
    return call.refuse(account, draft.id, "denied", "unsafe_recipient", "protocol",
                       kUnsafeRecipientError, account);
  }
  if (std::string problem = recipient_problem(mail); !problem.empty()) {
    return call.refuse(account, draft.id, "denied", "bad_recipient", "protocol", problem, account);
  }
  if (collect_recipients(json{{"to", mail["to"]}}).empty()) {
    return call.refuse(account, draft.id, "denied", "no_recipients", "protocol",
                       "the draft has no recipients", account);
  }
  const std::string to_list = join_address_list(mail["to"]);
  const std::string cc_list = join_address_list(mail["cc"]);
  const std::string bcc_list = join_address_list(mail["bcc"]);

  const int64_t now = now_epoch();
  const int cap = send_cap_of(store, call.agent.id);
  if (cap == 0) {
    return call.refuse(
        account, draft.id, "denied", "send_cap_zero", "local",
        "this agent's hourly send cap is 0 (draft-only); the draft is preserved as " + draft.id,
        account);
  }
  const bool strict =
      store.agent_meta_get(send_meta_key(call.agent.id, kSendStrictName), "0") == "1";

  AgentSend s;
  s.id = make_id("ags");
  s.agent_id = call.agent.id;
  s.account_id = account;
  s.draft_id = draft.id;
  s.to_list = to_list;
  s.cc_list = cc_list;
  s.bcc_list = bcc_list;
  s.subject = js_value(mail, "subject", "");
  s.mail_json = json_dump_safe(mail);
  s.shown_json = json_dump_safe(shown_mail(mail));
  s.strict = strict;
  s.created_at = now;
  s.status = strict ? "awaiting_confirmation" : "held";
  // Not strict: the send is held at once, stored together with the queue
  // item it names, so no send is ever left held without one.
  std::optional<QueueItem> item;
  if (!strict) {
    item.emplace();
    std::string error = held_send_item(store, s, send_window_sec(store), now, *item);
    if (!error.empty()) return call.failed(account, draft.id, error, error);
  }
  // Every recipient is in the audit, Cc and Bcc where there are any.
  std::string recipients = "to:" + to_list;
  if (!cc_list.empty()) recipients += " cc:" + cc_list;
  if (!bcc_list.empty()) recipients += " bcc:" + bcc_list;
  const AgentAudit audit =
      call.audit_row(account, s.message_id.empty() ? draft.id : s.message_id, "ok",
                     recipients + " subject:" + s.subject + " status:" + s.status);
  // The checks and the writes, the audit row's included, are one step, so
  // two calls at once cannot both take the last place or both send one
  // draft, and no send is stored that the audit log does not show.
  switch (store.agent_send_add_capped(s, now - 3600, cap, item, &audit)) {
    case CappedSendResult::draft_pending:
      return pending_draft_refusal(call, account, draft.id);
    case CappedSendResult::cap_reached:
      return call.refuse(account, draft.id, "denied", "hourly_cap_reached", "local",
                         "hourly send cap reached (" + std::to_string(cap) +
                             "/hour); the draft is preserved as " + draft.id,
                         account);
    case CappedSendResult::failed:
      return call.failed(account, draft.id, "send_row_failed", "cannot record the send");
    case CappedSendResult::added:
      break;
  }
  call.audited = true;
  json result{{"account_id", account},
              {"send_id", s.id},
              {"draft_id", draft.id},
              {"status", s.status},
              {"tool", call.tool}};
  if (!strict) result["release_at"] = s.release_at;
  return Engine::ok(call.id, result);
}

json send(AgentCall& call) {
  return one_store_step(call, "send_row_failed", "cannot record the send",
                        [&] { return record_send(call); });
}

json send_status(AgentCall& call) {
  if (auto refusal = call.require("send_id")) return *refusal;
  std::string id = js_value(call.args, "send_id", "");
  AgentSend s;
  if (!call.engine.store.agent_send_get(id, s) || s.agent_id != call.agent.id) {
    return call.refuse(call.requested_account, id, "denied", "send_not_found", "local",
                       "send not found", "");
  }
  // As for every send tool: an agent whose send tier on the account was
  // taken back learns nothing more of the mail it sent from there.
  if (!holds_send_tier(call, s.account_id)) return tier_refusal(call, s.account_id, id);
  return answer(call, s.account_id, s.message_id, "",
                json{{"send_id", s.id},
                     {"status", s.status},
                     {"account_id", s.account_id},
                     {"draft_id", s.draft_id},
                     {"release_at", s.release_at}});
}

json list_questions(AgentCall& call) {
  json questions = json::array();
  for (const AgentQuestion& q : call.engine.store.agent_questions_for_agent(call.agent.id, true)) {
    questions.push_back(json{{"id", q.id},
                             {"account_id", q.account_id},
                             {"text", q.text},
                             {"created_at", q.created_at}});
  }
  if (auto unrecorded = call.record_audit("", "", "ok", "")) return *unrecorded;
  return Engine::ok(call.id, json{{"tool", call.tool}, {"questions", questions}});
}

json answer_question_step(AgentCall& call) {
  if (auto refusal = call.require("question_id")) return *refusal;
  Store& store = call.engine.store;
  std::string id = js_value(call.args, "question_id", "");
  std::string text = js_value(call.args, "answer", "");
  if (text.empty() || text.size() > kMaxAnswerBytes) {
    return call.refuse("", id, "denied", "answer_invalid", "protocol",
                       "answer is required (max 20000 chars)", "");
  }
  AgentQuestion q;
  if (!store.agent_question_get(id, q)) {
    return call.refuse("", id, "failed", "question_not_found", "local", "question not found", "");
  }
  if (q.agent_id != call.agent.id) {
    return call.refuse(q.account_id, id, "denied", "question_addressed_to_another_agent", "local",
                       "this question was not addressed to this agent", "");
  }
  switch (store.agent_question_answer(id, call.agent.id, text, now_epoch())) {
    case SendChange::wrong_status:
      return call.refuse(q.account_id, id, "failed", "question_not_pending", "local",
                         "question is not pending", "");
    case SendChange::failed:
      return call.failed(q.account_id, id, "answer_not_stored", "cannot store the answer");
    case SendChange::changed:
      break;
  }
  if (auto unrecorded = call.record_audit(q.account_id, id, "ok", "")) return *unrecorded;
  return Engine::ok(call.id, json{{"tool", call.tool}, {"question_id", id}, {"answered", true}});
}

// The answer and the call's audit row are one step: no answer is kept
// that the audit log does not show.
json answer_question(AgentCall& call) {
  return one_store_step(call, "answer_not_stored", "cannot store the answer",
                        [&] { return answer_question_step(call); });
}

}  // namespace

json run_send_tool(AgentCall& call) {
  if (call.tool == "send") return send(call);
  if (call.tool == "send_status") return send_status(call);
  if (call.tool == "list_drafts") return list_drafts(call);
  return write_draft(call);
}

json run_question_tool(AgentCall& call) {
  if (call.tool == "list_questions") return list_questions(call);
  return answer_question(call);
}

}  // namespace orvane
