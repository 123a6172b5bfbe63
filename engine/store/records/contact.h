#pragma once
// Contact records: one CardDAV address book of an account, and the contacts
// stored in it with their e-mail addresses, phone numbers and postal
// addresses.

#include <string>
#include <vector>

namespace orvane {

struct AddressBook {
  std::string id;  // "book-..."; empty before the first store
  std::string account_id;
  std::string path;  // collection path on the server, in href_normal_form; (account_id, path) is unique
  std::string name;
  std::string description;
  bool read_only = false;
  std::string ctag;
  std::string sync_token;
};

// One e-mail address or phone number.
struct ContactValue {
  std::string value;
  std::string type;  // label such as "work"; may be empty

  bool operator==(const ContactValue&) const = default;
};

// One postal address, its parts in vCard order.
struct ContactAddress {
  std::string type;
  std::string po_box;
  std::string ext;  // extended address
  std::string street;
  std::string city;
  std::string region;
  std::string postal;
  std::string country;

  // The address on one line for display: extended address, post-office
  // box, street, city, region, postal code and country, empty ones left
  // out, joined by single blanks; the type is not part of it.
  std::string formatted() const;

  bool operator==(const ContactAddress&) const = default;
};

// Rows are identified by (book_id, href), the href kept and compared in
// href_normal_form; every stored contact has a non-empty href.
//
// The flags move only like this: an upsert writes the record's dirty,
// conflict and server_vcard; set_contact_etag clears dirty; and
// mark_contact_conflict sets conflict and keeps the server's text and tag.
struct Contact {
  std::string id;       // "ct-..."; empty before the first store
  std::string book_id;  // must name a stored address book
  std::string account_id;
  std::string uid;
  std::string href;  // server resource path, or a ".vcf" path made for a new local contact
  std::string etag;
  std::string vcard;  // raw vCard text, kept as given
  std::string fn;
  std::string family_name;
  std::string given_name;
  std::string org;
  std::string title;
  std::string birthday;
  std::string note;
  std::string rev;
  std::vector<ContactValue> emails;
  std::vector<ContactValue> phones;
  std::vector<ContactAddress> addresses;
  std::vector<std::string> groups;
  bool dirty = false;        // local changes the server has not accepted yet
  bool conflict = false;     // the server's copy changed while changes were pending
  std::string server_vcard;  // the server's text kept when the conflict was marked
  std::string server_etag;   // that text's entity tag; empty when unknown or the server has none
};

}  // namespace orvane
