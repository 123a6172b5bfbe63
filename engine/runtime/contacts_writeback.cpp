// Carrying a queued contact create, update or delete to the account's
// CardDAV server and settling the item. An edit is written onto the
// server's card as it reads now, under the version it was made on, and the
// version written becomes the local card, its text with its tag. A
// conflict on an update merges the edit into the server's card field by
// field (the fields the user changed win, the others keep the server's
// values); a create, or an edit that cannot be merged, keeps the local
// contact and marks it, the server's text and tag beside it; a conflict on
// a delete brings the server's card back, marked. A card that says what
// the edit says, or a write whose answer was lost, is no conflict. An
// update of a card the server no longer has writes it anew; a new card
// whose name another card on the server holds takes a made-up one.

#include <algorithm>
#include <optional>

#include "dav/carddav_writes.h"
#include "dav/contact_json.h"
#include "dav/new_resource.h"
#include "dav/vcard_merge.h"
#include "dav/vcard_reader.h"
#include "runtime/dav_writeback_item.h"
#include "runtime/engine.h"

namespace orvane {

namespace {

json server_summary(const CardWriteOutcome& out, const std::string& href) {
  if (out.server_vcard.empty()) return json::object();
  std::vector<Contact> cards = vcard_parse(out.server_vcard, href, out.etag);
  if (cards.empty()) return json::object();
  return json{{"etag", out.etag}, {"fn", contact_display_name(cards.front())}, {"uid", cards.front().uid}};
}

// Moves the new contact and the queued changes naming it to a made-up
// href beside the one another card holds; the new href, or empty when the
// store refused the move (nothing moved then).
std::string rename_new_card(Store& store, const Account& account, const std::string& book_id,
                            const Contact& c) {
  std::string renamed = fresh_resource_href(c.href);
  if (!store.begin_transaction()) return "";
  if (!store.set_contact_href(c.id, renamed)) {
    store.rollback_transaction();
    return "";
  }
  store.queue_move_resource(account.id, "card_", "book_id", book_id, c.href, renamed);
  return store.commit_transaction() ? renamed : "";
}

// An edit merged into the server's card: the contact as written, and the
// fields it took from the server's card.
struct ServerMerge {
  Contact contact;
  std::vector<std::string> taken;
};

// The fields the user changed in the edits of the card at href still in
// the queue; none when one of them does not say (an item queued before
// edits said which fields they changed).
std::optional<std::vector<std::string>> edited_fields(Store& store, const Account& account,
                                                      const std::string& href) {
  std::vector<std::string> fields;
  for (const QueueItem& q : store.queue_resource_items(account.id, href)) {
    if (q.kind != "card_update") continue;
    json payload = json::parse(q.payload_json, nullptr, false);
    if (!payload.is_object() || !payload.contains("fields") || !payload["fields"].is_array()) return std::nullopt;
    for (const json& f : payload["fields"]) {
      if (f.is_string() && std::find(fields.begin(), fields.end(), f.get<std::string>()) == fields.end())
        fields.push_back(f.get<std::string>());
    }
  }
  return fields;
}

// The local contact c merged into the server's card of a conflict: the
// fields the user changed stay c's, the others take the server's values.
// None when the server's card cannot be read or the edits do not say what
// they changed.
std::optional<ServerMerge> merge_into_server_card(Store& store, const Account& account, const std::string& href,
                                                  const Contact& c, const CardWriteOutcome& out) {
  std::vector<Contact> cards = vcard_parse(out.server_vcard, href, out.etag);
  std::optional<std::vector<std::string>> edited = edited_fields(store, account, href);
  if (cards.empty() || !edited) return std::nullopt;
  ServerMerge merge{c, {}};
  for (const std::string& field : contact_changed_fields(c, cards.front())) {
    if (std::find(edited->begin(), edited->end(), field) == edited->end()) merge.taken.push_back(field);
  }
  contact_take_fields(merge.contact, cards.front(), merge.taken);
  return merge;
}

// The digest of the first card of a text; empty when it holds none.
std::string card_digest_of(const std::string& text) {
  std::vector<Contact> cards = vcard_parse(text, "", "");
  return cards.empty() ? "" : card_reading_digest(cards.front());
}

// The item's write of the card at href, made on the version base_etag
// names; where the server gives no strong tag, the version is told by the
// digest the edit kept of the card it was made on.
DavWrite card_write(Engine& engine, const QueueItem& item, const json& payload, const std::string& href,
                    const std::string& base_etag) {
  DavWrite write = dav_item_write(engine, item, href, base_etag);
  std::string digest = js_value(payload, "base_digest", "");
  if (!digest.empty()) write.unchanged = [digest](const std::string& copy) { return card_digest_of(copy) == digest; };
  return write;
}

}  // namespace

void Engine::handle_card_queue(const QueueItem& claimed, const Account& account) {
  QueueItem item;
  json payload;
  std::optional<CalDav> client = dav_writeback_begin(*this, claimed, account, item, payload);
  if (!client) return;
  const CalDav& dav = *client;
  std::string book_id = js_value(payload, "book_id", "");
  std::string href = js_value(payload, "href", "");
  std::string contact_id = js_value(payload, "contact_id", "");
  std::string base_etag = js_value(payload, "base_etag", "");
  json summary = js_value<json>(payload, "summary", json::object());

  bool write = item.kind == "card_create" || item.kind == "card_update";
  if (!write && item.kind != "card_delete") {
    store.queue_update(item.id, "failed", item.attempts + 1, 0, "unknown card queue kind");
    return;
  }
  if (href.empty()) {
    // Never a request on the collection or the account's base address.
    return dav_item_fail(item, "card queue item has no href");
  }
  if (!dav_writeback_on_own_origin(*this, item, dav, href, "contact")) return;

  auto report_conflict = [&](const CardWriteOutcome& out, const std::string& action,
                             const std::string& reported_id) {
    emit("contacts_write_conflict", json{{"account_id", account.id},
                                         {"action", action},
                                         {"book_id", book_id},
                                         {"contact_id", reported_id},
                                         {"overwritten_summary", summary},
                                         {"server_summary", server_summary(out, href)},
                                         {"uid", js_value(payload, "uid", "")}});
    emit("contacts_changed",
         json{{"account_id", account.id}, {"book_id", book_id}, {"source", "conflict_refresh"}});
    dav_item_conflict(item);
  };
  auto written = [&] {
    emit("contacts_changed", json{{"account_id", account.id}, {"book_id", book_id}, {"source", "writeback"}});
    dav_item_done(item);
  };

  if (!write) {
    CardWriteOutcome out = carddav_delete_resource(dav, card_write(*this, item, payload, href, base_etag));
    if (out.ok) return written();
    if (!out.conflict) return dav_item_retry_or_fail(item, out.error, out.category);
    // The delete did not happen: the server's card comes back, marked.
    std::string reported_id = contact_id;
    std::vector<Contact> cards = vcard_parse(out.server_vcard, href, out.etag);
    if (!cards.empty()) {
      Contact back = cards.front();
      back.book_id = book_id;
      back.account_id = account.id;
      back.dirty = false;
      back.conflict = true;
      back.server_vcard = out.server_vcard;
      back.server_etag = out.etag;
      store.upsert_contact(back);
      if (store.get_contact_by_href(book_id, href, back)) reported_id = back.id;
    }
    return report_conflict(out, "delete", reported_id);
  }

  Contact c;
  if (!store.get_contact(contact_id, c)) {
    // Deleted here since the edit: nothing is left to write, and the delete
    // queued after it settles the server's card.
    return dav_item_done(item);
  }
  bool create = item.kind == "card_create";
  DavWrite change = card_write(*this, item, payload, href, create ? std::string() : base_etag);
  change.create = create;
  // Onto the server's card as it reads now (a new one onto the card made
  // here), so that what the engine does not map stays on the server.
  change.text_on = [&c](const std::string& copy) { return vcard_merge(copy.empty() ? c.vcard : copy, c); };
  CardWriteOutcome out = carddav_put_resource(dav, change);
  if (out.other_object && create) {
    // Another card holds the name the new one was given: it is not this
    // card's older version, so the new one goes under a made-up name, once.
    std::string renamed = rename_new_card(store, account, book_id, c);
    if (!renamed.empty()) {
      href = renamed;
      change.href = renamed;
      change.sent_before.clear();
      out = carddav_put_resource(dav, change);
    }
  }
  // An edit refused because the card changed on the server goes into the
  // server's card: the fields the user changed take the user's values, the
  // others keep the server's.
  std::optional<ServerMerge> merge;
  if (out.conflict && !create) merge = merge_into_server_card(store, account, href, c, out);
  if (merge) {
    // Made on the server's card just read: where no strong tag names that
    // version, its digest tells it.
    DavWrite merged = dav_item_write(*this, item, href, out.etag);
    merged.sent_before.clear();
    const std::string server_card = out.server_vcard;
    const std::string digest = card_digest_of(server_card);
    merged.unchanged = [digest](const std::string& copy) { return card_digest_of(copy) == digest; };
    merged.text_on = [&](const std::string& copy) {
      return vcard_merge(copy.empty() ? server_card : copy, merge->contact);
    };
    out = carddav_put_resource(dav, merged);
  }
  if (out.ok) {
    // Edits of the card still waiting were made on the version this write
    // replaced: they take its tag, and keep the card dirty, so that a sync
    // does not take the server's copy over them before they are written.
    bool edits_left = false;
    if (!out.etag.empty()) {
      int rebased = store.queue_rebase_resource(account.id, "card_", "book_id", book_id, href, out.etag);
      edits_left = rebased > (payload.contains("base_etag") ? 1 : 0);  // this item is among them
    }
    // The version written is the local card now, its text with its tag, so
    // that the next edit starts from it; one whose text the write could not
    // tell is not taken.
    if (store.begin_transaction()) {
      if (store.get_contact(c.id, c)) {
        if (!out.server_vcard.empty()) {
          c.vcard = out.server_vcard;
          c.etag = out.etag;
        }
        c.dirty = edits_left;
        if (merge) contact_take_fields(c, merge->contact, merge->taken);
        if (out.recreated || merge) {
          // A sync may have shown the deletion or the server's change as a
          // conflict; the card now holds both sides, so there is none left.
          c.conflict = false;
          c.server_vcard.clear();
          c.server_etag.clear();
        }
        store.upsert_contact(c);
      }
      store.commit_transaction();
    }
    return written();
  }
  if (out.conflict) {
    // The card changed elsewhere and the edit could not go into it, or a
    // new card found another version of itself there: the local card stays,
    // marked, the server's text and tag beside it.
    store.mark_contact_conflict(c.id, out.server_vcard, out.etag);
    return report_conflict(out, create ? "create" : "update", contact_id);
  }
  dav_item_retry_or_fail(item, out.error, out.category);
}

}  // namespace orvane
