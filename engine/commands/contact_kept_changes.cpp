#include "commands/contact_kept_changes.h"

#include "commands/store_writes.h"
#include "dav/vcard_reader.h"

namespace orvane {

bool card_give_up_change(Engine& engine, const QueueItem& item) {
  json payload = json::parse(item.payload_json, nullptr, false);
  if (!payload.is_object()) payload = json::object();
  const std::string book_id = js_value(payload, "book_id", "");
  const std::string href = js_value(payload, "href", "");
  bool restored = false;
  const bool removed = write_together(engine.store, [&] {
    if (!engine.store.queue_remove_idle(item.id)) return false;
    if (book_id.empty() || href.empty()) return true;
    for (const QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
      if (q.kind.starts_with("card_")) return true;  // that change holds the contact now
    }
    const bool noted = payload.contains("server_vcard");
    // A delete queued before deletes kept their card says nothing of the
    // server's: the next sync brings it back.
    if (!noted && !payload.contains("base_vcard") && item.kind != "card_create") return true;
    std::vector<Contact> cards = vcard_parse(js_value(payload, noted ? "server_vcard" : "base_vcard", ""), href,
                                             js_value(payload, noted ? "server_etag" : "base_etag", ""));
    Contact here;
    const bool found = engine.store.get_contact_by_href(book_id, href, here);
    if (cards.empty()) return !found || (restored = engine.store.delete_contact(here.id));
    Contact back = cards.front();
    // A contact deleted here comes back under the id it had.
    back.id = found ? here.id : js_value(payload, "contact_id", "");
    back.book_id = book_id;
    back.account_id = item.account_id;
    back.dirty = false;
    back.conflict = false;
    return restored = engine.store.upsert_contact(back);
  });
  if (restored) {
    engine.emit("contacts_changed",
                json{{"account_id", item.account_id}, {"book_id", book_id}, {"source", "local_drop"}});
  }
  return removed;
}

}  // namespace orvane
