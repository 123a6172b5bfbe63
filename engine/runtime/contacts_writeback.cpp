// Carrying a queued contact create, update or delete to the account's
// CardDAV server and settling the item. An edit is written onto the
// server's card as it reads now, under the version it was made on, and the
// version written becomes the local card, its text with its tag. A card
// changed on the server since is merged with the edit field by field (the
// fields the user changed take the user's values, the others keep the
// server's, and list entries either side added stay). A field both sides
// changed otherwise, a create that finds another version of its card, an
// edit that cannot be merged, or a delete of a card changed there in a
// field the engine reads, is a conflict settled as for calendars: the
// server's card is the contact's, and the item stays in the queue
// ("conflict") with the user's version until the user takes it back
// (queue_retry) or lets it go (queue_drop). A card that says what the edit
// says, or a write whose answer was lost, is no conflict. An edit of a
// card another client deleted is a conflict too: the delete wins, and the
// edit is kept for the user, whose retry writes it anew. A new card whose
// name another card on the server holds takes a made-up one.

#include <algorithm>
#include <optional>

#include "commands/store_writes.h"
#include "dav/carddav_writes.h"
#include "dav/contact_fields.h"
#include "dav/contact_json.h"
#include "dav/contact_merge.h"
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

// The fields the user changed in the edits of the card at href still in
// the queue; none when one of them does not say (an item queued before
// edits said which fields they changed).
std::optional<std::vector<std::string>> edited_fields(Store& store, const std::string& account_id,
                                                      const std::string& href) {
  std::vector<std::string> fields;
  for (const QueueItem& q : store.queue_resource_items(account_id, href)) {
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

// The first card of a text read at href; an empty one where it holds none.
Contact first_card(const std::string& text, const std::string& href) {
  std::vector<Contact> cards = vcard_parse(text, href, "");
  return cards.empty() ? Contact() : cards.front();
}

// The card in the version the server's card (copy, read as theirs) was
// made on, of those the edit knows (dav_made_on): the version the edit was
// made on (no card for a new one, or for one the server had deleted), or a
// text an earlier attempt sent whose answer was lost, which another client
// may have changed since. An edit queued before edits kept their card says
// which fields it changed: the card it was made on is taken to say what
// the server's says in every other field. None where neither is known.
// Where the server's card may have been made on several (a text sent may
// have landed and been undone since), the nearest, and unsure takes the
// fields they say otherwise: which one the card was made on is not known
// there.
std::optional<Contact> card_made_on(Engine& engine, const QueueItem& item, const std::string& href,
                                    const DavMadeOn& made_on, const Contact& c, const std::string& copy,
                                    const Contact& theirs, std::vector<std::string>& unsure) {
  if (made_on.any()) {
    std::vector<std::string> versions = carddav_versions_under(made_on.known, made_on.sent, copy);
    const Contact nearest = first_card(versions.empty() ? "" : versions.front(), href);
    for (size_t i = 1; i < versions.size(); ++i) {
      for (const std::string& field : contact_fields_otherwise(nearest, first_card(versions[i], href))) {
        if (std::find(unsure.begin(), unsure.end(), field) == unsure.end()) unsure.push_back(field);
      }
    }
    return nearest;
  }
  if (item.kind == "card_create") return std::nullopt;
  std::optional<std::vector<std::string>> edited = edited_fields(engine.store, item.account_id, href);
  if (!edited) return std::nullopt;
  Contact was = c;
  contact_take_fields(was, theirs, *edited);
  return was;
}

// The server's card of a conflict (its text and tag) as the contact at
// href, under the id it has here (id, the one it had, for a card a delete
// had taken away: the changes that delete took over name it): the card
// that won is shown, with the user's edits made here since the write was
// built from written_from (the contact as read then; none for a delete)
// on top: their own items, queued behind this one, write them. False when
// the store refused it; a text that holds no card leaves the contact as it
// is. It is marked as edited only where changes still wait beside the
// conflict: a contact marked so with none waiting is kept over every card
// a sync reads since.
bool take_server_card(Engine& engine, const QueueItem& item, const std::string& book_id, const std::string& href,
                      const std::string& id, const CardWriteOutcome& out, const Contact* written_from) {
  std::vector<Contact> cards = vcard_parse(out.server_vcard, href, out.etag);
  if (cards.empty()) return true;
  Contact won = cards.front();
  Contact now;
  if (written_from != nullptr && engine.store.get_contact(id, now)) {
    const Contact shown = contact_merge(*written_from, now, won, {}, true).contact;
    visit_contact_fields([&](const char*, auto member) { won.*member = shown.*member; });
  }
  won.id = id;
  won.book_id = book_id;
  won.account_id = item.account_id;
  won.dirty = dav_owed_beside_conflict(engine, item, href);
  return engine.store.upsert_contact(won);
}

// What the user's change was, kept with the item the server's card won:
// the card as the change would have written it (user_text, empty for a
// delete) and the fields both sides changed; the card that won is the
// version a retry is made on.
DavKeptConflict kept_conflict(const CardWriteOutcome& out, const std::string& user_text,
                              const std::vector<std::string>& contested);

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
  if (made_on_deletion(payload, "base_vcard")) {
    // Made on the server's deletion of the card: a card found there is
    // another client's.
    write.unchanged = [](const std::string&) { return false; };
  } else if (!digest.empty()) {
    write.unchanged = [digest](const std::string& copy) { return card_digest_of(copy) == digest; };
  }
  return write;
}

// The edit merged into the server's card (copy), about to be written
// there as merged (its text and the copy's tag): the contact takes it
// (edits made here since the write was built from written_from stay), and
// the edit is made on that card from then on; a retry after a lost answer
// then finds the merge here, never the edit without what it took in.
// False when the store refused it (nothing changed then).
bool take_card_merge(Engine& engine, const QueueItem& item, json& payload, const std::string& href,
                     const DavResourceRead& copy, const Contact& written_from, const Contact& merged) {
  json rebased = payload;
  const bool taken = write_together(engine.store, [&] {
    Contact now;
    if (engine.store.get_contact(written_from.id, now)) {
      Contact kept = contact_merge(written_from, now, merged, {}, true).contact;
      kept.vcard = merged.vcard;
      kept.etag = merged.etag;
      if (!engine.store.upsert_contact(kept)) return false;
    }
    return dav_rebase_change(engine, item, rebased, href, "vcard", copy, card_digest_of(copy.text));
  });
  if (taken) payload = std::move(rebased);
  return taken;
}

DavKeptConflict kept_conflict(const CardWriteOutcome& out, const std::string& user_text,
                              const std::vector<std::string>& contested) {
  DavKeptConflict kept;
  kept.user_text = user_text;
  kept.contested = contested;
  // Another card under the name is no version of this one.
  if (!out.server_vcard.empty() && !out.other_object) kept.won = DavResourceRead{true, out.server_vcard, out.etag};
  kept.won_digest = card_digest_of(out.server_vcard);
  kept.reason = out.error;
  return kept;
}

const char kConflictNotStored[] = "contact conflict could not be stored";

// The server's card won: the item keeps the user's version (kept) in one
// transaction with local, the local step the conflict makes (the card that
// won shown here, or the contact removed), and the card's changes along go
// with it as done; then clients are told, naming the contact reported_id
// (as local left it). False when the store refused it (nothing changed
// then).
bool report_conflict(Engine& engine, const QueueItem& item, const Account& account, const json& payload,
                     const CardWriteOutcome& out, const std::string& action, const std::string& reported_id,
                     const DavKeptConflict& kept, const std::function<bool()>& local,
                     const std::vector<QueueItem>& along = {}) {
  const std::string book_id = js_value(payload, "book_id", "");
  auto tell = [&] {
    engine.emit("contacts_write_conflict",
                json{{"account_id", account.id},
                     {"action", action},
                     {"book_id", book_id},
                     {"contact_id", reported_id},
                     {"contested", kept.contested},
                     {"overwritten_summary", js_value<json>(payload, "summary", json::object())},
                     {"queue_id", item.id},
                     {"server_summary", server_summary(out, js_value(payload, "href", ""))},
                     {"uid", js_value(payload, "uid", "")}});
    engine.emit("contacts_changed",
                json{{"account_id", account.id}, {"book_id", book_id}, {"source", "conflict_refresh"}});
  };
  return dav_keep_conflict(engine, item, payload, "vcard", kept, local, tell, along);
}

// The edited card c is gone from the server: another client deleted it
// since the edit was made. That delete wins, and the contact goes; the
// edit is kept for the user (the card as it would have written it, made on
// that deletion), whose retry writes it anew. The card's changes along go
// with the item, as done, all in one transaction. False when the store
// refused it (nothing changed then).
bool settle_deleted_there(Engine& engine, const QueueItem& item, const Account& account, const json& payload,
                          const Contact& c, const CardWriteOutcome& out, const std::vector<QueueItem>& along = {}) {
  DavKeptConflict kept;
  kept.user_text = vcard_merge(c.vcard, c);
  kept.contested = {dav_removal_of(c.uid)};
  kept.won = DavResourceRead{};
  kept.reason = out.error;
  return report_conflict(engine, item, account, payload, out, "update", c.id, kept,
                         [&] { return engine.store.delete_contact(c.id); }, along);
}

}  // namespace

