// The user's decisions on what agents send and the questions put to them:
// listing agent sends, approving or rejecting those that wait for the user,
// recalling one inside its undo window, and asking, listing and deleting
// questions. No command emits an event.

#include "agent/agent_args.h"
#include "agent/agent_commands.h"
#include "agent/agent_policy.h"
#include "agent/held_sends.h"
#include "commands/store_writes.h"
#include "message/address_list.h"
#include "message/compose.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/json_lists.h"

namespace orvane {

namespace {

// Compared with size(), so the limit counts bytes: text with multi-byte characters reaches it with
// fewer characters.
constexpr size_t kMaxQuestionBytes = 20000;
constexpr char kQuestionRequired[] = "question text is required (max 20000 chars)";

// Passes false as the fourth argument of Engine::fail, while the failed question writes further
// down call Engine::fail themselves with true.
json refuse(const CommandCall& call, const char* category, const std::string& message) {
  return Engine::fail(call.id, category, message, false, "");
}

// Argument problems gather in the reader and are answered by the one refusal check, before the
// store is read. The handlers below keep the same order.
json agent_send_list(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string agent_id = in.text("agent_id");
  const int limit = list_limit(in);
  if (auto refused = in.refusal(call.id)) return *refused;
  json sends = json::array();
  for (const AgentSend& s : engine.store.agent_send_list(agent_id, limit)) {
    AgentRecord agent;
    // A send whose agent row cannot be read is still listed, with an empty name and a default
    // AgentRecord passed on to shown_mail_of_send.
    std::string agent_name = engine.store.agent_get(s.agent_id, agent) ? agent.name : "";
    // What the user approves is the mail that goes out, shown whole but
    // for its attachments' bytes: their names, types and sizes.
    const json mail = shown_mail_of_send(engine.store, s, agent);
    // Addresses and subject come from the send row, bodies and attachments from the shown mail; a
    // part missing there becomes an empty text or list, so each entry has the same keys.
    sends.push_back(json{{"id", s.id},
                         {"agent_id", s.agent_id},
                         {"agent_name", agent_name},
                         {"account_id", s.account_id},
                         {"draft_id", s.draft_id},
                         {"queue_id", s.queue_id},
                         {"message_id", s.message_id},
                         {"to", address_list_shown(s.to_list)},
                         {"cc", address_list_shown(s.cc_list)},
                         {"bcc", address_list_shown(s.bcc_list)},
                         {"subject", s.subject},
                         {"body_text", js_value(mail, "body_text", "")},
                         {"body_html", js_value(mail, "body_html", "")},
                         {"attachments", js_value(mail, "attachments", json::array())},
                         {"status", s.status},
                         {"strict", s.strict},
                         {"created_at", s.created_at},
                         {"release_at", s.release_at},
                         {"decided_at", s.decided_at}});
  }
  return Engine::ok(call.id, json{{"sends", sends}});
}

// The three decisions on one send share its lookup: the send and its agent
// must exist (a revoked agent's send can still be decided on).
using SendDecision = json (*)(Engine&, const CommandCall&, AgentSend&, const AgentRecord&,
                              int64_t now);

// Loads the send and its agent, then hands both to the decision with a single clock reading, so
// one decision works from one time. The send's status is not checked here: approve compares it
// itself, reject and recall leave that to the store.
json decide(Engine& engine, const CommandCall& call, SendDecision decision) {
  ArgReader in(call.args);
  const std::string send_id = in.required_text("send_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  AgentSend send;
  if (!engine.store.agent_send_get(send_id, send)) {
    return refuse(call, "local", "agent send not found");
  }
  AgentRecord agent;
  if (!engine.store.agent_get(send.agent_id, agent)) return refuse(call, "local", "agent not found");
  return decision(engine, call, send, agent, now_epoch());
}

// Queues the mail of a send that waited for the user. The undo window is the setting as it stands
// at approval, not when the agent sent, and it counts from now: with a window of 30, approval at
// 1000 answers release_at 1030, and a window of 0 answers now itself.
json approve(Engine& engine, const CommandCall& call, AgentSend& send, const AgentRecord& agent,
             int64_t now) {
  if (send.status != "awaiting_confirmation") {
    return refuse(call, "local", "send is not awaiting confirmation");
  }
  const int window = send_window_sec(engine.store);
  std::string error = enqueue_held_send(engine.store, agent, send, window, now);
  // This one error is answered as a failed write; any other text from enqueue_held_send goes to
  // the user as a local refusal, and an empty text means success.
  if (error == kSendNotStored) return write_failed(call, error);
  if (!error.empty()) return refuse(call, "local", error);
  return Engine::ok(call.id, json{{"send_id", send.id},
                                  {"status", send.status},
                                  {"release_at", now + window}});
}

// A status move of the store answered as the send's status then was.
json decided(const CommandCall& call, const AgentSend& send, SendChange change,
             const char* status, const char* refusal) {
  switch (change) {
    case SendChange::wrong_status:
      return refuse(call, "local", refusal);
    case SendChange::failed:
      return write_failed(call, "cannot update the send row");
    case SendChange::changed:
      break;
  }
  // The status comes from the caller because send was loaded before the move and still holds the
  // old one.
  return Engine::ok(call.id, json{{"send_id", send.id}, {"status", status}});
}

// The status is left to the store's own move, which reports wrong_status, since the row read in
// decide may have changed by now.
json reject(Engine& engine, const CommandCall& call, AgentSend& send, const AgentRecord&,
            int64_t now) {
  return decided(call, send, engine.store.agent_send_reject(send.id, now), "rejected",
                 "send is not awaiting confirmation");
}

// Whether the send can still be recalled is decided by the store from its id and now; neither the
// window nor release_at is compared here.
json recall(Engine& engine, const CommandCall& call, AgentSend& send, const AgentRecord&,
            int64_t now) {
  return decided(call, send, engine.store.agent_send_recall(send.id, now), "recalled",
                 "send has already been dispatched and can no longer be recalled");
}

// The command table takes handlers of engine and call alone, so each decision gets a thin wrapper
// that passes it to decide.
json agent_send_approve(Engine& engine, const CommandCall& call) {
  return decide(engine, call, approve);
}
json agent_send_reject(Engine& engine, const CommandCall& call) {
  return decide(engine, call, reject);
}
json agent_send_recall(Engine& engine, const CommandCall& call) {
  return decide(engine, call, recall);
}

// Stores a pending question for one agent: the one named in the call, else the default agent
// setting, else the fallback chosen below. The agent then sees it through its list_questions tool
// and answers it with a second call.
json agent_ask(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string text = in.required_text("text", kQuestionRequired);
  // Recorded in the reader, so text that is too long gets the same answer as missing text from the
  // refusal check below.
  if (text.size() > kMaxQuestionBytes) in.refuse(kQuestionRequired);
  std::string agent_id = in.text("agent_id");
  const std::string account_id = in.text("account_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  if (agent_id.empty()) agent_id = engine.store.agent_meta_get(kDefaultAgentKey, "");
  if (agent_id.empty()) {
    // The agent registered last among those not revoked.
    for (const AgentRecord& a : engine.store.agent_list()) {
      // There is no break, so a later match replaces an earlier one: with agents A, B and C listed
      // in that order and C revoked, B is chosen.
      if (!a.revoked) agent_id = a.id;
    }
    if (agent_id.empty()) return refuse(call, "local", "no agent is connected; connect an agent first");
  } else {
    // A default agent from the settings passes the same checks as a named one; if it is gone or
    // revoked the call is refused, and no other agent is tried.
    AgentRecord agent;
    if (!engine.store.agent_get(agent_id, agent)) return refuse(call, "local", "agent not found");
    if (agent.revoked) return refuse(call, "local", "agent is revoked");
  }
  AgentQuestion q;
  q.id = make_id("asq");
  q.agent_id = agent_id;
  q.account_id = account_id;
  q.text = text;
  q.status = "pending";
  q.created_at = now_epoch();
  if (!engine.store.agent_question_add(q)) {
    return Engine::fail(call.id, "local", "cannot store question", true, "");
  }
  // The agent id is returned because the caller may not have named one and needs to know who was
  // asked.
  return Engine::ok(call.id, json{{"question_id", q.id}, {"agent_id", agent_id}});
}

// Lists questions without passing an agent to the store, answers included. The default agent id
// goes along as stored, empty when unset, and is not checked for a revoked or missing agent.
json agent_questions_list(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const int limit = list_limit(in);
  if (auto refused = in.refusal(call.id)) return *refused;
  json questions = json::array();
  for (const AgentQuestion& q : engine.store.agent_questions_list(limit)) {
    questions.push_back(json{{"id", q.id},
                             {"agent_id", q.agent_id},
                             {"account_id", q.account_id},
                             {"text", q.text},
                             {"answer", q.answer},
                             {"status", q.status},
                             {"created_at", q.created_at},
                             {"answered_at", q.answered_at}});
  }
  return Engine::ok(call.id,
                    json{{"questions", questions},
                         {"default_agent_id", engine.store.agent_meta_get(kDefaultAgentKey, "")}});
}

// The lookup comes first so that an unknown id is answered as not found and not as a failed
// delete. The question's status is not checked, so a pending one can go too; an agent that answers
// it afterwards is refused with question_not_found.
json agent_question_delete(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string id = in.required_text("question_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  AgentQuestion q;
  if (!engine.store.agent_question_get(id, q)) return refuse(call, "local", "question not found");
  if (!engine.store.agent_question_delete(id)) {
    return Engine::fail(call.id, "local", "cannot delete question", true, "");
  }
  return Engine::ok(call.id, json{{"deleted", id}});
}

// The handlers have internal linkage, so a new command needs a row here to be reached from
// outside.
const Command kSendCommands[] = {
    {"agent_send_list", agent_send_list},
    {"agent_send_approve", agent_send_approve},
    {"agent_send_reject", agent_send_reject},
    {"agent_send_recall", agent_send_recall},
    {"agent_ask", agent_ask},
    {"agent_questions_list", agent_questions_list},
    {"agent_question_delete", agent_question_delete},
};

}  // namespace

// The span only points at the static table, which lives as long as the program, so callers may
// keep it.
std::span<const Command> agent_send_commands() { return kSendCommands; }

}  // namespace orvane
