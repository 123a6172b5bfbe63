#include "commands/contact_kept_changes.h"

#include <optional>

#include "commands/dav_kept_changes.h"
#include "commands/queued_op.h"
#include "commands/store_writes.h"
#include "dav/contact_json.h"
#include "dav/contact_merge.h"
#include "dav/vcard_merge.h"
#include "dav/vcard_reader.h"

namespace orvane {

namespace {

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

// The card of a text; none when it holds none.
std::optional<Contact> card_of(const std::string& text) {
  std::vector<Contact> cards = vcard_parse(text, "", "");
  if (cards.empty()) return std::nullopt;
  return cards.front();
}

// A contact in the terms of a drop: texts of its card, merged field by
// field; the text made keeps what the version it is made on holds beyond
// the fields the engine maps.
const DavKeptKind& contact_kind() {
  static const DavKeptKind kind{
      "card_", "vcard", "book_id",
      [](const std::string& before, const std::string& after, const std::string& version) {
        std::optional<Contact> b = card_of(before), a = card_of(after), v = card_of(version);
        if (!v) return a ? version : before;
        if (!b || !a) return version;
        return vcard_merge(version, contact_merge(*a, *b, *v, {}, false).contact);
      },
      [](const std::string& base, const std::string& mine, const std::string& theirs) {
        std::optional<Contact> b = card_of(base), m = card_of(mine), t = card_of(theirs);
        if (!b || !m || !t) return mine;
        return vcard_merge(theirs, contact_merge(*b, *m, *t, {}, true).contact);
      }};
  return kind;
}

// The contact at href of the book, as a drop reads and writes it.
DavLocalCopy local_contact(Engine& engine, const QueueItem& item, const json& payload, const std::string& book_id,
                           const std::string& href) {
  DavLocalCopy local;
  local.read = [&engine, book_id, href] {
    Contact here;
    return engine.store.get_contact_by_href(book_id, href, here) ? here.vcard : std::string();
  };
  local.tag = [&engine, book_id, href] {
    Contact here;
    return engine.store.get_contact_by_href(book_id, href, here) ? here.etag : std::string();
  };
  local.write = [&engine, &item, &payload, book_id, href](const std::string& text, const std::string& etag,
                                                          bool changes_wait) {
    Contact here;
    const bool found = engine.store.get_contact_by_href(book_id, href, here);
    std::optional<Contact> card = card_of(text);
    if (!card) return !found || engine.store.delete_contact(here.id);
    Contact back = *card;
    // A contact deleted here comes back under the id it had.
    back.id = found ? here.id : js_value(payload, "contact_id", "");
    back.book_id = book_id;
    back.account_id = item.account_id;
    back.href = href;
    back.vcard = text;
    back.etag = etag.empty() && found ? here.etag : etag;
    back.dirty = changes_wait;
    if (changes_wait && found) {
      back.conflict = here.conflict;
      back.server_vcard = here.server_vcard;
      back.server_etag = here.server_etag;
    }
    return engine.store.upsert_contact(back);
  };
  local.read_again = [&engine, &item, book_id, href] { return read_again_at_next_sync(engine, item, book_id, href); };
  // An edit that left a difference with the server's card unsettled, and
  // a contact still in conflict, stand on the server's card rather than
  // on the contact as it read here: they stay as they are.
  local.keep_as_is = [&engine, book_id, href](const json& dropped) {
    Contact here;
    return dropped.contains("unresolved") || (engine.store.get_contact_by_href(book_id, href, here) && here.conflict);
  };
  return local;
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
  const bool removed = dav_give_up_change(engine, item, contact_kind(), local_contact(engine, item, payload, book_id, href),
                                          along, restored);
  if (removed && restored) {
    engine.emit("contacts_changed",
                json{{"account_id", item.account_id}, {"book_id", book_id}, {"source", "local_drop"}});
  }
  return removed;
}

}  // namespace orvane
