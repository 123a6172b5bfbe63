#pragma once
// How address books and contacts look to IPC clients, how a client's edit
// object changes a contact, and the display name shared by the protocol
// and the vCard writer.

#include <string>
#include <vector>

#include "store/base/json_util.h"
#include "store/records/contact.h"

namespace orvane {

// The book without its sync token, only whether it has one.
json address_book_json(const AddressBook& b);

// "fn" is the display name. The full form adds the raw texts "rev",
// "server_vcard" and "vcard", which lists leave out.
json contact_json(const Contact& c, bool full);

// Applies the client's edit object to c. Absent keys leave their field;
// identity, server and state fields ("uid", "href", "etag", "dirty", ...)
// are never taken from the client. A non-object changes nothing.
void contact_apply_json(const json& edit, Contact& c);

// The names (as clients write them: "fn", "emails", ...) of the fields a
// client edits whose values differ between a and b, in a fixed order.
std::vector<std::string> contact_changed_fields(const Contact& a, const Contact& b);

// Sets on into the values from holds for the fields named (as above);
// other names are passed over.
void contact_take_fields(Contact& into, const Contact& from, const std::vector<std::string>& names);

// E-mails or phones from a JSON array of strings or {"value", "type"}
// objects (type lower-cased); empty values skipped, non-arrays give none.
std::vector<ContactValue> values_from_json(const json& v);

// fn, else "given family", else the first e-mail, else empty.
std::string contact_display_name(const Contact& c);

}  // namespace orvane
