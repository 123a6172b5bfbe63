#include "commands/queued_op.h"

#include "store/ids.h"

namespace orvane {

std::optional<std::string> queue_server_op(Engine& engine, const std::string& account_id,
                                           const std::string& kind, const json& payload) {
  QueueItem item;
  item.id = make_id("op");
  item.account_id = account_id;
  item.kind = kind;
  item.payload_json = json_dump_safe(payload);
  if (!engine.store.enqueue(item)) return std::nullopt;
  return item.id;
}

json cannot_queue(const CommandCall& call, const std::string& owner) {
  return Engine::fail(call.id, "local", "cannot queue operation", true, owner);
}

bool unusable_folder_path(const std::string& path) {
  if (path.empty()) return true;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace orvane
