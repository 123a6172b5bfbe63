#pragma once
// A contact edit made here merged with the server's card, both compared
// with the card the edit was made on, field by field (three_way.h): what
// only one side changed takes that side's value, and the e-mail addresses,
// numbers, postal addresses and groups each side added or removed all
// stay. A field both sides changed otherwise (the same number edited on
// both) is contested.

#include <string>
#include <vector>

#include "store/records/contact.h"

namespace orvane {

struct ContactMerge {
  Contact contact;                     // mine, each field as the merge takes it
  std::vector<std::string> contested;  // the fields both sides changed otherwise
};

// unresolved names fields whose base is not known (an edit of a contact
// whose version here was never made on the server's card): there any
// difference between mine and theirs is contested. With mine_wins a
// contested field takes mine's value (still named in contested).
ContactMerge contact_merge(const Contact& base, const Contact& mine, const Contact& theirs,
                           const std::vector<std::string>& unresolved, bool mine_wins);

// The fields a and b say otherwise, by the names contact_merge gives.
std::vector<std::string> contact_fields_otherwise(const Contact& a, const Contact& b);

}  // namespace orvane
