#include "agent/held_sends.h"

#include "message/compose.h"
#include "runtime/engine.h"
#include "store/clock.h"
#include "store/ids.h"

namespace orvane {

std::string enqueue_held_send(Store& store, const AgentRecord& agent, AgentSend& send,
                              int window, int64_t now) {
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
  if (collect_recipients(payload).empty()) return "draft has no recipients";

  QueueItem item;
  item.id = make_id("op");
  item.account_id = send.account_id;
  item.kind = "send";
  item.payload_json = json_dump_safe(payload);
  item.status = "held";
  item.created_at = now;
  if (!store.enqueue(item)) return "cannot enqueue the send";

  AgentSend updated = send;
  updated.queue_id = item.id;
  updated.message_id = message_id;
  updated.release_at = now + window;
  updated.status = "held";
  if (!store.agent_send_update(updated)) {
    // No item may go out that no send row points to: the agent would retry
    // and the mail leave twice.
    store.queue_remove(item.id);
    return "cannot update the send row";
  }
  send = updated;
  return "";
}

void Engine::promote_agent_sends() {
  const int64_t now = now_epoch();
  for (AgentSend send : store.agent_sends_due(now)) {
    send.detail = "released (queue item already gone)";
    QueueItem item;
    if (!send.queue_id.empty() && store.queue_get(send.queue_id, item) && item.status == "held") {
      store.queue_update(item.id, "pending", 0, 0, "");
      send.detail = "released at undo-window end";
    }
    send.status = "released";
    send.decided_at = now;
    store.agent_send_update(send);
  }
}

}  // namespace orvane
