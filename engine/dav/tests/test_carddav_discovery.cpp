/*
 * Checks how the address books of an account are found, from reading a single listing entry up to
 * the whole exchange with a server. Discovery probes for the home with PROPFIND, follows a
 * principal if one is named, lists the home at depth 1 and, if that names no member, asks the home
 * about itself at depth 0. Part of the tests run against a live Radicale. The others feed scripted
 * answers, which are used up one per request, so the order and number of answers in a case spell
 * out the requests expected.
 */
#include "dav/carddav_discovery.h"

#include <gtest/gtest.h>

#include "dav/tests/address_books.h"
#include "dav/tests/canned_http.h"

namespace orvane {
namespace {

using testing::CannedHttp;

// Expected start of the error when the probes are redirected to a web page; the case that uses it
// appends the answering host, the status line and the target.
const std::string kGatewayMessage =
    "DAV 服务入口被重定向到网页登录页（服务器前置了登录网关），桌面端无法直达 CardDAV 服务。";

std::string answer(int status, const std::string& body = "", const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An empty argument still gives a valid DAV listing with no members, which discovery treats
// differently from an empty body.
std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + responses +
         "</d:multistatus>";
}

// The result points into the vector passed in, so it is good only while that vector lives
// unchanged; null means no book has the path.
const AddressBook* find_path(const std::vector<AddressBook>& books, const std::string& path) {
  for (const AddressBook& b : books)
    if (b.path == path) return &b;
  return nullptr;
}

TEST(ParseBookBlock, FieldsAndFallbacks) {
  // The prefixes are not declared in this fragment and are missing altogether in the bare one
  // below, so the parser cannot rely on namespace declarations.
  AddressBook b = parse_book_block(
      "<d:response><d:href>/ab/work/</d:href><d:propstat><d:prop>"
      "<d:displayname>Work &amp; Co</d:displayname>"
      "<card:addressbook-description>Colleagues</card:addressbook-description>"
      "<cs:getctag>\"c1\"</cs:getctag><d:sync-token>tok-1</d:sync-token>"
      "</d:prop></d:propstat></d:response>",
      "/fallback/");
  EXPECT_EQ(b.path, "/ab/work/");
  EXPECT_EQ(b.name, "Work & Co");
  EXPECT_EQ(b.description, "Colleagues");
  // The quotes belong to the ctag and are kept, since it is compared as a whole with later values.
  EXPECT_EQ(b.ctag, "\"c1\"");
  EXPECT_EQ(b.sync_token, "tok-1");
  // Without a privilege set in the block the book counts as writable. The id and account id stay
  // empty here for the caller to fill.
  EXPECT_FALSE(b.read_only);
  EXPECT_TRUE(b.id.empty());
  EXPECT_TRUE(b.account_id.empty());

  // With no href the fallback becomes the path, and with an empty display name the path becomes
  // the name, so both end up as "/home/".
  AddressBook bare = parse_book_block("<prop><displayname/></prop>", "/home/");
  EXPECT_EQ(bare.path, "/home/");
  EXPECT_EQ(bare.name, "/home/");
}

TEST(ParseBookBlock, WritePermission) {
  // A privilege set that grants just read makes the book read-only, while a block without any set
  // does not. Upper-case WRITE-CONTENT shows that case is ignored.
  struct Case {
    std::string block;
    bool read_only;
  } cases[] = {
      {"<href>/a/</href><current-user-privilege-set><privilege><read/></privilege>"
       "</current-user-privilege-set>",
       true},
      // "all" includes every write privilege.
      {"<href>/a/</href><current-user-privilege-set><privilege><all/></privilege>"
       "</current-user-privilege-set>",
       false},
      {"<href>/a/</href><D:current-user-privilege-set><D:privilege><D:WRITE-CONTENT/>"
       "</D:privilege></D:current-user-privilege-set>",
       false},
      {"<href>/a/</href>", false},
      // The word anywhere in the block counts, a display name included.
      {"<href>/a/</href><displayname>Rewrite</displayname><current-user-privilege-set>"
       "<privilege><read/></privilege></current-user-privilege-set>",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_book_block(c.block, "").read_only, c.read_only) << c.block;
}

TEST(ProviderBlocked, ProfilesWithoutConfiguredServer) {
  const std::string no_carddav = "该邮箱服务不提供 CardDAV，无法通过此方式同步联系人。";
  const std::string gmail =
      "Gmail 当前授权范围不包含通讯录，无法同步联系人（需在 Google 授权中追加通讯录权限并重新授权后才可同步）。";
  // A configured server lifts the block, as the second gmail row shows. Profile names are matched
  // exactly, so "Gmail" is not blocked, and neither is an empty or unlisted profile.
  struct Case {
    std::string profile, dav_base_url;
    bool blocked;
    std::string message;
  } cases[] = {
      {"gmail", "", true, gmail},
      {"gmail", "https://dav.example.org/", false, ""},
      {"Gmail", "", false, ""},
      {"qq", "", true, no_carddav},
      {"163", "", true, no_carddav},
      {"outlook", "", true, no_carddav},
      {"", "", false, ""},
      {"fastmail", "", false, ""},
  };
  for (const Case& c : cases) {
    Account a;
    a.provider_profile = c.profile;
    a.dav_base_url = c.dav_base_url;
    // The marker text shows that the message is written only when the account is blocked.
    std::string message = "unchanged";
    EXPECT_EQ(carddav_provider_blocked(a, message), c.blocked) << c.profile;
    EXPECT_EQ(message, c.blocked ? c.message : "unchanged") << c.profile;
  }
}

// Radicale answers the well-known location with a redirect to its root,
// which names the principal; the principal holds the home set.
TEST(CardDavDiscover, FindsAddressBooksOnRadicale) {
  // The ampersand in the name has to survive being escaped in XML on the way to the server and
  // decoded on the way back.
  std::string path = testing::make_address_book("discover", "Friends & Family", "People");
  // The same book must be found from the bare server address, from one with surplus slashes and
  // from one that already points at the user's home.
  for (const std::string& base :
       {testing::radicale_url(), testing::radicale_url() + "//", testing::radicale_url() + "/alice/"}) {
    std::vector<AddressBook> books;
    // Starts at the opposite of the expected value, so the check proves discovery resets it; the
    // two marker strings prove that success leaves error and category alone.
    bool no_carddav = true;
    std::string err = "unchanged";
    std::string category = "unchanged";
    ASSERT_TRUE(carddav_discover(testing::radicale_client(base), books, no_carddav, err, category)) << err;
    EXPECT_EQ(err, "unchanged");
    EXPECT_EQ(category, "unchanged");
    EXPECT_FALSE(no_carddav);
    const AddressBook* b = find_path(books, path);
    ASSERT_NE(b, nullptr) << base;
    EXPECT_EQ(b->name, "Friends & Family");
    EXPECT_EQ(b->description, "People");
    EXPECT_FALSE(b->read_only);
    EXPECT_FALSE(b->ctag.empty());
    EXPECT_FALSE(b->sync_token.empty());
    // Calendars and the home itself are not address books.
    EXPECT_EQ(find_path(books, testing::radicale_home()), nullptr);
  }
}

TEST(CardDavDiscover, RefusedLoginFailsWithoutBooks) {
  CalDav wrong(testing::radicale_url(), peers::value("RADICALE_USER"), "wrong", false);
  // One stale entry goes in to show that a failed discovery empties the list instead of leaving
  // old books in it.
  std::vector<AddressBook> books = {AddressBook{}};
  bool no_carddav = true;
  std::string err;
  std::string category;
  EXPECT_FALSE(carddav_discover(wrong, books, no_carddav, err, category));
  EXPECT_EQ(err,
            "contacts discovery refused: the server did not accept the user name and password (127.0.0.1 answered: "
            "HTTP/1.0 401 Unauthorized)");
  EXPECT_EQ(category, "auth");
  EXPECT_TRUE(books.empty());
  // A refused login says nothing about whether the server offers CardDAV, so it must not be
  // reported as lacking it.
  EXPECT_FALSE(no_carddav);
}

TEST(CardDavDiscoverCanned, ProbeOutcomes) {
  // Success together with no_carddav means the server answered clearly that it has no address
  // books: 404 and then 405 on the two probes is enough, while 404 and then 500 leaves the
  // question open and is a failure. A page that is not a DAV listing is likewise a failure and not
  // an absence.
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    bool ok, no_carddav;
    std::string error;
    std::string category;
    // Pins where discovery stops: one request when the well-known location answers 401, since the
    // second probe would send the same login, two when both probes ran without finding a home,
    // three when the listing was reached.
    size_t requests;
  } cases[] = {
      // Where the redirect points is named, without its query.
      {"redirects elsewhere",
       {answer(302, "", "Location: https://login.example.com/?next=%2Fdav\r\n"),
        answer(301, "", "Location: https://login.example.com/?next=%2Fdav\r\n")},
       false, false,
       kGatewayMessage + " (127.0.0.1 answered: HTTP/1.1 301 X, Location: https://login.example.com/)", "server", 2},
      {"nothing there", {answer(404), answer(405)}, true, true, "", "", 2},
      {"nothing there but a server in trouble", {answer(404), answer(500)}, false, false,
       "contacts discovery failed with HTTP 500", "network", 2},
      {"well-known a web page", {answer(200, "<html><body>Maintenance</body></html>"), answer(404)}, false, false,
       "contacts discovery answer is not a DAV listing", "network", 2},
      {"well-known refused", {answer(401)}, false, false,
       "contacts discovery refused: the server did not accept the user name and password (127.0.0.1 answered: "
       "HTTP/1.1 401 X)",
       "auth", 1},
      {"listing refused", {answer(404), answer(207, multistatus("")), answer(403)}, false, false,
       "address book listing refused: the server denies this account access (127.0.0.1 answered: HTTP/1.1 403 X)",
       "server", 3},
      {"listing missing", {answer(404), answer(207, multistatus("")), answer(404)}, true, true,
       "", "", 3},
      {"listing empty", {answer(404), answer(207, multistatus("")), answer(200)}, false, false,
       "address book listing answer is not a DAV listing", "network", 3},
      {"listing cut before its multistatus",
       {answer(404), answer(207, multistatus("")), answer(207, "<?xml version=\"1.0\"?>")}, false, false,
       "address book listing answer is not a DAV listing", "network", 3},
  };
  for (const Case& c : cases) {
    CannedHttp server(c.answers);
    std::vector<AddressBook> books;
    // Starts false, so the rows that expect true prove that discovery set it.
    bool no_carddav = false;
    std::string err;
    std::string category;
    EXPECT_EQ(carddav_discover(CalDav(server.url() + "/", "u", "p", false), books, no_carddav, err, category),
              c.ok)
        << c.name;
    EXPECT_EQ(no_carddav, c.no_carddav) << c.name;
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_EQ(category, c.category) << c.name;
    // Holds for the successful rows too, because there success means that the server has nothing
    // to list.
    EXPECT_TRUE(books.empty()) << c.name;
    std::vector<std::string> reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.requests) << c.name;
    // With just a root path in the base, the well-known location is tried first. The space at the
    // end of the compared text keeps a longer path from matching.
    EXPECT_EQ(reqs[0].rfind("PROPFIND /.well-known/carddav ", 0), 0u) << c.name;
  }
}

TEST(CardDavDiscoverCanned, TransportFailure) {
  // The server lives only inside the inner block, so its address is kept here to connect to after
  // nothing listens there any more.
  std::string url;
  { CannedHttp gone({}); url = gone.url(); }
  std::vector<AddressBook> books;
  bool no_carddav = false;
  std::string err;
  std::string category;
  EXPECT_FALSE(carddav_discover(CalDav(url, "u", "p", false), books, no_carddav, err, category));
  EXPECT_EQ(category, "network");
  // Only the fixed start is compared; the transport's own reason follows it.
  EXPECT_EQ(err.rfind("contacts discovery transport failed: ", 0), 0u) << err;
}

// A base with a path is probed as is; a probe answer without home set or
// principal makes the probed URL the home; only address books are listed.
TEST(CardDavDiscoverCanned, ListingKeepsOnlyAddressBooksInOrder) {
  // Three members: the home, a plain collection that must be dropped, then b and a, which must
  // keep the server's order and not be sorted. The second book has an empty display name and so
  // takes its path as name.
  std::string listing = multistatus(
      "<d:response><d:href>/dav/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
      "</d:resourcetype></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/dav/b/</d:href><d:propstat><d:prop><d:displayname>B</d:displayname>"
      "<d:resourcetype><d:collection/><c:addressbook xmlns:c=\"urn:ietf:params:xml:ns:carddav\"/>"
      "</d:resourcetype></d:prop></d:propstat></d:response>"
      "<d:response><d:href>/dav/a/</d:href><d:propstat><d:prop><d:displayname/>"
      "<d:resourcetype><d:collection/><c:addressbook xmlns:c=\"urn:ietf:params:xml:ns:carddav\"/>"
      "</d:resourcetype></d:prop></d:propstat></d:response>");
  CannedHttp server({answer(207, multistatus("<d:response><d:href>/dav/</d:href></d:response>")),
                     answer(207, listing)});
  std::vector<AddressBook> books;
  bool no_carddav = true;
  std::string err;
  std::string category;
  ASSERT_TRUE(carddav_discover(CalDav(server.url() + "/dav/", "u", "p", false), books, no_carddav, err,
                               category))
      << err;
  EXPECT_FALSE(no_carddav);
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books[0].path, "/dav/b/");
  EXPECT_EQ(books[0].name, "B");
  EXPECT_EQ(books[1].path, "/dav/a/");
  EXPECT_EQ(books[1].name, "/dav/a/");
  std::vector<std::string> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The trailing slash of the base is gone in the request; " HTTP" right after the path pins that.
  EXPECT_EQ(reqs[0].rfind("PROPFIND /dav HTTP", 0), 0u);
  // Depth 0 asks about the probed URL alone, while the listing needs depth 1 to include the
  // members.
  EXPECT_NE(reqs[0].find("Depth: 0"), std::string::npos);
  EXPECT_EQ(reqs[1].rfind("PROPFIND /dav HTTP", 0), 0u);
  EXPECT_NE(reqs[1].find("Depth: 1"), std::string::npos);
  // The ctag is not a property of the DAV: namespace, so the request has to name its own namespace
  // for the server to recognise it.
  EXPECT_NE(reqs[1].find("<getctag xmlns=\"http://calendarserver.org/ns/\"/>"), std::string::npos);
}

