#pragma once
// Lenient vCard reader: the text of one address-book resource becomes the
// contacts of its complete cards that carry a UID. Other versions' forms
// (bare types, quoted parameter values, group prefixes, "tel:" values) are
// accepted, unmapped properties skipped, and nothing ever fails: bad input
// only gives fewer or emptier contacts. Case mapping is ASCII-only.

#include <string>
#include <vector>

#include "store/records/contact.h"

namespace orvane {

// One unfolded content line.
struct PropLine {
  std::string name;                // without group prefix, trimmed, upper-cased
  std::vector<std::string> types;  // type parameter values, lower-cased, no empties
  std::string value;               // after the first colon, still escaped
};

// One unfolded content line, and the text it was written as: its physical
// lines joined by CR LF, without the last line end.
struct VcardLine {
  std::string text;
  std::string raw;
};

// The text's content lines: cut at LF, one trailing CR removed, empty
// lines dropped, and lines beginning with a blank or tab joined to the
// previous one.
std::vector<VcardLine> vcard_lines(const std::string& text);

// False for a line without a colon.
bool parse_prop_line(const std::string& line, PropLine& out);

// What one property line inside a card does to c; unmapped names do
// nothing.
void apply_property(const PropLine& p, Contact& c);

// Every complete card with a non-blank UID, in the order the cards end.
// Each contact gets href and etag, and the whole text as its vcard.
std::vector<Contact> vcard_parse(const std::string& text, const std::string& href, const std::string& etag);

// Resolves \n, \N, \\, \, and \; ; any other backslash stays as written.
std::string vcard_unescape(const std::string& text);

// Pieces of text between unescaped separators, escapes left in place;
// always at least one piece.
std::vector<std::string> split_unescaped(const std::string& text, char sep);

std::string first_type(const PropLine& line);

// YYYYMMDD, YYYY-MM-DD and either with a time part become YYYY-MM-DD; any
// other shape is kept trimmed.
std::string normalize_bday(const std::string& text);

}  // namespace orvane
