/*
 * Finds an account's address books in two stages: candidate URLs are probed for the address book
 * home, then the home is listed and its address books are turned into records. A run ends in one
 * of three ways: true with books, true with no_carddav set and no books, or false with an error
 * text and category. The check on provider profiles at the end stands apart and sends no request.
 */
#include "dav/carddav_discovery.h"

#include <optional>

#include "dav/dav_discovery_answer.h"
#include "dav/dav_xml.h"
#include "store/base/text.h"

namespace orvane {
namespace {

const char kProbeBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop>"
    "<current-user-principal/>"
    "<addressbook-home-set xmlns=\"urn:ietf:params:xml:ns:carddav\"/></prop></propfind>";

const char kPrincipalBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop>"
    "<addressbook-home-set xmlns=\"urn:ietf:params:xml:ns:carddav\"/></prop></propfind>";

const char kListingBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop>"
    "<displayname/><resourcetype/>"
    "<addressbook-description xmlns=\"urn:ietf:params:xml:ns:carddav\"/>"
    "<getctag xmlns=\"http://calendarserver.org/ns/\"/>"
    "<sync-token/><current-user-privilege-set/></prop></propfind>";

const char kLoginGatewayMessage[] =
    "DAV 服务入口被重定向到网页登录页（服务器前置了登录网关），桌面端无法直达 CardDAV 服务。";

// Depth "1" asks about a collection and its direct members, "0" about the collection alone.
DavResponse propfind(const CalDav& dav, const std::string& url, const char* body,
                     const char* depth) {
  return dav.request("PROPFIND", url, body, "application/xml", {{"Depth", depth}});
}

// The base URL without trailing slashes (one byte always stays).
std::string discovery_root(const std::string& base_url) {
  std::string root = base_url;
  while (root.size() >= 2 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

AddressBook parse_book_block(const std::string& block, const std::string& fallback_path) {
  AddressBook book;
  book.path = elem_text(block, "href");
  // The path has to be settled before the name, which falls back to it.
  if (book.path.empty()) book.path = fallback_path;
  book.name = elem_text(block, "displayname");
  if (book.name.empty()) book.name = book.path;
  book.description = elem_text(block, "addressbook-description");
  book.ctag = elem_text(block, "getctag");
  book.sync_token = elem_text(block, "sync-token");
  book.read_only = privileges_read_only(block);
  return book;
}

bool carddav_discover(const CalDav& dav, std::vector<AddressBook>& books, bool& no_carddav, std::string& err,
                      std::string& category) {
  // Books are added only after the last check that can fail, so a false return leaves the list
  // empty; callers must look at the result before taking an empty list to mean no books.
  books.clear();
  no_carddav = false;
  const std::string label = "contacts discovery";

  std::string root = discovery_root(dav.base_url);
  std::vector<std::string> candidates;
  if (root == dav.origin) candidates.push_back(dav.origin + "/.well-known/carddav");
  candidates.push_back(root);

  // A candidate that fails leaves the next one to try; only when none
  // answers does its failure end the run.
  std::string home;
  std::string probe_failure;
  std::optional<DavResponse> redirect;
  for (const std::string& candidate : candidates) {
    DavResponse probe = dav_propfind_follow(dav, dav.resolve(candidate), kProbeBody);
    std::string why;
    std::string why_category;
    DavDiscoveryAnswer answer = dav_discovery_answer(dav, label, probe, why, why_category);
    // A refusal, or a probe that is not ok, ends the run at once without trying the next
    // candidate.
    if (answer == DavDiscoveryAnswer::refused || !probe.ok) {
      err = why;
      category = why_category;
      return false;
    }
    // The last standing redirect is kept, but the first failure text.
    if (dav_redirect_standing(probe)) redirect = probe;
    if (answer == DavDiscoveryAnswer::failed && probe_failure.empty()) probe_failure = why;
    if (answer == DavDiscoveryAnswer::listing) {
      if (!dav_discovery_home(dav, probe.body, candidate, "addressbook-home-set", kPrincipalBody, label, home,
                              err, category))
        return false;
      break;
    }
  }
  // Also reached when a listing named no home. A redirect outranks a plain failure, and either
  // outranks no_carddav, which is left for probes that met neither.
  if (home.empty()) {
    if (redirect) {
      err = dav_redirect_failure(kLoginGatewayMessage, *redirect);
      category = "server";
      return false;
    }
    if (!probe_failure.empty()) {
      err = probe_failure;
      category = "network";
      return false;
    }
    no_carddav = true;
    return true;
  }

  // Only a listing tells which books there are: one cut short would have
  // those it misses taken as deleted, with their contacts.
  const std::string listing_label = "address book listing";
  std::string home_url = dav.resolve(home);
  DavResponse listing = propfind(dav, home_url, kListingBody, "1");
  std::string why;
  std::string why_category;
  DavDiscoveryAnswer answer = dav_discovery_answer(dav, listing_label, listing, why, why_category);
  if (answer == DavDiscoveryAnswer::absent) {
    no_carddav = true;
    return true;
  }
  if (answer != DavDiscoveryAnswer::listing) {
    err = why;
    category = why_category;
    return false;
  }
  // A Depth 1 answer also covers the home itself and may hold other collections, so only blocks
  // marked as address books count.
  for (const std::string& block : response_blocks(listing.body))
    if (elem_present(block, "addressbook")) books.push_back(parse_book_block(block, ""));

  if (books.empty()) {
    // Some servers list only the members of a home that is itself the
    // address book; ask about the collection itself.
    DavResponse self = propfind(dav, home_url, kListingBody, "0");
    answer = dav_discovery_answer(dav, listing_label, self, why, why_category);
    if (answer == DavDiscoveryAnswer::listing && elem_present(self.body, "addressbook")) {
      // A Depth 0 answer describes one resource, so the whole body serves as its block, with the
      // home as path if it has no href.
      books.push_back(parse_book_block(self.body, home));
    } else if (answer != DavDiscoveryAnswer::listing && answer != DavDiscoveryAnswer::absent) {
      err = why;
      category = why_category;
      return false;
    }
  }
  // A home without any address book is reported like a server without CardDAV, not as an error.
  if (books.empty()) no_carddav = true;
  return true;
}

// A configured DAV base URL lifts the block whatever the profile; message is written only when the
// result is true.
bool carddav_provider_blocked(const Account& account, std::string& message) {
  if (!account.dav_base_url.empty()) return false;
  const std::string& p = account.provider_profile;
  if (p == "gmail") {
    message =
        "Gmail 当前授权范围不包含通讯录，无法同步联系人（需在 Google "
        "授权中追加通讯录权限并重新授权后才可同步）。";
    return true;
  }
  if (p == "qq" || p == "163" || p == "outlook") {
    message = "该邮箱服务不提供 CardDAV，无法通过此方式同步联系人。";
    return true;
  }
  return false;
}

}  // namespace orvane
