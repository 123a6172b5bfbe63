#pragma once
// vCard 3.0 writer: one contact as the text sent to CardDAV servers and
// kept as the contact's vcard after a local edit. CR LF line ends, lines
// folded at 75 bytes without splitting UTF-8 characters. Whatever the
// contact holds, every field stays on its own line: line breaks in values
// are escaped, and removed from the few fields written unescaped.

#include <string>

#include "store/records/contact.h"

namespace orvane {

// REV is the time of writing; the contact's own rev, href, etag and state
// fields are not read.
std::string vcard_build(const Contact& c);

// The pieces the writer makes its lines of, shared with the merge of an
// edit into a server's card (vcard_merge.h).

// Appends one logical line, folded, with CR LF.
void vcard_emit(std::string& out, const std::string& line);
// ";TYPE=" and the type upper-cased, without the bytes that would end the
// parameter or the line; empty for an empty type.
std::string vcard_type_param(const std::string& type);
// The seven escaped ADR components joined by ";".
std::string vcard_address_value(const ContactAddress& a);
// The FN, N and REV values as vcard_build writes them.
std::string vcard_fn_value(const Contact& c);
std::string vcard_n_value(const Contact& c);
std::string vcard_rev_value();

}  // namespace orvane
