/*
 * Keeps address books and their contacts in SQLite and turns rows back into structs. Paths and
 * hrefs go through href_normal_form both when they are written and when they are looked up, so one
 * resource under two spellings meets the same row. A book is keyed by account and path, a contact
 * by book and href; writing either again updates the row in place and keeps its id. Each statement
 * runs under the store's lock.
 */
#include <utility>

#include "store/base/ids.h"
#include "store/base/json_lists.h"
#include "store/contact_row.h"
#include "store/href.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

bool Store::upsert_address_book(const AddressBook& b) {
  std::lock_guard lock(mu);
  Statement st(db,
               "INSERT INTO address_books(id,account_id,path,name,description,read_only,ctag,"
               "sync_token) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(account_id,path) DO UPDATE SET "
               "name=excluded.name, description=excluded.description, "
               "read_only=excluded.read_only, ctag=excluded.ctag, sync_token=excluded.sync_token");
  // A made-up or passed id counts only for a new row: the conflict branch leaves the id out, so a
  // known path keeps its stored one. The caller isn't told which id that is.
  st.bind_all(b.id.empty() ? make_id("book") : b.id, b.account_id, href_normal_form(b.path), b.name, b.description,
              b.read_only, b.ctag, b.sync_token);
  return st.run();
}

std::vector<AddressBook> Store::list_address_books(const std::string& account_id) {
  std::lock_guard lock(mu);
  std::string sql =
      "SELECT id,account_id,path,name,description,read_only,ctag,sync_token FROM address_books";
  // An empty account_id means the books of all accounts; the bind below must follow the same test,
  // since the placeholder exists only here.
  if (!account_id.empty()) sql += " WHERE account_id=?";
  sql += " ORDER BY path";
  Statement st(db, sql);
  if (!account_id.empty()) st.bind_all(account_id);
  std::vector<AddressBook> out;
  while (st.next_row()) {
    AddressBook b;
    b.id = st.text(0);
    b.account_id = st.text(1);
    b.path = st.text(2);
    b.name = st.text(3);
    b.description = st.text(4);
    b.read_only = st.flag(5);
    b.ctag = st.text(6);
    b.sync_token = st.text(7);
    out.push_back(std::move(b));
  }
  return out;
}

bool Store::get_address_book(const std::string& id, AddressBook& out) {
  // The lock is taken and let go inside the listing, so this walks a snapshot. When nothing
  // matches, out is left as it was.
  for (AddressBook& b : list_address_books("")) {
    if (b.id == id) {
      out = std::move(b);
      return true;
    }
  }
  return false;
}

bool Store::get_address_book_by_path(const std::string& account_id, const std::string& path,
                                     AddressBook& out) {
  // Stored paths are in normal form, so the raw argument could miss its own book.
  std::string wanted = href_normal_form(path);
  for (AddressBook& b : list_address_books(account_id)) {
    if (b.path == wanted) {
      out = std::move(b);
      return true;
    }
  }
  return false;
}

bool Store::delete_address_book(const std::string& id) {
  std::lock_guard lock(mu);
  // Contacts, reread notes and the book go together: a return before release() undoes the deletes
  // already made.
  Savepoint sp(db);
  for (const char* sql :
       {"DELETE FROM contacts WHERE book_id=?", "DELETE FROM dav_rereads WHERE collection_id=?",
        "DELETE FROM address_books WHERE id=?"}) {
    Statement st(db, sql);
    st.bind_all(id);
    if (!st.run()) return false;
  }
  return sp.release();
}

bool Store::upsert_contact(const Contact& c) {
  // The href is the contact's identity within its book: a second contact
  // without one would silently replace the first.
  if (c.href.empty()) return false;
  std::lock_guard lock(mu);
  const std::string href = href_normal_form(c.href);
  // A stored row's id wins over the caller's, so whatever refers to the contact by id stays valid.
  // With "ct1" stored under this href and c.id "ct2", "ct1" is bound; c.id, or else a fresh id,
  // serves only a new href.
  std::string id;
  {
    Statement st(db, "SELECT id FROM contacts WHERE book_id=? AND href=?");
    st.bind_all(c.book_id, href);
    if (st.next_row()) id = st.text(0);
  }
  if (id.empty()) id = c.id.empty() ? make_row_id("ct") : c.id;
  // The values are bound in the order of kContactColumns, so a new column there needs a
  // placeholder, a bound value and, to be updated too, an entry in the SET list.
  Statement st(db,
               std::string("INSERT INTO contacts(") + kContactColumns +
                   ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                   "ON CONFLICT(book_id,href) DO UPDATE SET account_id=excluded.account_id, "
                   "uid=excluded.uid, etag=excluded.etag, vcard=excluded.vcard, fn=excluded.fn, "
                   "family_name=excluded.family_name, given_name=excluded.given_name, "
                   "org=excluded.org, title=excluded.title, birthday=excluded.birthday, "
                   "note=excluded.note, emails_json=excluded.emails_json, "
                   "phones_json=excluded.phones_json, addresses_json=excluded.addresses_json, "
                   "groups_json=excluded.groups_json, rev=excluded.rev, dirty=excluded.dirty, "
                   "conflict=excluded.conflict, server_vcard=excluded.server_vcard, "
                   "server_etag=excluded.server_etag");
  // The sync state is overwritten as well: passing a contact with dirty and conflict unset clears
  // both marks on the stored row.
  st.bind_all(id, c.book_id, c.account_id, c.uid, href, c.etag, c.vcard, c.fn, c.family_name,
              c.given_name, c.org, c.title, c.birthday, c.note, values_json_of(c.emails),
              values_json_of(c.phones), addresses_json_of(c.addresses), string_list_json(c.groups),
              c.rev, c.dirty, c.conflict, c.server_vcard, c.server_etag);
  return st.run();
}

