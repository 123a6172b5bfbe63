#include "dav/carddav_writes.h"

#include <vector>

#include "dav/vcard_reader.h"

namespace orvane {
namespace {

const char kVcardType[] = "text/vcard; charset=utf-8";

// Both texts hold a card and their first cards name the same UID.
bool same_first_uid(const std::string& mine, const std::string& theirs,
                    const std::string& href, const std::string& their_etag) {
  std::vector<Contact> a = vcard_parse(mine, href, "");
  std::vector<Contact> b = vcard_parse(theirs, href, their_etag);
  return !a.empty() && !b.empty() && a.front().uid == b.front().uid;
}

}  // namespace

CardWriteOutcome carddav_put_resource(const CalDav& dav, const std::string& href,
                                      const std::string& vcard, const std::string& etag,
                                      bool create) {
  CardWriteOutcome out;
  DavResponse r = dav.request("PUT", dav.resolve(href), vcard, kVcardType,
                              precondition_headers(create, etag));
  if (!r.ok) {
    out.error = "contact write transport failed: " + r.error;
    return out;
  }
  if (r.status == 412) {
    if (create) {
      std::string server_text, server_etag;
      if (carddav_fetch_resource(dav, href, server_text, server_etag) &&
          same_first_uid(vcard, server_text, href, server_etag)) {
        // A create that was sent before (a retry after a lost answer).
        out.ok = true;
        out.etag = server_etag;
        out.server_vcard = server_text;
        return out;
      }
    }
    out.server_vcard = dav_settle_write_refusal(dav, href, "contact", out);
    return out;
  }
  if (is_2xx(r.status)) {
    out.ok = true;
    out.etag = r.etag;
    if (out.etag.empty()) {
      std::string ignored;
      carddav_fetch_resource(dav, href, ignored, out.etag);
    }
    return out;
  }
  out.error = "contact write failed with HTTP " + std::to_string(r.status);
  out.category = write_refusal_category(r.status);
  return out;
}

bool carddav_fetch_resource(const CalDav& dav, const std::string& href, std::string& vcard,
                            std::string& etag) {
  DavResponse r = dav.request("GET", dav.resolve(href), "", "", {});
  if (!r.ok || !is_2xx(r.status)) return false;
  vcard = r.body;
  etag = r.etag;
  return true;
}

CardWriteOutcome carddav_delete_resource(const CalDav& dav, const std::string& href,
                                         const std::string& etag) {
  CardWriteOutcome out;
  DavResponse r = dav.request("DELETE", dav.resolve(href), "", "", precondition_headers(false, etag));
  if (!r.ok) {
    out.error = "contact delete transport failed: " + r.error;
    return out;
  }
  if (r.status == 412) {
    out.server_vcard = dav_settle_delete_refusal(dav, href, "contact", out);
    return out;
  }
  if (r.status == 404) {
    out.ok = true;
    out.already_gone = true;
    return out;
  }
  if (is_2xx(r.status)) {
    out.ok = true;
    return out;
  }
  out.error = "contact delete failed with HTTP " + std::to_string(r.status);
  out.category = write_refusal_category(r.status);
  return out;
}

}  // namespace orvane
