#include "dav/carddav_writes.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "dav/contact_json.h"
#include "dav/vcard_reader.h"
#include "transport/sha256.h"

namespace orvane {
namespace {

// Both texts hold a card and their first cards name the same UID.
bool same_first_uid(const std::string& mine, const std::string& theirs,
                    const std::string& href, const std::string& their_etag) {
  std::vector<Contact> a = vcard_parse(mine, href, "");
  std::vector<Contact> b = vcard_parse(theirs, href, their_etag);
  return !a.empty() && !b.empty() && a.front().uid == b.front().uid;
}

// Both texts hold a card and their first cards read alike in every field
// the engine maps, their UID and REV among them.
bool same_first_card(const std::string& mine, const std::string& theirs) {
  std::vector<Contact> a = vcard_parse(mine, "", "");
  std::vector<Contact> b = vcard_parse(theirs, "", "");
  return !a.empty() && !b.empty() && a.front().uid == b.front().uid && a.front().rev == b.front().rev &&
         contact_changed_fields(a.front(), b.front()).empty();
}

// The first card of a text; an empty one when it holds none.
Contact first_card(const std::string& text) {
  std::vector<Contact> cards = vcard_parse(text, "", "");
  return cards.empty() ? Contact() : cards.front();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (const VcardLine& l : vcard_lines(text)) lines.push_back(l.text);
  return lines;
}

std::pair<size_t, size_t> cards_apart(const std::string& a, const std::string& b) {
  return {contact_changed_fields(first_card(a), first_card(b)).size(), dav_lines_apart(lines_of(a), lines_of(b))};
}

// A card's REV as a UTC time in basic form (20261218T080000Z), which
// compares as text; empty where it is none (missing, a date alone, a local
// time, a zone offset).
std::string rev_time(const std::string& rev) {
  std::string basic;
  for (char ch : rev) {
    if (ch != '-' && ch != ':') basic += ch;
  }
  const bool utc = basic.size() == 16 && basic[8] == 'T' && basic[15] == 'Z' &&
                   std::all_of(basic.begin(), basic.begin() + 8, ::isdigit) &&
                   std::all_of(basic.begin() + 9, basic.begin() + 15, ::isdigit);
  return utc ? basic : std::string();
}

// A client that changes a card keeps its REV or sets it to the time of its
// change, and each write of the engine's sets it: a copy whose REV is
// earlier than text's was not made on text, however like it the copy reads.
bool card_may_stand_on(const std::string& text, const std::string& copy) {
  const std::string sent = rev_time(first_card(text).rev);
  const std::string there = rev_time(first_card(copy).rev);
  return sent.empty() || there.empty() || there >= sent;
}

const DavResourceKind kCardResource{"contact", "text/vcard; charset=utf-8", same_first_uid, same_first_card,
                                     "VCARD", cards_apart, card_may_stand_on};

CardWriteOutcome with_card(DavWriteOutcome written) {
  CardWriteOutcome out;
  static_cast<DavWriteOutcome&>(out) = std::move(written);
  out.server_vcard = out.text;
  return out;
}

}  // namespace

std::string card_reading_digest(const Contact& c) {
  json reading = contact_json(c, false);
  // Where the card is kept and what the engine marks on it are no part of it.
  for (const char* key : {"account_id", "book_id", "conflict", "dirty", "etag", "href", "id"}) reading.erase(key);
  reading["rev"] = c.rev;
  return sha256_hex(json_dump_safe(reading));
}

std::vector<std::string> carddav_versions_under(const std::optional<std::string>& known,
                                                const std::vector<std::string>& sent, const std::string& copy) {
  return dav_versions_under(kCardResource, known, sent, copy);
}

CardWriteOutcome carddav_put_resource(const CalDav& dav, const DavWrite& write) {
  DavWriteOutcome out;
  dav_put_guarded(dav, kCardResource, write, out);
  return with_card(std::move(out));
}

CardWriteOutcome carddav_put_resource(const CalDav& dav, const std::string& href, const std::string& vcard,
                                      const std::string& etag, bool create) {
  return carddav_put_resource(dav, dav_text_write(href, vcard, etag, create));
}

CardWriteOutcome carddav_delete_resource(const CalDav& dav, const DavWrite& write) {
  DavWriteOutcome out;
  dav_delete_guarded(dav, kCardResource, write, out);
  return with_card(std::move(out));
}

CardWriteOutcome carddav_delete_resource(const CalDav& dav, const std::string& href, const std::string& etag) {
  return carddav_delete_resource(dav, dav_text_write(href, "", etag));
}

}  // namespace orvane
