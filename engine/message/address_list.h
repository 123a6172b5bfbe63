#pragma once
// Recipient texts read as RFC 5322 address lists: a display name may hold
// a comma inside quotes ("Lee, Ann" <ann@example.org>), comments may stand
// anywhere between words, and a group ("Team: a@x.org, b@x.org;") gives
// its members. What goes into an SMTP envelope is the address of each
// mailbox, never a piece of its display name.

#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Appends the address (addr-spec, as written, without comments or angle
// brackets) of every mailbox of text, group members included, to out.
// Empty elements (", ,", an empty group) add nothing. Answers false at the
// first element that holds no usable address (no "@", a stray bracket,
// words after the address, an unclosed quote or comment), with bad set to
// that element as written, trimmed; the addresses before it stay in out.
bool parse_address_list(std::string_view text, std::vector<std::string>& out, std::string& bad);

// Every mailbox of text as written, trimmed (a quoted display name and its
// comments kept whole), group members one by one: what a person reads as
// the recipients. From an element without a usable address on, the rest of
// the text is one last entry, so nothing written is hidden or split.
std::vector<std::string> address_list_entries(std::string_view text);

}  // namespace orvane
