#include "dav/dav_discovery_answer.h"

#include "dav/dav_xml.h"

namespace orvane {

DavDiscoveryAnswer dav_discovery_answer(const DavResponse& r, std::string& why) {
  why.clear();
  if (!r.ok) {
    why = "transport failed: " + r.error;
    return DavDiscoveryAnswer::failed;
  }
  if (is_2xx(r.status)) {
    if (multistatus_complete(r.body)) return DavDiscoveryAnswer::listing;
    why = elem_present(r.body, "multistatus") ? "answer cut short" : "answer is not a DAV listing";
    return DavDiscoveryAnswer::failed;
  }
  switch (r.status) {
    case 401:
    case 403:
      why = "rejected by server (auth)";
      return DavDiscoveryAnswer::refused;
    // No such resource, or a server without the method at all.
    case 404:
    case 405:
    case 501:
    // A redirect still standing was not followed: it leaves the account's
    // origin or goes on too long.
    case 301:
    case 302:
    case 307:
    case 308:
      return DavDiscoveryAnswer::absent;
    default:
      why = "failed with HTTP " + std::to_string(r.status);
      return DavDiscoveryAnswer::failed;
  }
}

bool dav_discovery_home(const CalDav& dav, const std::string& probe_body, const std::string& candidate,
                        const char* home_set, const char* home_body, const std::string& label,
                        std::string& home, std::string& error) {
  home = href_or_text(elem_text(probe_body, home_set));
  if (home.empty()) {
    std::string principal = href_or_text(elem_text(probe_body, "current-user-principal"));
    if (!principal.empty()) {
      DavResponse r =
          dav.request("PROPFIND", dav.resolve(principal), home_body, "application/xml", {{"Depth", "0"}});
      std::string why;
      DavDiscoveryAnswer answer = dav_discovery_answer(r, why);
      if (answer == DavDiscoveryAnswer::listing) {
        home = href_or_text(elem_text(r.body, home_set));
      } else if (answer != DavDiscoveryAnswer::absent) {
        error = label + " " + why;
        return false;
      }
    }
  }
  if (home.empty()) home = candidate;
  return true;
}

}  // namespace orvane
