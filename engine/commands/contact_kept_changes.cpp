#include "commands/contact_kept_changes.h"

#include "commands/queued_op.h"
#include "commands/store_writes.h"
#include "dav/contact_json.h"
#include "dav/contact_merge.h"
#include "dav/vcard_merge.h"
#include "dav/vcard_reader.h"

namespace orvane {

namespace {

std::vector<std::string> texts_of(const json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const json& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The contact at href without what the dropped edit changed, where no
// edit queued after it (later) changed the same field: the edits still
// queued write the contact, and would otherwise write the dropped one too.
// An edit that settled a conflict was made on the server's card, not on
// the contact as it read here; it, and an edit that does not say which
// fields it changed, leave the contact as it is. False when the store
// refused it.
bool take_out_edit(Engine& engine, const QueueItem& item, const json& payload, const std::string& book_id,
                   const std::string& href, const std::vector<QueueItem>& later, bool& restored) {
  if (item.kind != "card_update" || payload.contains("unresolved")) return true;
  std::vector<std::string> fields = texts_of(js_value<json>(payload, "fields", json()));
  for (const QueueItem& q : later) {
    json p = json::parse(q.payload_json, nullptr, false);
    if (!p.is_object()) return true;
    for (const std::string& f : texts_of(js_value<json>(p, "fields", json()))) std::erase(fields, f);
  }
  std::vector<Contact> before = vcard_parse(js_value(payload, "base_vcard", ""), href, "");
  Contact here;
  if (fields.empty() || before.empty() || !engine.store.get_contact_by_href(book_id, href, here) || here.conflict)
    return true;
  contact_take_fields(here, before.front(), fields);
  here.vcard = vcard_merge(here.vcard, here);
  return restored = engine.store.upsert_contact(here);
}

// The card at href as the next sync reads it from the server, where the
// change kept no card of the server's (an item queued by an earlier
// release): that sync reads the card again, and the server's card replaces
// the contact here (no longer marked as edited) or, gone from the server,
// removes it. False when the store refused it.
bool read_again_at_next_sync(Engine& engine, const QueueItem& item, const std::string& book_id,
                             const std::string& href) {
  Contact here;
  if (engine.store.get_contact_by_href(book_id, href, here)) {
    here.dirty = false;
    if (!engine.store.upsert_contact(here)) return false;
  }
  return engine.store.dav_reread_note(item.account_id, book_id, href);
}

}  // namespace

bool card_take_back_change(Engine& engine, const QueueItem& item) {
  json payload = json::parse(item.payload_json, nullptr, false);
  if (!payload.is_object()) payload = json::object();
  const std::string book_id = js_value(payload, "book_id", "");
  const std::string href = js_value(payload, "href", "");
  const std::string user_text = js_value(payload, "user_vcard", "");
  const std::vector<Contact> won = vcard_parse(js_value(payload, "base_vcard", ""), href, "");
  const std::vector<Contact> user = vcard_parse(user_text, href, "");
  json next = payload;
  next.erase("user_vcard");
  next.erase("contested");
  // Made on the card that won, the version taken back changes every field
  // where it says otherwise.
  next.erase("unresolved");
  if (!user.empty()) next["fields"] = contact_changed_fields(won.empty() ? Contact() : won.front(), user.front());
  const bool taken = write_together(engine.store, [&] {
    Contact here;
    const bool found = !book_id.empty() && engine.store.get_contact_by_href(book_id, href, here);
    if (user.empty()) {
      if (found && !engine.store.delete_contact(here.id)) return false;
    } else {
      Contact back = found && !won.empty() ? contact_merge(won.front(), user.front(), here, {}, true).contact
                                           : user.front();
      back.id = found ? here.id : js_value(payload, "contact_id", "");
      back.book_id = book_id;
      back.account_id = item.account_id;
      back.href = href;
      // The contact keeps the tag of the server's version it holds.
      back.etag = found ? here.etag : js_value(payload, "base_etag", "");
      back.vcard = vcard_merge(found ? here.vcard : user_text, back);
      back.dirty = true;
      back.conflict = false;
      back.server_vcard.clear();
      back.server_etag.clear();
      if (!engine.store.upsert_contact(back)) return false;
    }
    return engine.store.queue_set_payload_idle(item.id, json_dump_safe(next)) &&
           engine.store.queue_reset_idle(item.id);
  });
  if (taken) {
    engine.emit("contacts_changed",
                json{{"account_id", item.account_id}, {"book_id", book_id}, {"source", "local_retry"}});
  }
  return taken;
}

bool card_give_up_change(Engine& engine, const QueueItem& item, DroppedAlong& along) {
  json payload = json::parse(item.payload_json, nullptr, false);
  if (!payload.is_object()) payload = json::object();
  const std::string book_id = js_value(payload, "book_id", "");
  const std::string href = js_value(payload, "href", "");
  bool restored = false;
  const bool removed = write_together(engine.store, [&] {
    along = DroppedAlong();
    if (book_id.empty() || href.empty()) return engine.store.queue_remove_idle(item.id);
    OtherChanges others = other_changes_of(engine, item, href, "card_");
    if (!engine.store.queue_remove_idle(item.id)) return false;
    if (item.kind == "card_create") {
      // The changes of the new card go with it, and so does the card.
      if (!drop_changes_after_create(engine, others, along)) return false;
      others.any = false;
    }
    if (others.any) return take_out_edit(engine, item, payload, book_id, href, others.after, restored);
    const bool noted = payload.contains("server_vcard");
    if (!noted && !payload.contains("base_vcard") && item.kind != "card_create")
      return read_again_at_next_sync(engine, item, book_id, href);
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
