#include "store/records/queue_item.h"

namespace orvane {

json queue_json(const QueueItem& item) {
  json payload = json::parse(item.payload_json, nullptr, false);
  // A damaged payload must not reach the writer as a "discarded" value,
  // which would make the whole view unwritable.
  if (payload.is_discarded()) payload = json::object();
  return json{
      {"id", item.id},
      {"account_id", item.account_id},
      {"kind", item.kind},
      {"payload", std::move(payload)},
      {"status", item.status},
      {"attempts", item.attempts},
      {"next_retry", item.next_retry},
      {"last_error", item.last_error},
      {"created_at", item.created_at},
  };
}

}  // namespace orvane
