#include "dav/carddav_sync.h"

#include <set>

#include "dav/carddav_discovery.h"
#include "dav/dav_xml.h"
#include "dav/vcard_reader.h"

namespace orvane {
namespace {

const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const char kSyncHead[] = "<sync-collection xmlns=\"DAV:\"><sync-token>";
const char kSyncTail[] =
    "</sync-token><sync-level>1</sync-level><prop><getetag/>"
    "<address-data xmlns=\"urn:ietf:params:xml:ns:carddav\"/></prop></sync-collection>";
const char kMultigetHead[] =
    "<addressbook-multiget xmlns=\"urn:ietf:params:xml:ns:carddav\" xmlns:d=\"DAV:\">"
    "<d:prop><d:getetag/><address-data/></d:prop>";
const char kMultigetTail[] = "</addressbook-multiget>";
const char kQueryBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<addressbook-query xmlns=\"urn:ietf:params:xml:ns:carddav\" xmlns:d=\"DAV:\">"
    "<d:prop><d:getetag/><address-data/></d:prop></addressbook-query>";

// The card property of RFC 6352 is address-data, in requests and answers
// alike; servers ignore any other name and would send no card at all.
const char kCardData[] = "address-data";

const size_t kMaxSyncBody = 8191;

DavResponse report(const CalDav& dav, const AddressBook& book, const std::string& body) {
  return dav.request("REPORT", dav.resolve(book.path), body, "application/xml", {{"Depth", "1"}});
}

// A member the server reports as deleted: a clean contact goes, a dirty one
// keeps its edit and shows the deletion as a conflict with no server copy.
// False when the store refused the change.
bool apply_deletion(Store& store, const AddressBook& book, const std::string& href,
                    CardSyncOutcome& out) {
  Contact existing;
  if (!store.get_contact_by_href(book.id, href, existing)) return true;
  if (existing.dirty) {
    if (!store.mark_contact_conflict(existing.id, "")) return false;
    out.conflicts += 1;
  } else {
    if (!store.delete_contact(existing.id)) return false;
    out.deleted += 1;
  }
  return true;
}

// Fetches the cards a sync-collection answer named without their data;
// all_stored turns false when the store refused one of them.
bool fetch_missing(const CalDav& dav, Store& store, const AddressBook& book,
                   const std::vector<std::string>& hrefs, CardSyncOutcome& out,
                   bool& all_stored, std::string& err) {
  std::vector<std::string> bodies;
  if (!carddav_multiget_bodies(hrefs, bodies)) {
    err = "addressbook-multiget href too long to request";
    return false;
  }
  for (const std::string& body : bodies) {
    DavResponse r = report(dav, book, body);
    if (!r.ok) {
      err = r.error;
      return false;
    }
    if (!is_2xx(r.status)) {
      err = "addressbook-multiget failed with HTTP " + std::to_string(r.status);
      return false;
    }
    for (const std::string& block : response_blocks(r.body)) {
      std::string href = elem_text(block, "href");
      std::string data = elem_text(block, kCardData);
      if (href.empty() || data.empty()) continue;
      all_stored &= apply_resource_to_store(store, book, href, elem_text(block, "getetag"), data,
                                            out.fetched, out.conflicts);
    }
  }
  return true;
}

// One sync-collection REPORT from token (empty: from the start), with the
// cards it names without data fetched. On success the book keeps the
// server's new token and ctag, unless the store refused one of the changes;
// only a completed step moves them on.
// invalid_token says the server refused the token, which the caller answers
// with a fallback rather than a failure.
bool sync_collection_step(const CalDav& dav, Store& store, AddressBook& book,
                          const AddressBook& remote, CardSyncOutcome& out,
                          const std::string& token, bool& invalid_token, bool& changed,
                          std::string& error) {
  invalid_token = false;
  std::string body;
  if (!carddav_sync_collection_body(token, body)) {
    // A token too long to send is as good as refused: start afresh.
    invalid_token = true;
    return false;
  }
  DavResponse resp = report(dav, book, body);
  if (!resp.ok) {
    error = resp.error;
    return false;
  }
  int64_t st = resp.status;
  // Some servers answer a token they no longer know with a 500 rather
  // than with the precondition error.
  if (((st == 400 || st == 403 || st == 409) &&
       resp.body.find("valid-sync-token") != std::string::npos) ||
      (st == 500 && !token.empty())) {
    invalid_token = true;
    error = "sync-collection refused the sync token with HTTP " + std::to_string(st);
    return false;
  }
  if (!is_2xx(st)) {
    error = "sync-collection failed with HTTP " + std::to_string(st);
    return false;
  }
  std::string new_token = elem_text(resp.body, "sync-token");
  std::vector<std::string> missing;
  bool all_stored = true;
  for (const std::string& block : response_blocks(resp.body)) {
    std::string href = elem_text(block, "href");
    if (href.empty()) continue;
    if (response_status(block).find("404") != std::string::npos) {
      all_stored &= apply_deletion(store, book, href, out);
      changed = true;
      continue;
    }
    std::string data = elem_text(block, kCardData);
    if (data.empty()) {
      missing.push_back(href);
      continue;
    }
    all_stored &= apply_resource_to_store(store, book, href, elem_text(block, "getetag"),
                                          data, out.fetched, out.conflicts);
    changed = true;
  }
  if (!missing.empty()) {
    if (!fetch_missing(dav, store, book, missing, out, all_stored, error)) return false;
    changed = true;
  }
  // A change the store refused keeps the old token and ctag, so the
  // next run is sent that change again instead of skipping it.
  if (!all_stored) return true;
  if (!new_token.empty()) book.sync_token = new_token;
  book.ctag = remote.ctag;
  store.upsert_address_book(book);
  return true;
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

bool carddav_multiget_bodies(const std::vector<std::string>& hrefs, std::vector<std::string>& bodies) {
  return multiget_bodies(std::string(kXmlDecl) + kMultigetHead, kMultigetTail, hrefs, bodies);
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
    if (!store.mark_contact_conflict(existing.id, vcard)) return false;
    conflicts += 1;
    return true;
  }
  if (found) c.id = existing.id;
  c.dirty = false;
  c.conflict = false;
  c.server_vcard.clear();
  if (!store.upsert_contact(c)) return false;
  fetched += 1;
  return true;
}

bool full_refresh(const CalDav& dav, Store& store, const AddressBook& book, int32_t& fetched,
                  int32_t& deleted, int32_t& conflicts, std::string& err) {
  DavResponse r = report(dav, book, kQueryBody);
  if (!r.ok) {
    err = r.error;
    return false;
  }
  if (!is_2xx(r.status)) {
    err = "addressbook-query failed with HTTP " + std::to_string(r.status);
    return false;
  }
  std::set<std::string> seen;
  for (const std::string& block : response_blocks(r.body)) {
    std::string href = elem_text(block, "href");
    std::string data = elem_text(block, kCardData);
    if (!href.empty()) seen.insert(href);
    if (!data.empty())
      apply_resource_to_store(store, book, href, elem_text(block, "getetag"), data, fetched,
                              conflicts);
  }
  for (const Contact& c : store.list_contacts(book.id)) {
    if (c.dirty || (!c.href.empty() && seen.count(c.href))) continue;
    if (store.delete_contact(c.id)) deleted += 1;
  }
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

  // Books gone from the server go first, with their contacts.
  std::set<std::string> paths;
  for (const AddressBook& r : discovered) paths.insert(r.path);
  for (const AddressBook& b : store.list_address_books(account.id))
    if (!paths.count(b.path)) store.delete_address_book(b.id);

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
    store.upsert_address_book(fresh);
    AddressBook book = fresh;
    store.get_address_book_by_path(account.id, r.path, book);
    out.book_count += 1;

    std::string step_error;
    bool invalid_token = false;
    bool changed = false;
    if (known && !stored.sync_token.empty()) {
      if (sync_collection_step(dav, store, book, r, out, stored.sync_token, invalid_token, changed,
                               step_error)) {
        if (changed) out.changed_book_ids.push_back(book.id);
        continue;
      }
      if (!invalid_token) {
        out.error = step_error;
        return out;
      }
      out.used_token_fallback = true;
      if (r.ctag.empty() || r.ctag != stored.ctag) {
        if (!full_refresh(dav, store, book, out.fetched, out.deleted, out.conflicts,
                          out.error))
          return out;
      }
      // A fresh token to start from next time. The fallback is taken once:
      // a server that fails this too is failing, not refusing a token.
      if (!sync_collection_step(dav, store, book, r, out, "", invalid_token, changed,
                                step_error)) {
        out.error = step_error;
        return out;
      }
      out.changed_book_ids.push_back(book.id);
      continue;
    }
    if (!sync_collection_step(dav, store, book, r, out, "", invalid_token, changed, step_error)) {
      // Servers without collection synchronisation: load the whole book.
      if (!full_refresh(dav, store, book, out.fetched, out.deleted, out.conflicts, out.error))
        return out;
      book.ctag = r.ctag;
      store.upsert_address_book(book);
      out.changed_book_ids.push_back(book.id);
      continue;
    }
    if (changed) out.changed_book_ids.push_back(book.id);
  }
  out.ok = true;
  return out;
}

}  // namespace orvane
