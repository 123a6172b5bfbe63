#include "dav/carddav_writes.h"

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

const DavResourceKind kCardResource{"contact", "text/vcard; charset=utf-8", same_first_uid, same_first_card,
                                     "VCARD", cards_apart};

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

std::optional<std::string> carddav_version_under(const std::optional<std::string>& known,
                                                 const std::vector<std::string>& sent, const std::string& copy) {
  return dav_version_under(kCardResource, known, sent, copy);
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
