#include "dav/caldav_discovery.h"

#include "dav/dav_xml.h"
#include "store/base/text.h"

namespace orvane {

namespace {

const char kPrincipalAndHomeBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop>"
    "<current-user-principal/><calendar-home-set xmlns=\"urn:ietf:params:xml:ns:caldav\"/>"
    "</prop></propfind>";

const char kHomeBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop>"
    "<calendar-home-set xmlns=\"urn:ietf:params:xml:ns:caldav\"/></prop></propfind>";

const char kListingBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop>"
    "<displayname/><resourcetype/>"
    "<calendar-color xmlns=\"http://apple.com/ns/ical/\"/>"
    "<calendar-description xmlns=\"urn:ietf:params:xml:ns:caldav\"/>"
    "<getctag xmlns=\"http://calendarserver.org/ns/\"/>"
    "<sync-token/><current-user-privilege-set/>"
    "<supported-calendar-component-set xmlns=\"urn:ietf:params:xml:ns:caldav\"/>"
    "</prop></propfind>";

const char kXml[] = "application/xml";

bool succeeded(const DavResponse& r) { return r.ok && is_2xx(r.status); }

// A 2xx answer that arrived whole.
bool whole(const DavResponse& r) { return succeeded(r) && !multistatus_cut_short(r.body); }

bool is_auth_refusal(const DavResponse& r) { return r.status == 401 || r.status == 403; }

// A bare server address is probed through the well-known URL first; a base
// URL with a path is taken to point at the service itself.
std::vector<std::string> candidates(const CalDav& dav) {
  std::string stripped = dav.base_url;
  while (stripped.size() >= 2 && stripped.back() == '/') stripped.pop_back();
  std::vector<std::string> out;
  if (stripped == dav.origin) out.push_back(dav.origin + "/.well-known/caldav");
  out.push_back(stripped);
  return out;
}

// The calendar home named by a 2xx probe answer, asking the principal when
// the answer names only that; the candidate itself when nothing names one.
std::string home_of(const CalDav& dav, const std::string& probe_body, const std::string& candidate) {
  std::string home = href_or_text(elem_text(probe_body, "calendar-home-set"));
  if (home.empty()) {
    std::string principal = href_or_text(elem_text(probe_body, "current-user-principal"));
    if (!principal.empty()) {
      DavResponse r = dav.request("PROPFIND", dav.resolve(principal), kHomeBody, kXml, {{"Depth", "0"}});
      if (whole(r)) home = href_or_text(elem_text(r.body, "calendar-home-set"));
    }
  }
  return home.empty() ? candidate : home;
}

}  // namespace

CalendarInfo parse_collection_block(const std::string& block, const std::string& fallback_path) {
  CalendarInfo c;
  c.path = elem_text(block, "href");
  if (c.path.empty()) c.path = fallback_path;
  c.name = elem_text(block, "displayname");
  if (c.name.empty()) c.name = c.path;
  c.description = elem_text(block, "calendar-description");
  c.color = elem_text(block, "calendar-color");
  c.ctag = elem_text(block, "getctag");
  c.sync_token = elem_text(block, "sync-token");
  c.read_only = privileges_read_only(block);
  return c;
}

bool caldav_discover(const CalDav& dav, std::vector<CalendarInfo>& out, bool& no_caldav,
                     std::string& error) {
  out.clear();
  no_caldav = false;

  std::string home;
  bool found = false;
  for (const std::string& candidate : candidates(dav)) {
    DavResponse r = dav_propfind_follow(dav, dav.resolve(candidate), kPrincipalAndHomeBody);
    if (!r.ok) {
      error = "calendar discovery transport failed: " + r.error;
      return false;
    }
    if (is_auth_refusal(r)) {
      error = "calendar discovery rejected by server (auth)";
      return false;
    }
    if (succeeded(r)) {
      if (!whole(r)) {
        error = "calendar discovery answer cut short";
        return false;
      }
      home = home_of(dav, r.body, candidate);
      found = true;
      break;
    }
  }
  if (!found) {
    no_caldav = true;
    return true;
  }

  std::string home_url = dav.resolve(home);
  DavResponse listing = dav.request("PROPFIND", home_url, kListingBody, kXml, {{"Depth", "1"}});
  if (!listing.ok) {
    error = "calendar collection listing transport failed: " + listing.error;
    return false;
  }
  if (is_auth_refusal(listing)) {
    error = "calendar collection listing rejected by server (auth)";
    return false;
  }
  if (!succeeded(listing)) {
    no_caldav = true;
    return true;
  }
  // Calendars missing from a listing cut short would be taken as deleted
  // on the server, with their events.
  if (!whole(listing)) {
    error = "calendar collection listing cut short";
    return false;
  }
  for (const std::string& block : response_blocks(listing.body)) {
    if (elem_present(block, "calendar")) out.push_back(parse_collection_block(block, ""));
  }

  // Some servers hand out a calendar itself as the home.
  if (out.empty()) {
    DavResponse self = dav.request("PROPFIND", home_url, kListingBody, kXml, {{"Depth", "0"}});
    if (whole(self) && elem_present(self.body, "calendar")) {
      out.push_back(parse_collection_block(self.body, home));
    }
  }
  if (out.empty()) no_caldav = true;
  return true;
}

}  // namespace orvane
