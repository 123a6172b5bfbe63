#include "runtime/dav_writeback_item.h"

namespace orvane {

std::optional<CalDav> dav_writeback_begin(Engine& engine, const QueueItem& claimed, const Account& account,
                                          QueueItem& item, json& payload) {
  item = claimed;
  QueueItem stored;
  if (engine.store.queue_get(claimed.id, stored)) item.payload_json = stored.payload_json;
  payload = json::parse(item.payload_json, nullptr, false);
  if (!payload.is_object()) payload = json::object();

  std::string secret;
  std::string err;
  std::string category;
  if (!engine.get_secret(account, secret, err, category)) {
    engine.dav_item_retry_or_fail(item, err, category);
    return std::nullopt;
  }
  return dav_client_for(account, secret);
}

bool dav_writeback_on_own_origin(Engine& engine, const QueueItem& item, const CalDav& dav,
                                 const std::string& href, const std::string& what) {
  if (dav.on_own_origin(href)) return true;
  // Sent there without the account's credentials, a write would at best
  // change a copy that is not the account's.
  engine.dav_item_fail(item, what + " write refused: " + href + " is not on the account's server");
  return false;
}

}  // namespace orvane
