#include "dav/caldav_discovery.h"

#include "dav/dav_discovery_answer.h"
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

  // A candidate that fails leaves the next one to try; only when none
  // answers does its failure end the run.
  std::string home;
  std::string probe_failure;
  bool found = false;
  for (const std::string& candidate : candidates(dav)) {
    DavResponse r = dav_propfind_follow(dav, dav.resolve(candidate), kPrincipalAndHomeBody);
    std::string why;
    DavDiscoveryAnswer answer = dav_discovery_answer(r, why);
    if (answer == DavDiscoveryAnswer::refused || !r.ok) {
      error = "calendar discovery " + why;
      return false;
    }
    if (answer == DavDiscoveryAnswer::failed && probe_failure.empty()) probe_failure = "calendar discovery " + why;
    if (answer == DavDiscoveryAnswer::listing) {
      if (!dav_discovery_home(dav, r.body, candidate, "calendar-home-set", kHomeBody, "calendar discovery", home,
                              error))
        return false;
      found = true;
      break;
    }
  }
  if (!found) {
    if (!probe_failure.empty()) {
      error = probe_failure;
      return false;
    }
    no_caldav = true;
    return true;
  }

  // Only a listing tells which calendars there are: one cut short would
  // have those it misses taken as deleted, with their events.
  std::string home_url = dav.resolve(home);
  DavResponse listing = dav.request("PROPFIND", home_url, kListingBody, kXml, {{"Depth", "1"}});
  std::string why;
  DavDiscoveryAnswer answer = dav_discovery_answer(listing, why);
  if (answer == DavDiscoveryAnswer::absent) {
    no_caldav = true;
    return true;
  }
  if (answer != DavDiscoveryAnswer::listing) {
    error = "calendar collection listing " + why;
    return false;
  }
  for (const std::string& block : response_blocks(listing.body)) {
    if (elem_present(block, "calendar")) out.push_back(parse_collection_block(block, ""));
  }

  // Some servers hand out a calendar itself as the home.
  if (out.empty()) {
    DavResponse self = dav.request("PROPFIND", home_url, kListingBody, kXml, {{"Depth", "0"}});
    answer = dav_discovery_answer(self, why);
    if (answer == DavDiscoveryAnswer::listing && elem_present(self.body, "calendar")) {
      out.push_back(parse_collection_block(self.body, home));
    } else if (answer != DavDiscoveryAnswer::listing && answer != DavDiscoveryAnswer::absent) {
      error = "calendar collection listing " + why;
      return false;
    }
  }
  if (out.empty()) no_caldav = true;
  return true;
}

}  // namespace orvane
