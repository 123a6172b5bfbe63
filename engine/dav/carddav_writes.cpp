#include "dav/carddav_writes.h"

#include <vector>

#include "dav/contact_json.h"
#include "dav/vcard_reader.h"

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

const DavResourceKind kCardResource{"contact", "text/vcard; charset=utf-8", same_first_uid, same_first_card};

}  // namespace

CardWriteOutcome carddav_put_resource(const CalDav& dav, const std::string& href, const std::string& vcard,
                                      const std::string& etag, bool create,
                                      const std::vector<std::string>& sent_before) {
  CardWriteOutcome out;
  out.server_vcard = dav_put_guarded(dav, kCardResource, href, vcard, etag, create, sent_before, out);
  return out;
}

CardWriteOutcome carddav_delete_resource(const CalDav& dav, const std::string& href, const std::string& etag,
                                         const std::vector<std::string>& sent_before) {
  CardWriteOutcome out;
  out.server_vcard = dav_delete_guarded(dav, kCardResource, href, etag, sent_before, out);
  return out;
}

}  // namespace orvane
