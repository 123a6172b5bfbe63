#include "dav/carddav_sync.h"

#include <set>

#include "dav/carddav_discovery.h"
#include "dav/dav_members.h"
#include "dav/dav_xml.h"
#include "dav/vcard_reader.h"

namespace orvane {
namespace {

const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const char kSyncHead[] = "<sync-collection xmlns=\"DAV:\"><sync-token>";
// Listings ask for each member's tag and length only: the cards that
// changed come by multiget, in requests small enough for any answer.
const char kSyncTail[] =
    "</sync-token><sync-level>1</sync-level><prop><getetag/><getcontentlength/></prop></sync-collection>";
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

const size_t kMaxSyncBody = 8191;

DavResponse report(const CalDav& dav, const AddressBook& book, const std::string& body) {
  return dav.request("REPORT", dav.resolve(book.path), body, "application/xml", {{"Depth", "1"}});
}

// One book's part of a sync: the client, the store, the book as stored,
// the run's counters, and why the book failed.
struct BookStep : DavStepFailure {
  BookStep(const CalDav& d, Store& st, AddressBook& b, CardSyncOutcome& o) : dav(d), store(st), book(b), out(o) {}

  const CalDav& dav;
  Store& store;
  AddressBook& book;
  CardSyncOutcome& out;
  bool changed = false;
};

// A member the server reports as deleted: a clean contact goes, a dirty one
// keeps its edit and shows the deletion as a conflict with no server copy.
// False when the store refused the change.
bool apply_deletion(BookStep& s, const std::string& href) {
  s.changed = true;
  Contact existing;
  if (!s.store.get_contact_by_href(s.book.id, href, existing)) return true;
  if (existing.dirty) {
    if (!s.store.mark_contact_conflict(existing.id, "", "")) return s.fail("contact could not be marked: " + href, "local");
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
  std::vector<DavMember> wanted = dav_changed_members(listed, s.store.contact_etags_by_href(s.book.id));
  DavMemberSink sink{[&](const std::string& href, const std::string& etag, const std::string& data) {
                       s.changed = true;
                       return apply_resource_to_store(s.store, s.book, href, etag, data, s.out.fetched,
                                                      s.out.conflicts);
                     },
                     [&](const std::string& href) {
                       gone.push_back(href);
                       return true;
                     }};
  return dav_fetch_members(s.dav, s.dav.resolve(s.book.path), multiget_form(), wanted, sink, s.error, s.category);
}

// One sync-collection round for the book from token (empty: from the
// start). Only a round whose every change was fetched and stored moves the
// book's token and ctag on; deletions wait for the same.
DavRound sync_collection_step(BookStep& s, const AddressBook& remote, const std::string& token) {
  std::string body;
  if (!carddav_sync_collection_body(token, body)) {
    // A token too long to send is as good as refused: start afresh.
    s.fail("sync token too long to send");
    return DavRound::token_refused;
  }
  DavListing listing;
  DavRound round = dav_sync_collection(s.dav, s.dav.resolve(s.book.path), body, token, false, listing, s);
  if (round != DavRound::done) return round;
  std::vector<std::string> gone = listing.deleted;
  if (!fetch_changed(s, listing.present, gone) || !apply_deletions(s, gone)) return DavRound::failed;
  if (!listing.sync_token.empty()) s.book.sync_token = listing.sync_token;
  s.book.ctag = remote.ctag;
  if (!s.store.upsert_address_book(s.book)) {
    s.fail("address book could not be stored: " + s.book.path, "local");
    return DavRound::failed;
  }
  return DavRound::done;
}

// Lists every card of the book with an addressbook-query, fetches those
// that changed, then deletes the clean local contacts the server no longer
// has.
bool full_refresh(BookStep& s) {
  DavResponse r = report(s.dav, s.book, kQueryBody);
  if (!r.ok) return s.fail(r.error);
  if (!is_2xx(r.status)) return s.fail("addressbook-query failed with HTTP " + std::to_string(r.status));
  DavListing listing;
  if (!dav_read_listing(s.dav, r.body, listing)) return s.fail("addressbook-query answer cut short");
  std::vector<std::string> gone;
  if (!fetch_changed(s, listing.present, gone) || !apply_deletions(s, gone)) return false;
  std::set<std::string> seen;
  for (const DavMember& m : listing.present) seen.insert(m.href);
  for (const Contact& c : s.store.list_contacts(s.book.id)) {
    if (c.dirty || (!c.href.empty() && seen.count(c.href))) continue;
    if (!s.store.delete_contact(c.id)) return s.fail("contact could not be removed: " + c.href, "local");
    s.out.deleted += 1;
    s.changed = true;
  }
  return true;
}

// Brings one book up to date: from its stored token, falling back to a
// full reload when the server refuses the token or has no collection
// synchronisation at all.
bool sync_book(BookStep& s, const AddressBook& remote, const AddressBook* stored) {
  if (stored && !stored->sync_token.empty()) {
    DavRound round = sync_collection_step(s, remote, stored->sync_token);
    if (round != DavRound::token_refused) return round == DavRound::done;
    s.out.used_token_fallback = true;
    s.changed = true;
    if ((remote.ctag.empty() || remote.ctag != stored->ctag) && !full_refresh(s)) return false;
    // A fresh token to start from next time. The fallback is taken once:
    // a server that fails this too is failing, not refusing a token.
    return sync_collection_step(s, remote, "") == DavRound::done;
  }
  DavRound round = sync_collection_step(s, remote, "");
  if (round == DavRound::done || round == DavRound::failed) return round == DavRound::done;
  // A server without collection synchronisation: the whole book.
  s.changed = true;
  if (!full_refresh(s)) return false;
  s.book.ctag = remote.ctag;
  return s.store.upsert_address_book(s.book) || s.fail("address book could not be stored: " + s.book.path, "local");
}

// Records a failure of the store's in the run's outcome; the run goes on
// and fails at its end.
void record_failure(CardSyncOutcome& out, const std::string& error) {
  DavStepFailure failure;
  failure.fail(error, "local");
  dav_add_failure(out.error, out.category, failure);
}

}  // namespace

bool carddav_sync_collection_body(const std::string& token, std::string& body) {
  std::string escaped = xml_escape(token);
  size_t size = sizeof(kXmlDecl) - 1 + sizeof(kSyncHead) - 1 + escaped.size() +
                sizeof(kSyncTail) - 1;
  if (size > kMaxSyncBody) return false;
  body = std::string(kXmlDecl) + kSyncHead + escaped + kSyncTail;
  return true;
}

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
  if (found && existing.dirty) {
    // The local edit wins until the user decides; a server version the edit
    // was already based on is no conflict.
    if (existing.etag == etag) return true;
    if (!store.mark_contact_conflict(existing.id, vcard, etag)) return false;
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
  if (!carddav_discover(dav, discovered, no_carddav, out.error)) return out;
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
    if (!sync_book(step, r, known ? &stored : nullptr)) dav_add_failure(out.error, out.category, step);
    if (step.changed) out.changed_book_ids.push_back(book.id);
  }
  out.ok = out.error.empty();
  return out;
}

}  // namespace orvane
