#include "agent/held_sends.h"

#include "message/compose.h"
#include "runtime/engine.h"
#include "store/base/clock.h"
#include "store/base/ids.h"

namespace orvane {

std::string held_send_item(Store& store, const AgentRecord& agent, AgentSend& send, int window,
                           int64_t now, QueueItem& item) {
  Draft draft;
  if (!store.get_draft(send.draft_id, draft)) return "draft no longer exists";
  Account account;
  if (!store.get_account(send.account_id, account)) return "account no longer exists";

  // The draft's mail fields; the send's account decides where it goes from.
  json payload = draft_json(draft);
  payload.erase("id");
  payload.erase("updated_at");
  payload.erase("extra");
  payload["account_id"] = send.account_id;
  payload["agent_origin"] = agent.name;
  const std::string message_id = new_message_id(account.email);
  payload["message_id"] = message_id;
  if (has_unsafe_recipient(payload)) return kUnsafeRecipientError;
  if (collect_recipients(payload).empty()) return "draft has no recipients";

  item = QueueItem{};
  item.id = make_id("op");
  item.account_id = send.account_id;
  item.kind = "send";
  item.payload_json = json_dump_safe(payload);
  item.status = "held";
  item.created_at = now;
  send.queue_id = item.id;
  send.message_id = message_id;
  send.release_at = now + window;
  send.status = "held";
  return "";
}

std::string enqueue_held_send(Store& store, const AgentRecord& agent, AgentSend& send,
                              int window, int64_t now) {
  AgentSend held = send;
  QueueItem item;
  std::string error = held_send_item(store, agent, held, window, now, item);
  if (!error.empty()) return error;
  switch (store.agent_send_approve(held, item)) {
    case SendChange::wrong_status:
      return "send is not awaiting confirmation";
    case SendChange::failed:
      return kSendNotStored;
    case SendChange::changed:
      break;
  }
  send = held;
  return "";
}

void Engine::promote_agent_sends() { store.agent_sends_release_due(now_epoch()); }

}  // namespace orvane
