#pragma once
// Recipient texts read as RFC 5322 address lists: a display name may hold
// a comma inside quotes ("Lee, Ann" <ann@example.org>), comments may stand
// anywhere between words, and a group ("Team: a@x.org, b@x.org;") gives
// its members. What goes into an SMTP envelope is the address of each
// mailbox, never a piece of its display name.

#include <optional>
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

// address_list_entries with each mark that would make an entry show as
// something else (has_hidden_mark: a reordering mark, a zero-width
// character) put as U+FFFD: an override in a display name cannot make the
// address after it read as another. For lists a person approves.
std::vector<std::string> address_list_shown(std::string_view text);

// A mailbox of an address list as a reader sees it.
struct ListedMailbox {
  // Its display name, quotes and escapes undone ("" when it has none); for
  // a bare address the text of its comments, the old way of naming one.
  std::string name;
  std::string address;  // the addr-spec, as written
};

// An element of an address list: one mailbox, or a group (group holding
// its display name) with its members, none or many.
struct ListedElement {
  std::optional<std::string> group;
  std::vector<ListedMailbox> mailboxes;
};

// The elements of text, in order, into out. False at the first element
// that holds no usable address (as parse_address_list).
bool read_address_list(std::string_view text, std::vector<ListedElement>& out);

}  // namespace orvane