// A principal that cannot be read leaves the probed URL as home; a home
// that lists no member but is itself an address book is found by the
// depth 0 retry, named by the home when it carries no href.
TEST(CardDavDiscoverCanned, HomeThatIsItselfAnAddressBook) {
  std::string probe = multistatus(
      "<d:response><d:propstat><d:prop><d:current-user-principal><d:href>/p/me/</d:href>"
      "</d:current-user-principal></d:prop></d:propstat></d:response>");
  // This entry has no href, so the book has to take its path from the home that was asked.
  std::string self = multistatus(
      "<d:response><d:propstat><d:prop><d:displayname>Mine</d:displayname><d:resourcetype>"
      "<card:addressbook/></d:resourcetype></d:prop></d:propstat></d:response>");
  // Four answers for four requests: the probe naming a principal, the principal not found, a
  // listing without members, and the home describing itself.
  CannedHttp server({answer(207, probe), answer(404), answer(207, multistatus("")),
                     answer(207, self)});
  std::vector<AddressBook> books;
  bool no_carddav = true;
  std::string err;
  std::string category;
  std::string base = server.url() + "/dav";
  ASSERT_TRUE(carddav_discover(CalDav(base, "u", "p", false), books, no_carddav, err, category)) << err;
  ASSERT_EQ(books.size(), 1u);
  // The path is the full home URL, not just "/dav", because the fallback is used as it stands.
  EXPECT_EQ(books[0].path, base);
  EXPECT_EQ(books[0].name, "Mine");
  std::vector<std::string> reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].rfind("PROPFIND /p/me/ HTTP", 0), 0u);
  EXPECT_EQ(reqs[2].rfind("PROPFIND /dav HTTP", 0), 0u);
  EXPECT_NE(reqs[3].find("Depth: 0"), std::string::npos);
}

}  // namespace
}  // namespace orvane
