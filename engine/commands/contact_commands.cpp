// The address-book and contact commands: listing books and contacts,
// reading one contact, starting a contacts sync, and creating, changing and
// deleting contacts, locally at once and on the server through the queue
// (the write-back marks the contact clean again once the server took it).

#include <algorithm>
#include <optional>

#include "commands/account_lookup.h"
#include "commands/arg_reader.h"
#include "commands/command.h"
#include "commands/queued_op.h"
#include "dav/carddav_discovery.h"
#include "dav/carddav_writes.h"
#include "dav/contact_json.h"
#include "dav/content_lines.h"
#include "dav/new_resource.h"
#include "dav/vcard_merge.h"
#include "dav/vcard_reader.h"
#include "dav/vcard_writer.h"
#include "store/base/ids.h"

namespace orvane {

namespace {

// The object the contact's properties are read from: "contact" when it is
// given, else the arguments themselves; the properties are checked by type
// (through in) as contact_apply_json reads them.
const json& contact_fields(const json& args, ArgReader& in) {
  const json& fields = in.has("contact") ? in.object("contact") : args;
  ArgReader f(fields);
  for (const char* key :
       {"fn", "family_name", "given_name", "org", "title", "birthday", "note", "uid"})
    f.text(key);
  // An address or number is a text, or an object with its value and type.
  for (const char* key : {"emails", "phones"}) {
    for (const json& e : f.array(key)) {
      if (e.is_string()) continue;
      ArgReader value(e, key);
      value.text("value");
      value.text("type");
      if (!value.ok()) f.refuse(value.error());
    }
  }
  f.objects("addresses",
            {"type", "po_box", "ext", "street", "city", "region", "postal", "country"});
  f.texts("groups");
  if (!f.ok()) in.refuse(f.error());
  return fields;
}

// The address book a write goes to; a refusal when it is missing or
// read-only.
std::optional<json> writable_book(Engine& engine, const CommandCall& call, const std::string& book_id,
                                  const std::string& missing_owner, AddressBook& book) {
  if (!engine.store.get_address_book(book_id, book)) {
    return Engine::fail(call.id, "local", "address book not found", false, missing_owner);
  }
  if (book.read_only) {
    return Engine::fail(call.id, "local", "address book is read-only: " + book.name, false, book.id);
  }
  return std::nullopt;
}

const ChangeRefusals kWriteRefusals{"cannot store contact", "cannot queue contact change"};
const ChangeRefusals kDeleteRefusals{"cannot delete contact", "cannot queue contact change"};

void announce(Engine& engine, const AddressBook& book, const char* source) {
  engine.emit("contacts_changed",
              json{{"account_id", book.account_id}, {"book_id", book.id}, {"source", source}});
}

// The contact as stored now (after the queue pass that may have written
// it): its entity tag and href.
Contact stored_now(Engine& engine, const std::string& contact_id) {
  Contact c;
  engine.store.get_contact(contact_id, c);
  return c;
}

json list_address_books(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string account_id = in.text("account_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  json books = json::array();
  for (const AddressBook& b : engine.store.list_address_books(account_id)) {
    books.push_back(address_book_json(b));
  }
  size_t count = books.size();
  return Engine::ok(call.id, json{{"books", std::move(books)}, {"count", count}});
}

json sync_contacts(Engine& engine, const CommandCall& call) {
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  std::string message;
  if (carddav_provider_blocked(found.account, message)) {
    return Engine::fail(call.id, "no_carddav", message, false, found.account.id);
  }
  Engine::AcceptResult accepted = engine.accept_contacts_op(found.account, call.args, "command");
  return Engine::ok(call.id, Engine::sync_accepted_receipt(accepted.op, accepted.merged, accepted.owed));
}

json list_contacts(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string book_id = in.text("book_id");
  const std::string account_id = in.text("account_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  std::vector<Contact> contacts;
  if (book_id.empty()) {
    contacts = engine.store.list_contacts_by_account(account_id);
  } else {
    // A book of another account lists as an unknown one does.
    AddressBook book;
    if (engine.store.get_address_book(book_id, book) &&
        (account_id.empty() || book.account_id == account_id)) {
      contacts = engine.store.list_contacts(book_id);
    }
  }
  json list = json::array();
  for (const Contact& c : contacts) list.push_back(contact_json(c, false));
  size_t count = list.size();
  return Engine::ok(call.id, json{{"contacts", std::move(list)}, {"count", count}});
}

json get_contact(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string id = in.required_text("contact_id");
  const std::string account_id = in.text("account_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  Contact c;
  // A contact of another account is not found, as with list_contacts.
  if (!engine.store.get_contact(id, c) || (!account_id.empty() && c.account_id != account_id)) {
    return Engine::fail(call.id, "local", "contact not found", false, id);
  }
  return Engine::ok(call.id, contact_json(c, true));
}

json create_contact(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string book_id = in.required_text("book_id");
  const json& fields = contact_fields(call.args, in);
  in.text("uid");
  if (auto refused = in.refusal(call.id, book_id)) return *refused;
  AddressBook book;
  if (auto refused = writable_book(engine, call, book_id, book_id, book)) return *refused;

  // The UID as the card will carry it (a line break cannot be written):
  // among the contact's fields, or at the top of the arguments beside
  // "contact", where a client retrying a create whose reply it lost puts it.
  std::string uid = one_line(js_value(fields, "uid", js_value(call.args, "uid", "")));
  if (uid.empty()) uid = make_id("ct") + kUidDomain;

  Contact c;
  c.book_id = book.id;
  c.account_id = book.account_id;
  c.uid = uid;
  contact_apply_json(fields, c);
  c.dirty = true;
  c.vcard = vcard_build(c);
  QueueItem item = new_queue_item(book.account_id, "card_create");
  std::optional<Contact> duplicate;
  auto refused = store_change(engine, call, book.id, item, kWriteRefusals, [&](json& payload) {
    // Looked for in the transaction, so that two creates of one UID at
    // once make one card: the second finds the first.
    for (Contact& existing : engine.store.list_contacts(book.id)) {
      if (existing.uid == uid) duplicate = std::move(existing);
      if (duplicate) return false;
    }
    // Named in the transaction, so that no other write takes the name
    // between the look and the store.
    c.href = new_resource_href(book.path, uid, ".vcf", [&](const std::string& href) {
      Contact occupant;
      return engine.store.get_contact_by_href(book.id, href, occupant);
    });
    if (!engine.store.upsert_contact(c) || !engine.store.get_contact_by_href(book.id, c.href, c)) return false;
    payload = json{{"book_id", book.id},
                   {"contact_id", c.id},
                   {"href", c.href},
                   {"summary", {{"fn", contact_display_name(c)}}},
                   {"uid", c.uid}};
    return true;
  });
  if (duplicate) {
    return Engine::ok(call.id, json{{"contact_id", duplicate->id},
                                    {"duplicate", true},
                                    {"etag", duplicate->etag},
                                    {"uid", duplicate->uid}});
  }
  if (refused) return *refused;
  announce(engine, book, "local_create");
  std::string status = pass_and_status(engine, item.id).status;
  // The write-back may have named the card anew.
  Contact now = stored_now(engine, c.id);
  return Engine::ok(call.id, json{{"contact_id", c.id},
                                  {"etag", now.etag},
                                  {"href", now.href.empty() ? c.href : now.href},
                                  {"queue_status", status},
                                  {"queued_op", item.id},
                                  {"uid", c.uid}});
}

// The contact named by "contact_id" and its writable book; a refusal when
// either is missing or the book is read-only.
std::optional<json> editable_contact(Engine& engine, const CommandCall& call, const std::string& id,
                                     Contact& c, AddressBook& book) {
  if (!engine.store.get_contact(id, c)) return Engine::fail(call.id, "local", "contact not found", false, id);
  return writable_book(engine, call, c.book_id, c.book_id, book);
}

json update_contact(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string id = in.required_text("contact_id");
  const json& fields = contact_fields(call.args, in);
  if (auto refused = in.refusal(call.id, id)) return *refused;
  Contact stored;
  AddressBook book;
  if (auto refused = editable_contact(engine, call, id, stored, book)) return *refused;

  Contact c = stored;
  contact_apply_json(fields, c);
  c.dirty = true;
  // Into the card the contact was read from, so that what the engine does
  // not map survives the edit.
  std::string base_card = stored.vcard;
  // The card the edit is made on: what it changes wins over the server's
  // card should that have changed meanwhile.
  Contact base = stored;
  // Fields where the version here and the server's card of a contact in
  // conflict differ and this edit does not give: the user has not settled
  // them.
  std::vector<std::string> unresolved;
  if (stored.conflict) {
    // An edit of a contact in conflict is the user's answer to it: it goes
    // onto the server's copy, under that copy's tag, keeping what the
    // server's card holds beyond the fields the user sees. What it changes
    // is what it says otherwise than the server's card. An edit that leaves
    // a difference unsettled would write the version here over the
    // server's card in a field the user never saw there: it is merged as
    // any edit onto the card, and that field keeps the contact in conflict.
    std::vector<Contact> theirs = vcard_parse(stored.server_vcard, stored.href, stored.server_etag);
    if (!theirs.empty()) {
      for (const std::string& field : contact_changed_fields(stored, theirs.front())) {
        if (!fields.contains(field)) unresolved.push_back(field);
      }
      base = theirs.front();
    }
    if (!stored.server_vcard.empty()) base_card = stored.server_vcard;
    if (unresolved.empty()) {
      c.etag = stored.server_etag;
      c.conflict = false;
      c.server_vcard.clear();
      c.server_etag.clear();
    }
  }
  c.vcard = vcard_merge(base_card, c);
  QueueItem item = new_queue_item(book.account_id, "card_update");
  auto refused = store_change(engine, call, book.id, item, kWriteRefusals, [&](json& payload) {
    payload = json{{"base_etag", c.etag},
                   {"base_vcard", base_card},
                   {"book_id", book.id},
                   {"contact_id", c.id},
                   {"fields", contact_changed_fields(base, c)},
                   {"href", c.href},
                   {"summary", {{"fn", contact_display_name(c)}}},
                   {"uid", c.uid}};
    if (!unresolved.empty()) payload["unresolved"] = unresolved;
    // Where the server gave no entity tag, the version the edit was made on
    // is told by its digest (unless the server has no version of the card
    // yet, its create still on its way); a contact whose conflict stays was
    // made on the version here.
    if (c.etag.empty() && !create_on_its_way(engine, book.account_id, c.href, "card_create"))
      payload["base_digest"] = card_reading_digest(unresolved.empty() ? base : stored);
    return engine.store.upsert_contact(c);
  });
  if (refused) return *refused;
  announce(engine, book, "local_update");
  std::string status = pass_and_status(engine, item.id).status;
  return Engine::ok(call.id, json{{"contact_id", c.id},
                                  {"etag", stored_now(engine, c.id).etag},
                                  {"queue_status", status},
                                  {"queued_op", item.id}});
}

json delete_contact(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string id = in.required_text("contact_id");
  if (auto refused = in.refusal(call.id, id)) return *refused;
  Contact c;
  AddressBook book;
  if (auto refused = editable_contact(engine, call, id, c, book)) return *refused;

  QueueItem item = new_queue_item(book.account_id, "card_delete");
  std::vector<std::string> ended;
  auto refused = store_change(engine, call, book.id, item, kDeleteRefusals, [&](json& payload) {
    ended.clear();
    // The card deleted: what a drop of the delete brings back.
    payload = json{{"base_etag", c.etag},
                   {"base_vcard", c.vcard},
                   {"book_id", book.id},
                   {"contact_id", c.id},
                   {"href", c.href},
                   {"summary", {{"action", "delete"}, {"fn", contact_display_name(c)}}},
                   {"uid", c.uid}};
    if (c.etag.empty() && !create_on_its_way(engine, book.account_id, c.href, "card_create"))
      payload["base_digest"] = card_reading_digest(c);
    return engine.store.delete_contact(c.id) && end_kept_conflicts(engine, book.account_id, c.href, "card_", payload, ended);
  });
  if (refused) return *refused;
  announce_superseded(engine, ended, item.id);
  announce(engine, book, "local_delete");
  engine.process_queue_once();
  return Engine::ok(call.id, json{{"contact_id", c.id}, {"deleted", true}, {"queued_op", item.id}});
}

}  // namespace

std::span<const Command> contact_commands() {
  static const Command commands[] = {
      {"list_address_books", list_address_books},
      {"sync_contacts", sync_contacts},
      {"list_contacts", list_contacts},
      {"get_contact", get_contact},
      {"create_contact", create_contact},
      {"update_contact", update_contact},
      {"delete_contact", delete_contact},
  };
  return commands;
}

}  // namespace orvane
