#include "dav/dav_guarded_write.h"

namespace orvane {

namespace {

std::string settle_refusal(const CalDav& dav, const std::string& href, const std::string& what,
                           const std::string& refusal, DavWriteOutcome& out) {
  DavResourceRead current;
  std::string read_error;
  if (!dav_read_resource(dav, href, what, current, read_error, out.category)) {
    // Settling a conflict without knowing the server's side could drop
    // the change: it is tried again instead.
    out.error = refusal + "; " + read_error;
    return "";
  }
  out.category = "server";
  out.error = refusal;
  if (!current.found) {
    out.gone = true;
    out.error += "; the server has no such resource";
    return "";
  }
  out.conflict = true;
  out.etag = std::move(current.etag);
  return std::move(current.text);
}

}  // namespace

bool dav_read_resource(const CalDav& dav, const std::string& href, const std::string& what,
                       DavResourceRead& read, std::string& error, std::string& category) {
  DavResponse r = dav.request("GET", dav.resolve(href), "", "", {});
  read = DavResourceRead();
  if (!r.ok) {
    error = what + " read transport failed: " + r.error;
    category = "network";
    return false;
  }
  if (r.status == 404) return true;
  if (!is_2xx(r.status)) {
    error = what + " read failed with HTTP " + std::to_string(r.status);
    category = write_refusal_category(r.status);
    return false;
  }
  read.found = true;
  read.text = std::move(r.body);
  read.etag = std::move(r.etag);
  return true;
}

std::string dav_settle_write_refusal(const CalDav& dav, const std::string& href,
                                     const std::string& what, DavWriteOutcome& out) {
  return settle_refusal(dav, href, what,
                        "server rejected the write with 412 (etag precondition failed)", out);
}

std::string dav_settle_delete_refusal(const CalDav& dav, const std::string& href,
                                      const std::string& what, DavWriteOutcome& out) {
  std::string text = settle_refusal(
      dav, href, what, "server rejected the delete with 412 (etag precondition failed)", out);
  if (out.gone) {
    out = DavWriteOutcome();
    out.ok = true;
    out.already_gone = true;
  }
  return text;
}

}  // namespace orvane
