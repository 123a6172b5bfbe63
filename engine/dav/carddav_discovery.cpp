#include "dav/carddav_discovery.h"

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

std::string home_set_of(const std::string& body) {
  return href_or_text(elem_text(body, "addressbook-home-set"));
}

}  // namespace

AddressBook parse_book_block(const std::string& block, const std::string& fallback_path) {
  AddressBook book;
  book.path = elem_text(block, "href");
  if (book.path.empty()) book.path = fallback_path;
  book.name = elem_text(block, "displayname");
  if (book.name.empty()) book.name = book.path;
  book.description = elem_text(block, "addressbook-description");
  book.ctag = elem_text(block, "getctag");
  book.sync_token = elem_text(block, "sync-token");
  book.read_only = privileges_read_only(block);
  return book;
}

bool carddav_discover(const CalDav& dav, std::vector<AddressBook>& books, bool& no_carddav,
                      std::string& err) {
  books.clear();
  no_carddav = false;

  std::string root = discovery_root(dav.base_url);
  std::vector<std::string> candidates;
  if (root == dav.origin) candidates.push_back(dav.origin + "/.well-known/carddav");
  candidates.push_back(root);

  std::string home;
  bool redirected = false;
  for (const std::string& candidate : candidates) {
    DavResponse probe = dav_propfind_follow(dav, dav.resolve(candidate), kProbeBody);
    if (!probe.ok) {
      err = "contacts discovery transport failed: " + probe.error;
      return false;
    }
    int64_t st = probe.status;
    if (st == 301 || st == 302 || st == 307 || st == 308) {
      redirected = true;
      continue;
    }
    if (st == 401 || st == 403) {
      err = "contacts discovery rejected by server (auth)";
      return false;
    }
    if (!is_2xx(st)) continue;
    if (multistatus_cut_short(probe.body)) {
      err = "contacts discovery answer cut short";
      return false;
    }

    home = home_set_of(probe.body);
    if (home.empty()) {
      std::string principal = href_or_text(elem_text(probe.body, "current-user-principal"));
      if (!principal.empty()) {
        DavResponse p = propfind(dav, dav.resolve(principal), kPrincipalBody, "0");
        if (p.ok && is_2xx(p.status) && !multistatus_cut_short(p.body)) home = home_set_of(p.body);
      }
    }
    if (home.empty()) home = candidate;
    break;
  }
  if (home.empty()) {
    if (redirected) {
      err = kLoginGatewayMessage;
      return false;
    }
    no_carddav = true;
    return true;
  }

  std::string home_url = dav.resolve(home);
  DavResponse listing = propfind(dav, home_url, kListingBody, "1");
  if (!listing.ok) {
    err = "address book listing transport failed: " + listing.error;
    return false;
  }
  if (listing.status == 401 || listing.status == 403) {
    err = "address book listing rejected by server (auth)";
    return false;
  }
  if (!is_2xx(listing.status)) {
    no_carddav = true;
    return true;
  }
  // Books missing from a listing cut short would be taken as deleted on
  // the server, with their contacts.
  if (multistatus_cut_short(listing.body)) {
    err = "address book listing cut short";
    return false;
  }
  for (const std::string& block : response_blocks(listing.body))
    if (elem_present(block, "addressbook")) books.push_back(parse_book_block(block, ""));

  if (books.empty()) {
    // Some servers list only the members of a home that is itself the
    // address book; ask about the collection itself.
    DavResponse self = propfind(dav, home_url, kListingBody, "0");
    if (self.ok && is_2xx(self.status) && !multistatus_cut_short(self.body) &&
        elem_present(self.body, "addressbook"))
      books.push_back(parse_book_block(self.body, home));
  }
  if (books.empty()) no_carddav = true;
  return true;
}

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