bool Store::get_contact(const std::string& id, Contact& out) {
  std::lock_guard lock(mu);
  Statement st(db, std::string("SELECT ") + kContactColumns + " FROM contacts WHERE id=?");
  st.bind_all(id);
  if (!st.next_row()) return false;
  out = row_contact(st);
  return true;
}

bool Store::get_contact_by_href(const std::string& book_id, const std::string& href, Contact& out) {
  std::lock_guard lock(mu);
  Statement st(
      db, std::string("SELECT ") + kContactColumns + " FROM contacts WHERE book_id=? AND href=?");
  st.bind_all(book_id, href_normal_form(href));
  if (!st.next_row()) return false;
  out = row_contact(st);
  return true;
}

// Reads just two columns, so a whole book can be compared by etag without building its contacts.
// The keys are hrefs as stored, so a caller has to look them up in normal form.
std::map<std::string, std::string> Store::contact_etags_by_href(const std::string& book_id) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT href,etag FROM contacts WHERE book_id=?");
  st.bind_all(book_id);
  std::map<std::string, std::string> out;
  while (st.next_row()) out[st.text(0)] = st.text(1);
  return out;
}

std::vector<Contact> Store::list_contacts(const std::string& book_id) {
  std::lock_guard lock(mu);
  // Contacts sharing an fn are ordered by uid, which keeps the list steady between calls.
  Statement st(db, std::string("SELECT ") + kContactColumns +
                       " FROM contacts WHERE book_id=? ORDER BY fn,uid");
  st.bind_all(book_id);
  std::vector<Contact> out;
  while (st.next_row()) out.push_back(row_contact(st));
  return out;
}

std::vector<Contact> Store::list_contacts_by_account(const std::string& account_id) {
  std::lock_guard lock(mu);
  std::string sql = std::string("SELECT ") + kContactColumns + " FROM contacts";
  // As with the books, an empty account_id drops the filter and lists the contacts of all
  // accounts.
  if (!account_id.empty()) sql += " WHERE account_id=?";
  sql += " ORDER BY fn,uid";
  Statement st(db, sql);
  if (!account_id.empty()) st.bind_all(account_id);
  std::vector<Contact> out;
  while (st.next_row()) out.push_back(row_contact(st));
  return out;
}

bool Store::delete_contact(const std::string& id) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM contacts WHERE id=?");
  st.bind_all(id);
  // Tells whether the statement ran, not whether a row was there to delete.
  return st.run();
}

bool Store::set_contact_etag(const std::string& id, const std::string& etag) {
  std::lock_guard lock(mu);
  // The new etag and the cleared dirty mark land in one statement, so no reader sees one without
  // the other. A conflict mark stays.
  Statement st(db, "UPDATE contacts SET etag=?, dirty=0 WHERE id=?");
  st.bind_all(etag, id);
  return st.run();
}

bool Store::set_contact_href(const std::string& id, const std::string& href) {
  // An empty href would take away the contact's identity within its book, which upsert_contact
  // refuses too.
  if (href.empty()) return false;
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE contacts SET href=? WHERE id=?");
  // Book and href are unique together, as the upsert's conflict clause requires, so an href
  // another contact of the book holds can't be taken over here.
  st.bind_all(href_normal_form(href), id);
  return st.run();
}

bool Store::mark_contact_conflict(const std::string& id, const std::string& server_vcard,
                                  const std::string& server_etag) {
  std::lock_guard lock(mu);
  // The server's version is put beside the local one: vcard, etag and dirty keep their values, so
  // both sides remain at hand.
  Statement st(db, "UPDATE contacts SET conflict=1, server_vcard=?, server_etag=? WHERE id=?");
  st.bind_all(server_vcard, server_etag, id);
  return st.run();
}

}  // namespace orvane
