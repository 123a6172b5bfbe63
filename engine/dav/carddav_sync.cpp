#include "dav/carddav_sync.h"

#include <set>

#include "dav/carddav_discovery.h"
#include "dav/contact_merge.h"
#include "dav/dav_collection_sync.h"
#include "dav/dav_members.h"
#include "dav/vcard_merge.h"
#include "dav/vcard_reader.h"

namespace orvane {
namespace {

const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const char kQueryBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<addressbook-query xmlns=\"urn:ietf:params:xml:ns:carddav\" xmlns:d=\"DAV:\">"
    "<d:prop><d:getetag/><d:getcontentlength/></d:prop></addressbook-query>";

// The card property of RFC 6352 is address-data, in requests and answers
// alike; servers ignore any other name and would send no card at all.
const DavMultigetForm& multiget_form() {
  static const DavMultigetForm form{
      std::string(kXmlDecl) +
          "<addressbook-multiget xmlns=\"urn:ietf:params:xml:ns:carddav\" xmlns:d=\"DAV:\">"
          "<d:prop><d:getetag/><address-data/></d:prop>",
      "</addressbook-multiget>", "address-data", "addressbook-multiget", "contact"};
  return form;
}

DavResponse report(const CalDav& dav, const AddressBook& book, const std::string& body) {
  return dav.request("REPORT", dav.resolve(book.path), body, "application/xml", {{"Depth", "1"}});
}

// One book's part of a sync: the client, the store, the book as stored,
// the run's counters, and why the book failed.
struct BookStep : DavCollectionStep {
  BookStep(const CalDav& d, Store& st, AddressBook& b, CardSyncOutcome& o) : dav(d), store(st), book(b), out(o) {}

