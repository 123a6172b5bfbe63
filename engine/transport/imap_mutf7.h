#pragma once
// IMAP mailbox names in modified UTF-7 (RFC 3501, 5.1.3), as servers send
// them, turned into UTF-8 for matching and display.

#include <string>

namespace orvane {

// Decodes every well-formed "&...-" run; anything malformed is kept as it
// stands, so no name is ever lost.
std::string imap_mutf7_decode(const std::string& name);

}  // namespace orvane
