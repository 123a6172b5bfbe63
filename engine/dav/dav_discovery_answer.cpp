/*
 * Sorts the answer to a discovery PROPFIND into one of four kinds and uses that to get from a
 * probe's body to the home of the collections. dav_discovery_home asks the principal only when the
 * probe names no home, and judges that second answer with dav_discovery_answer. Results go out
 * through the reference parameters; nothing is kept between calls.
 */
#include "dav/dav_discovery_answer.h"

#include "dav/dav_xml.h"
#include "store/base/text.h"

namespace orvane {

DavDiscoveryAnswer dav_discovery_answer(const CalDav& dav, const std::string& label, const DavResponse& r,
                                        std::string& error, std::string& category) {
  error.clear();
  category = "network";
  if (!r.ok) {
    error = label + " transport failed: " + r.error;
    return DavDiscoveryAnswer::failed;
  }
  // The status alone is not enough: a 200 with an HTML page fails as no DAV listing, a 207 whose
  // multistatus is incomplete as cut short.
  if (is_2xx(r.status)) {
    if (multistatus_complete(r.body)) return DavDiscoveryAnswer::listing;
    error = label + (elem_present(r.body, "multistatus") ? " answer cut short" : " answer is not a DAV listing");
    return DavDiscoveryAnswer::failed;
  }
  // No such resource, or a server without the method at all.
  if (r.status == 404 || r.status == 405 || r.status == 501 || dav_redirect_standing(r))
    return DavDiscoveryAnswer::absent;
  error = dav_status_failure(dav, label, r, category);
  return r.status == 401 || r.status == 403 ? DavDiscoveryAnswer::refused : DavDiscoveryAnswer::failed;
}

// Other 3xx codes do not count: a 303 makes dav_discovery_answer return failed, not absent.
bool dav_redirect_standing(const DavResponse& r) {
  return r.ok && (r.status == 301 || r.status == 302 || r.status == 307 || r.status == 308);
}

std::string dav_redirect_failure(const std::string& words, const DavResponse& r) {
  std::string reply = r.status_line.empty() ? "HTTP " + std::to_string(r.status) : r.status_line;
  if (!r.location.empty()) reply += ", Location: " + url_for_text(r.location);
  return with_server_reply(words, url_host(r.url), reply);
}

bool dav_discovery_home(const CalDav& dav, const std::string& probe_body, const std::string& candidate,
                        const char* home_set, const char* home_body, const std::string& label,
                        std::string& home, std::string& error, std::string& category) {
  home = href_or_text(elem_text(probe_body, home_set));
  if (home.empty()) {
    std::string principal = href_or_text(elem_text(probe_body, "current-user-principal"));
    if (!principal.empty()) {
      DavResponse r =
          dav.request("PROPFIND", dav.resolve(principal), home_body, "application/xml", {{"Depth", "0"}});
      // Separate from error and category because dav_discovery_answer resets both on each call,
      // even for a listing; the caller's change only on failure.
      std::string why;
      std::string why_category;
      DavDiscoveryAnswer answer = dav_discovery_answer(dav, label, r, why, why_category);
      if (answer == DavDiscoveryAnswer::listing) {
        home = href_or_text(elem_text(r.body, home_set));
      } else if (answer != DavDiscoveryAnswer::absent) {
        error = why;
        category = why_category;
        return false;
      }
    }
  }
  // Also reached when the principal is absent or its listing names no home.
  if (home.empty()) home = candidate;
  return true;
}

}  // namespace orvane