  const CalDav& dav;
  Store& store;
  AddressBook& book;
  CardSyncOutcome& out;
};

// Keeps the server's card (empty: none) beside the queued changes that
// owe the card at href to the server, which a drop of them brings back.
void note_server_card(Store& store, const AddressBook& book, const std::string& href, const std::string& etag,
                      const std::string& vcard) {
  store.queue_note_server_copy(book.account_id, "card_", "book_id", book.id, href, "server_vcard", etag, vcard);
}

// Whether queued changes still owe the card at href to the server.
bool owed(Store& store, const AddressBook& book, const std::string& href) {
  return store.queue_owes_resource(book.account_id, "card_", "book_id", book.id, href);
}

// A member the server reports as deleted: a clean contact goes; one whose
// changes the queue still owes the server keeps them (the write-back
// settles the deletion); a dirty one no change is queued for (an earlier
// release's) keeps its edit and shows the deletion as a conflict with no
// server copy. False when the store refused the change.
bool apply_deletion(BookStep& s, const std::string& href) {
  s.changed = true;
  Contact existing;
  if (!s.store.get_contact_by_href(s.book.id, href, existing) || (existing.dirty && owed(s.store, s.book, href))) {
    note_server_card(s.store, s.book, href, "", "");
    return true;
  }
  if (existing.dirty) {
    if (!s.store.mark_contact_conflict(existing.id, "", "")) return s.fail("contact could not be marked: " + href, "local");
    note_server_card(s.store, s.book, href, "", "");
    s.out.conflicts += 1;
  } else {
    if (!s.store.delete_contact(existing.id)) return s.fail("contact could not be removed: " + href, "local");
    s.out.deleted += 1;
  }
  return true;
}

bool apply_deletions(BookStep& s, const std::vector<std::string>& hrefs) {
  for (const std::string& href : hrefs) {
    if (!apply_deletion(s, href)) return false;
  }
  return true;
}

// Fetches the listed cards the store does not hold in the listed version;
// gone collects those deleted on the server since the listing.
bool fetch_changed(BookStep& s, const std::vector<DavMember>& listed, std::vector<std::string>& gone) {
  std::vector<DavMember> wanted =
      dav_changed_members(listed, s.store.contact_etags_by_href(s.book.id),
                          s.store.queue_owed_shown_etags(s.book.account_id, "card_", "book_id", s.book.id));
  DavMemberSink sink{[&](const std::string& href, const std::string& etag, const std::string& data) {
                       s.changed = true;
                       return apply_resource_to_store(s.store, s.book, href, etag, data, s.out.fetched,
                                                      s.out.conflicts);
                     },
                     [&](const std::string& href) {
                       gone.push_back(href);
                       return true;
                     }};
  return dav_fetch_members(s.dav, s.dav.resolve(s.book.path), multiget_form(), wanted, sink, s);
}

// Lists every card of the book with an addressbook-query, fetches those
// that changed, then deletes the clean local contacts the server no longer
// has.
bool full_refresh(BookStep& s) {
  DavResponse r = report(s.dav, s.book, kQueryBody);
  if (!r.ok) return s.fail(r.error);
  if (!is_2xx(r.status)) return s.fail_status(s.dav, "addressbook-query", r);
  DavListing listing;
  if (!dav_read_listing(s.dav, r.body, listing)) return s.fail("addressbook-query answer cut short");
  std::vector<std::string> gone;
  if (!fetch_changed(s, listing.present, gone) || !apply_deletions(s, gone)) return false;
  std::set<std::string> seen;
  for (const DavMember& m : listing.present) seen.insert(m.href);
  for (const Contact& c : s.store.list_contacts(s.book.id)) {
    if (!c.href.empty() && seen.count(c.href)) continue;
    // An edited card the server had (it gave it a tag) is gone from it; one
    // it never had is missing for that reason alone.
    if (c.dirty && !c.etag.empty() && owed(s.store, s.book, c.href)) note_server_card(s.store, s.book, c.href, "", "");
    if (c.dirty) continue;
    if (!s.store.delete_contact(c.id)) return s.fail("contact could not be removed: " + c.href, "local");
    s.out.deleted += 1;
    s.changed = true;
  }
  return true;
}

// Brings one book up to date from its stored token.
bool sync_book(BookStep& s, const AddressBook& remote, const AddressBook* stored) {
  DavCollectionSync c;
  c.url = s.dav.resolve(s.book.path);
  c.stored_token = stored ? stored->sync_token : "";
  c.stored_ctag = stored ? stored->ctag : "";
  c.remote_ctag = remote.ctag;
  c.fetch_changed = [&](const std::vector<DavMember>& listed, std::vector<std::string>& gone) {
    return fetch_changed(s, listed, gone);
  };
  c.remove_gone = [&](const std::vector<std::string>& gone) { return apply_deletions(s, gone); };
  c.read_whole = [&] { return full_refresh(s); };
  c.save = [&](const std::string& token, const std::string& ctag) {
    if (!token.empty()) s.book.sync_token = token;
    s.book.ctag = ctag;
    return s.store.upsert_address_book(s.book) || s.fail("address book could not be stored: " + s.book.path, "local");
  };
  bool synced = dav_sync_with_rereads(s.store, s.book.id, s.dav, c, s);
  if (s.used_token_fallback) s.out.used_token_fallback = true;
  return synced;
}

// Records a failure of the store's in the run's outcome; the run goes on
// and fails at its end.
void record_failure(CardSyncOutcome& out, const std::string& error) {
  DavStepFailure failure;
  failure.fail(error, "local");
  dav_add_failure(out.error, out.category, failure);
}

}  // namespace

bool apply_resource_to_store(Store& store, const AddressBook& book, const std::string& href,
                             const std::string& etag, const std::string& vcard,
                             int32_t& fetched, int32_t& conflicts) {
  std::vector<Contact> cards = vcard_parse(vcard, href, etag);
  if (cards.empty()) return true;
  Contact c = cards.front();
  c.book_id = book.id;
  c.account_id = book.account_id;

  Contact existing;
  bool found = store.get_contact_by_href(book.id, href, existing);
  if (!found && owed(store, book, href)) {
    // Deleted here, the delete not yet on the server: the contact stays
    // deleted until the delete is written or dropped.
    note_server_card(store, book, href, etag, vcard);
    return true;
  }
  if (found && existing.dirty) {
    std::optional<std::string> base = store.queue_owed_shown_on(book.account_id, "card_", "book_id", book.id, href,
                                                                "vcard");
    std::vector<Contact> made_on = base ? vcard_parse(*base, href, "") : std::vector<Contact>{};
    if (!made_on.empty()) {
      // The server's card with the edits the queue still owes it on top:
      // each field either side changed since the card they are shown on
      // (the server's the last sync read, or else the one the first of them
      // was made on) takes that side's value, the edit's where both did. The
      // contact keeps the tag of the version its edits were made on.
      Contact shown = contact_merge(made_on.front(), existing, c, {}, true).contact;
      shown.vcard = vcard_merge(vcard, shown);
      if (!store.upsert_contact(shown)) return false;
      note_server_card(store, book, href, etag, vcard);
      return true;
    }
    // A server version the edit was already based on is no conflict.
    if (existing.etag == etag) return true;
    // An edit whose card is not known (an earlier release's): it wins until
    // the user decides, the contact marked with the server's card beside it.
    if (!store.mark_contact_conflict(existing.id, vcard, etag)) return false;
    note_server_card(store, book, href, etag, vcard);
    conflicts += 1;
    return true;
  }
  if (found) c.id = existing.id;
  c.dirty = false;
  c.conflict = false;
  c.server_vcard.clear();
  c.server_etag.clear();
  if (!store.upsert_contact(c)) return false;
  fetched += 1;
  return true;
}

CardSyncOutcome carddav_sync_account(Store& store, const Account& account,
                                     const std::string& secret,
                                     const std::function<bool()>& cancel) {
  CardSyncOutcome out;
  CalDav dav = dav_client_for(account, secret);
  if (dav.base_url.empty()) {
    out.ok = true;
    out.no_carddav = true;
    return out;
  }

  std::vector<AddressBook> discovered;
  bool no_carddav = false;
  if (!carddav_discover(dav, discovered, no_carddav, out.error, out.category)) return out;
  if (no_carddav) {
    out.ok = true;
    out.no_carddav = true;
    return out;
  }
  for (AddressBook& r : discovered) r.path = dav.stored_href(r.path);

  // Books gone from the server go first, with their contacts.
  std::set<std::string> paths;
  for (const AddressBook& r : discovered) paths.insert(r.path);
  for (const AddressBook& b : store.list_address_books(account.id)) {
    if (!paths.count(b.path) && !store.delete_address_book(b.id))
      record_failure(out, "address book could not be removed: " + b.path);
  }

  for (const AddressBook& r : discovered) {
    if (cancel && cancel()) {
      out.cancelled = true;
      return out;
    }
    AddressBook stored;
    bool known = store.get_address_book_by_path(account.id, r.path, stored);
    // The token and ctag stay those of the last completed step: a book
    // seen for the first time has none, so that a failed first sync is
    // started again from nothing rather than from the listing's token.
    AddressBook fresh = r;
    fresh.account_id = account.id;
    fresh.sync_token = known ? stored.sync_token : "";
    fresh.ctag = known ? stored.ctag : "";
    if (known) fresh.id = stored.id;
    out.book_count += 1;
    AddressBook book;
    if (!store.upsert_address_book(fresh) || !store.get_address_book_by_path(account.id, r.path, book)) {
      // Contacts can't be kept without their book row.
      record_failure(out, "address book could not be stored: " + r.path);
      continue;
    }
    BookStep step(dav, store, book, out);
    if (!sync_book(step, r, known ? &stored : nullptr)) {
      if (dav_removed_since_listed(dav, dav.resolve(book.path), step)) {
        // Another client removed it while this sync ran: gone, as at the
        // next listing, rather than a failure retried until then.
        out.book_count -= 1;
        if (!store.delete_address_book(book.id)) record_failure(out, "address book could not be removed: " + book.path);
        continue;
      }
      dav_add_failure(out.error, out.category, step);
    }
    if (step.changed) out.changed_book_ids.push_back(book.id);
  }
  out.ok = out.error.empty();
  return out;
}

}  // namespace orvane