int Engine::settle_given_up_card_changes(const Account& account) {
  return dav_settle_given_up_on_deleted(
      *this, account.id, "card_", "vcard", [&](const QueueItem& item, const std::vector<QueueItem>& along) {
        const json payload = json::parse(item.payload_json);
        Contact c;
        // Deleted here as well, the contact has nothing to keep.
        if (!store.get_contact(js_value(payload, "contact_id", ""), c)) return false;
        CardWriteOutcome out;
        out.error = "contact write refused: the card was deleted on the server";
        out.category = "server";
        return settle_deleted_there(*this, item, account, payload, c, out, along);
      });
}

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

  auto written = [&] {
    emit("contacts_changed", json{{"account_id", account.id}, {"book_id", book_id}, {"source", "writeback"}});
    dav_item_done(item);
  };

  if (!write) {
    DavWrite removal = card_write(*this, item, payload, href, base_etag);
    // A card changed since the delete was made is deleted still where the
    // other side changed no field the engine reads (the copy being an edit
    // of the user's whose answer was lost, say); else the change there and
    // the delete contest its removal.
    const DavMadeOn made_on = dav_made_on(*this, item, payload, removal, "vcard");
    std::vector<std::string> changed;
    dav_delete_where_unchanged(removal, made_on, [&](const std::string& copy) {
      const std::vector<std::string> versions = carddav_versions_under(made_on.known, made_on.sent, copy);
      return contact_fields_otherwise(first_card(versions.empty() ? "" : versions.front(), href),
                                      first_card(copy, href));
    }, changed);
    CardWriteOutcome out = carddav_delete_resource(dav, removal);
    if (out.ok) {
      dav_settle_before_delete(*this, item, href);
      return written();
    }
    if (!out.conflict) return dav_item_not_written(*this, item, account, dav, out);
    // The delete did not happen: the server's card comes back.
    std::string reported_id = contact_id;
    // The delete and the card the other client changed contest its
    // removal, as a calendar delete names it.
    auto card_back = [&] {
      Contact back;
      if (!take_server_card(*this, item, book_id, href, contact_id, out, nullptr)) return false;
      if (store.get_contact_by_href(book_id, href, back)) reported_id = back.id;
      return true;
    };
    if (!report_conflict(*this, item, account, payload, out, "delete", reported_id,
                         kept_conflict(out, "", {dav_removal_of(js_value(payload, "uid", ""))}), card_back))
      dav_item_retry_or_fail(item, kConflictNotStored, "local");
    return;
  }

  Contact c;
  if (!store.get_contact(contact_id, c)) {
    // Deleted here since the edit: nothing is left to write, and the delete
    // queued after it settles the server's card.
    return dav_item_deleted_here(*this, item, href);
  }
  bool create = item.kind == "card_create";
  DavWrite change = card_write(*this, item, payload, href, create ? std::string() : base_etag);
  change.create = create;
  // A card deleted on the server since the edit was made is written anew
  // only by an edit made on that deletion (a conflict taken back), or
  // where its create was given up and the server may never have had it.
  change.write_anew = made_on_deletion(payload, "base_vcard") || dav_create_given_up(*this, item, href);
  // Onto the server's card as it reads now (a new one onto the card made
  // here), so that what the engine does not map stays on the server.
  change.text_on = [&c](const std::string& copy) { return vcard_merge(copy.empty() ? c.vcard : copy, c); };
  // A card changed on the server since the edit was made takes the edit
  // where the other side did not change the same field.
  std::vector<std::string> unresolved;
  for (const json& f : js_value<json>(payload, "unresolved", json::array())) {
    if (f.is_string()) unresolved.push_back(f.get<std::string>());
  }
  std::vector<std::string> contested;
  // The user's version a conflict keeps: the edit, with what the other
  // side alone changed taken in.
  Contact users_card = c;
  Contact merged_card;
  DavMadeOn made_on = dav_made_on(*this, item, payload, change, "vcard");
  change.merge_onto = [&](const std::string& copy) -> std::optional<std::string> {
    std::vector<Contact> cards = vcard_parse(copy, href, "");
    if (cards.empty()) return std::nullopt;
    std::vector<std::string> unsure = unresolved;
    std::optional<Contact> base = card_made_on(*this, item, href, made_on, c, copy, cards.front(), unsure);
    if (!base) return std::nullopt;
    ContactMerge merged = contact_merge(*base, c, cards.front(), unsure, false);
    contested = merged.contested;
    if (!contested.empty()) {
      users_card = contact_merge(*base, c, cards.front(), unsure, true).contact;
      return std::nullopt;
    }
    merged_card = merged.contact;
    return vcard_merge(copy, merged.contact);
  };
  // The merge about to be written is the edit from then on: the contact
  // takes it, made on the card it went into, the version the server is
  // last known to hold.
  change.merged_into = [&](const DavResourceRead& copy, const std::string& merged) {
    merged_card.vcard = merged;
    merged_card.etag = copy.etag;
    if (!take_card_merge(*this, item, payload, href, copy, c, merged_card)) return false;
    c = merged_card;
    made_on = DavMadeOn{copy.text, {}};
    return true;
  };
  CardWriteOutcome out = carddav_put_resource(dav, change);
  if (out.other_object && create) {
    // Another card holds the name the new one was given: it is not this
    // card's older version, so the new one goes under a made-up name, once.
    std::string renamed = rename_new_card(store, account, book_id, c);
    if (!renamed.empty()) {
      href = renamed;
      change.href = renamed;
      change.sent_before.clear();
      made_on.sent.clear();
      out = carddav_put_resource(dav, change);
    }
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
    dav_settle_earlier_failed(*this, item, href);
    dav_note_written(*this, item, book_id, href, out.etag);
    // The version written is the local card now, its text with its tag, so
    // that the next edit starts from it, with what the write merged in from
    // the server's card; edits made here since the write was built stay.
    // One whose text the write could not tell is not taken.
    std::vector<Contact> written_cards = vcard_parse(out.server_vcard, href, out.etag);
    if (store.begin_transaction()) {
      Contact now;
      if (store.get_contact(c.id, now)) {
        if (!written_cards.empty()) {
          now = contact_merge(c, now, written_cards.front(), {}, true).contact;
          now.vcard = out.server_vcard;
          now.etag = out.etag;
        }
        now.dirty = edits_left;
        if (out.recreated || out.merged) {
          // A sync may have shown the deletion or the server's change as a
          // conflict; the card now holds both sides, so there is none left.
          now.conflict = false;
          now.server_vcard.clear();
          now.server_etag.clear();
        }
        store.upsert_contact(now);
      }
      store.commit_transaction();
    }
    return written();
  }
  if (out.conflict) {
    // The card changed elsewhere in a field the edit changed too, or could
    // not be merged, or a new card found another version of itself there:
    // that card is the contact's now. A new card refused because another
    // card holds its name stays as it is: that card is no version of it.
    const bool theirs_is_mine = !out.server_vcard.empty() && !out.other_object;
    const std::string user_text = vcard_merge(theirs_is_mine ? out.server_vcard : c.vcard, users_card);
    auto card_won = [&] { return out.other_object || take_server_card(*this, item, book_id, href, c.id, out, &c); };
    if (!report_conflict(*this, item, account, payload, out, create ? "create" : "update", contact_id,
                         kept_conflict(out, user_text, contested), card_won))
      dav_item_retry_or_fail(item, kConflictNotStored, "local");
    return;
  }
  if (out.gone) {
    if (!settle_deleted_there(*this, item, account, payload, c, out))
      dav_item_retry_or_fail(item, kConflictNotStored, "local");
    return;
  }
  dav_item_not_written(*this, item, account, dav, out);
}

}  // namespace orvane
