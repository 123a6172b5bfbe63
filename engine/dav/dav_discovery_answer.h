#pragma once
// How CalDAV and CardDAV discovery read an answer to one of their
// PROPFINDs. Only a whole multistatus is a listing: an answer cut short,
// an empty body or a web page (a maintenance notice, a login form) says
// nothing of the collections, and taking it for "none" would report an
// account without calendars or contacts. Only a server that has no such
// resource or method says there is none. A refusal is the server's verdict
// on the account (its credentials, its rights) and ends discovery. The step
// both take from a probe to the home of the collections lives here too.

#include <string>

#include "dav/dav_client.h"

namespace orvane {

enum class DavDiscoveryAnswer {
  listing,  // 2xx with a whole multistatus
  absent,   // 404, 405 or 501, or a redirect that was not followed
  refused,  // 401 or 403
  failed,   // no answer, a 2xx that is no whole multistatus, any other status
};

// The kind of answer r is to a request of label ("calendar discovery");
// for refused and failed, error says what went wrong, beginning with label
// ("... refused: ..." as dav_status_failure words it, "... transport failed: ...",
// "... answer cut short", "... answer is not a DAV listing", "... failed
// with HTTP 503"), and category whose fault it is ("auth" or "server" for
// a refusal, "network" otherwise).
DavDiscoveryAnswer dav_discovery_answer(const CalDav& dav, const std::string& label, const DavResponse& r,
                                        std::string& error, std::string& category);

// Whether r is a redirect that was not followed: one to another origin,
// where the account's credentials do not go, or one too many.
bool dav_redirect_standing(const DavResponse& r);

// The failure of a discovery that every way in redirected without being
// followed: words, then the server named with its status line and where it
// pointed ("Location: " and the URL without credentials or query).
std::string dav_redirect_failure(const std::string& words, const DavResponse& r);

// The home a probe's listing names in its home_set element, asking the
// principal with home_body when the listing names only that; the candidate
// itself when nothing names one. False, with error (beginning with label)
// and category, when the principal's answer fails.
bool dav_discovery_home(const CalDav& dav, const std::string& probe_body, const std::string& candidate,
                        const char* home_set, const char* home_body, const std::string& label,
                        std::string& home, std::string& error, std::string& category);

}  // namespace orvane
