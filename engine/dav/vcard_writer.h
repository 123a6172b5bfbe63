#pragma once
// vCard 3.0 writer: one contact as the text sent to CardDAV servers and
// kept as the contact's vcard after a local edit. CR LF line ends, lines
// folded at 75 bytes without splitting UTF-8 characters. Whatever the
// contact holds, every field stays on its own line: line breaks in values
// are escaped, and removed from the few fields written unescaped.

#include <string>

#include "store/contact.h"

namespace orvane {

// REV is the time of writing; the contact's own rev, href, etag and state
// fields are not read.
std::string vcard_build(const Contact& c);

}  // namespace orvane
