#pragma once
// The fields of a contact a client edits, each by the name clients write
// it ("fn", "emails", ...) and its member of Contact, in a fixed order.

#include "store/records/contact.h"

namespace orvane {

// Calls visit(name, member) for each field.
template <class Visit>
void visit_contact_fields(Visit&& visit) {
  visit("fn", &Contact::fn);
  visit("family_name", &Contact::family_name);
  visit("given_name", &Contact::given_name);
  visit("org", &Contact::org);
  visit("title", &Contact::title);
  visit("birthday", &Contact::birthday);
  visit("note", &Contact::note);
  visit("emails", &Contact::emails);
  visit("phones", &Contact::phones);
  visit("addresses", &Contact::addresses);
  visit("groups", &Contact::groups);
}

}  // namespace orvane
