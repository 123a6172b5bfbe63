#pragma once
// A local edit written into the card it was made on. The properties the
// engine maps are brought in line with the contact, a rewritten one with
// the parameters it had (LANGUAGE, ALTID, PREF...); every other line of
// the card (photos, URLs, extension properties, the labels of grouped
// properties, further types, name parts and organisation units the engine
// does not keep) stays as the server wrote it, so an edit never deletes on
// the server what the engine cannot show.

#include <string>

#include "store/records/contact.h"

namespace orvane {

// original is the text the contact was read from (or last merged into);
// the first complete card with a UID there takes the edit, and the rest of
// the text stays as it is. Without such a card the contact is written
// afresh (vcard_build). Reading the result back gives the contact's mapped
// fields, as vcard_build's output does; REV is the time of writing.
std::string vcard_merge(const std::string& original, const Contact& c);

}  // namespace orvane
