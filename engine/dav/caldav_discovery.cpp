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

// What became of a probe that redirected to location and was not followed.
const char* redirect_words(const CalDav& dav, const std::string& location) {
  if (location.empty()) return " was redirected without a Location";
  if (dav.on_own_origin(location)) return " was redirected more than twice";
  return " was redirected to another server and not followed: the account's credentials go only to its own; set "
         "the DAV address to the server that holds the calendars";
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

bool caldav_discover(const CalDav& dav, std::vector<CalendarInfo>& out, bool& no_caldav, std::string& error,
                     std::string& category) {
  out.clear();
  no_caldav = false;
  const std::string label = "calendar discovery";

  // A candidate that fails leaves the next one to try; only when none
  // answers does its failure end the run.
  std::string home;
  std::string probe_failure;
  bool found = false;
  bool every_one_redirected = true;
  DavResponse last;
  for (const std::string& candidate : candidates(dav)) {
    last = dav_propfind_follow(dav, dav.resolve(candidate), kPrincipalAndHomeBody);
    std::string why;
    std::string why_category;
    DavDiscoveryAnswer answer = dav_discovery_answer(dav, label, last, why, why_category);
    if (answer == DavDiscoveryAnswer::refused || !last.ok) {
      error = why;
      category = why_category;
      return false;
    }
    every_one_redirected = every_one_redirected && dav_redirect_standing(last);
    if (answer == DavDiscoveryAnswer::failed && probe_failure.empty()) probe_failure = why;
    if (answer == DavDiscoveryAnswer::listing) {
      if (!dav_discovery_home(dav, last.body, candidate, "calendar-home-set", kHomeBody, label, home, error,
                              category))
        return false;
      found = true;
      break;
    }
  }
  if (!found) {
    if (!probe_failure.empty()) {
      error = probe_failure;
      category = "network";
      return false;
    }
    // A server that sends every way in elsewhere has its calendars there,
    // where the account's credentials do not go: that is no account
    // without calendars.
    if (every_one_redirected) {
      category = "server";
      error = dav_redirect_failure(label + redirect_words(dav, last.location), last);
      return false;
    }
    no_caldav = true;
    return true;
  }

  // Only a listing tells which calendars there are: one cut short would
  // have those it misses taken as deleted, with their events.
  const std::string listing_label = "calendar collection listing";
  std::string home_url = dav.resolve(home);
  DavResponse listing = dav.request("PROPFIND", home_url, kListingBody, kXml, {{"Depth", "1"}});
  std::string why;
  std::string why_category;
  DavDiscoveryAnswer answer = dav_discovery_answer(dav, listing_label, listing, why, why_category);
  if (answer == DavDiscoveryAnswer::absent) {
    no_caldav = true;
    return true;
  }
  if (answer != DavDiscoveryAnswer::listing) {
    error = why;
    category = why_category;
    return false;
  }
  for (const std::string& block : response_blocks(listing.body)) {
    if (elem_present(block, "calendar")) out.push_back(parse_collection_block(block, ""));
  }

  // Some servers hand out a calendar itself as the home.
  if (out.empty()) {
    DavResponse self = dav.request("PROPFIND", home_url, kListingBody, kXml, {{"Depth", "0"}});
    answer = dav_discovery_answer(dav, listing_label, self, why, why_category);
    if (answer == DavDiscoveryAnswer::listing && elem_present(self.body, "calendar")) {
      out.push_back(parse_collection_block(self.body, home));
    } else if (answer != DavDiscoveryAnswer::listing && answer != DavDiscoveryAnswer::absent) {
      error = why;
      category = why_category;
      return false;
    }
  }
  if (out.empty()) no_caldav = true;
  return true;
}

}  // namespace orvane
