/*
 * Tests how calendars are found from a server address: which requests go out, what is read from
 * the answers, and how an account without calendars is told from a lookup that failed. Some tests
 * ask the loopback Radicale server that other tests share; the others script CannedHttp, which
 * hands out one answer per connection in order, so a script must list its answers in the order
 * discovery asks. Where a test checks no_caldav, it first sets it to the opposite value, so a call
 * that leaves it unwritten fails the test.
 */
#include "dav/caldav_discovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "canned_http.h"
#include "radicale.h"

namespace orvane {
namespace {

using testing::CannedHttp;

// Compares paths exactly, so a missing trailing slash is a different path. The pointer leads into
// list and holds only while that vector is unchanged; null means no calendar has the path.
const CalendarInfo* find_path(const std::vector<CalendarInfo>& list, const std::string& path) {
  auto it = std::find_if(list.begin(), list.end(), [&](const CalendarInfo& c) { return c.path == path; });
  return it == list.end() ? nullptr : &*it;
}

// The same calendar must turn up under the same path whichever address discovery starts from. Its
// name holds an ampersand, which make_calendar escapes on the way out and discovery has to decode
// again.
TEST(CaldavDiscovery, FindsCalendarsFromServerAddressHomeOrCalendarUrl) {
  std::string work = testing::make_calendar("disc-work", "Work & Play");
  std::string home = testing::radicale_home();
  const std::string bases[] = {
      testing::radicale_url(),
      testing::radicale_url() + "/",
      testing::radicale_url() + home,
      testing::radicale_url() + work,
  };
  for (const std::string& base : bases) {
    std::vector<CalendarInfo> found;
    bool no_caldav = true;
    std::string error;
    std::string category;
    ASSERT_TRUE(caldav_discover(testing::radicale_client(base), found, no_caldav, error, category)) << base << error;
    EXPECT_FALSE(no_caldav);
    // Looked up by path rather than by count or position, since calendars of other tests may stand
    // in the same home.
    const CalendarInfo* c = find_path(found, work);
    ASSERT_NE(c, nullptr) << base;
    EXPECT_EQ(c->name, "Work & Play");
    EXPECT_FALSE(c->read_only);
    EXPECT_TRUE(c->visible);
    // The server chooses the values of both tokens, so the test can only ask that they were read
    // at all.
    EXPECT_FALSE(c->sync_token.empty());
    EXPECT_FALSE(c->ctag.empty());
    EXPECT_EQ(c->id, "");
    EXPECT_EQ(find_path(found, home), nullptr) << "the home itself is no calendar";
  }
}

TEST(CaldavDiscovery, RefusalsAndTransportFailuresAreErrors) {
  std::string url = testing::radicale_url();
  std::string user = peers::value("RADICALE_USER");
  struct Case {
    CalDav dav;
    std::string error_prefix;
    // The category depends on the kind of failure: a 401 gives "auth", a 403 gives "server", and a
    // connection that cannot be made gives "network".
    std::string category;
  } cases[] = {
      {CalDav(url, user, "wrong", false),
       "calendar discovery refused: the server did not accept the user name and password (127.0.0.1 answered: "
       "HTTP/1.0 401 Unauthorized)",
       "auth"},
      // Another user's home: 403.
      {CalDav(url + "/" + peers::value("RADICALE_OTHER_USER") + "/", user,
              peers::value("RADICALE_PASSWORD"), false),
       "calendar discovery refused: the server denies this account access (127.0.0.1 answered: HTTP/1.0 403 "
       "Forbidden)",
       "server"},
      {CalDav("http://127.0.0.1:1/", user, "x", false), "calendar discovery transport failed: ", "network"},
  };
  for (const auto& c : cases) {
    // Starts with one entry, so that the check for an empty list below proves that a failed
    // discovery clears what the caller passed in.
    std::vector<CalendarInfo> found(1);
    bool no_caldav = true;
    std::string error;
    std::string category;
    EXPECT_FALSE(caldav_discover(c.dav, found, no_caldav, error, category));
    // Finding the prefix with rfind at position 0 means the error starts with it. Only the start
    // is compared because the transport failure goes on with details that the test does not fix.
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), c.error_prefix.size() - 1);
    EXPECT_EQ(category, c.category) << error;
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(no_caldav);
  }
}

// Having no calendars is a valid answer: the call returns true and reports it through no_caldav.
// This relies on no test making a calendar for this second user.
TEST(CaldavDiscovery, AccountWithoutCalendarsHasNoCaldav) {
  CalDav bob(testing::radicale_url(), peers::value("RADICALE_OTHER_USER"),
             peers::value("RADICALE_OTHER_PASSWORD"), false);
  std::vector<CalendarInfo> found;
  bool no_caldav = false;
  std::string error;
  std::string category;
  EXPECT_TRUE(caldav_discover(bob, found, no_caldav, error, category)) << error;
  EXPECT_TRUE(no_caldav);
  EXPECT_TRUE(found.empty());
}

// Feeds single response blocks to the parser without a server. The blocks use different namespace
// prefixes or none, so elements must be matched by their local names.
TEST(CaldavDiscovery, ParsesCollectionBlocks) {
  struct Case {
    std::string block;
    // The path to take when the block has no href, as in the last case, where "/home/" becomes the
    // path. A block without a displayname takes its path as its name, as "/cal/ro/" does.
    std::string fallback;
    std::string path, name, description, color, ctag, sync_token;
    // A block without a privilege set counts as writable. A set that is present must grant
    // writing: one with only read, or an empty one under a 404 status, makes the calendar
    // read-only, while write-content or all keeps it writable.
    bool read_only;
  } cases[] = {
      {"<d:response><d:href>/cal/a/</d:href><d:propstat><d:prop><d:displayname>A &amp; B</d:displayname>"
       "<x:calendar-color>#FF0000FF</x:calendar-color><c:calendar-description>desc</c:calendar-description>"
       "<cs:getctag>ct1</cs:getctag><d:sync-token>http://t/1</d:sync-token>"
       "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege><d:privilege><d:write-content/>"
       "</d:privilege></d:current-user-privilege-set></d:prop></d:propstat></d:response>",
       "", "/cal/a/", "A & B", "desc", "#FF0000FF", "ct1", "http://t/1", false},
      {"<response><href>/cal/ro/</href><propstat><prop><current-user-privilege-set><privilege><read/>"
       "</privilege></current-user-privilege-set></prop></propstat></response>",
       "", "/cal/ro/", "/cal/ro/", "", "", "", "", true},
      // "all" includes every write privilege.
      {"<ns0:response><ns0:href>/cal/all/</ns0:href><ns0:propstat><ns0:prop><ns0:current-user-privilege-set>"
       "<ns0:privilege><ns0:all /></ns0:privilege></ns0:current-user-privilege-set></ns0:prop></ns0:propstat>"
       "</ns0:response>",
       "", "/cal/all/", "/cal/all/", "", "", "", "", false},
      {"<response><href>/cal/none/</href><propstat><prop><displayname>N</displayname></prop></propstat>"
       "</response>",
       "", "/cal/none/", "N", "", "", "", "", false},
      {"<response><href>/cal/404/</href><propstat><prop><current-user-privilege-set/></prop>"
       "<status>HTTP/1.1 404 Not Found</status></propstat></response>",
       "", "/cal/404/", "/cal/404/", "", "", "", "", true},
      {"<multistatus><response><propstat><prop><displayname>Home cal</displayname></prop></propstat>"
       "</response></multistatus>",
       "/home/", "/home/", "Home cal", "", "", "", "", false},
  };
  for (const auto& c : cases) {
    CalendarInfo info = parse_collection_block(c.block, c.fallback);
    EXPECT_EQ(info.path, c.path) << c.block;
    EXPECT_EQ(info.name, c.name) << c.block;
    EXPECT_EQ(info.description, c.description);
    EXPECT_EQ(info.color, c.color);
    EXPECT_EQ(info.ctag, c.ctag);
    EXPECT_EQ(info.sync_token, c.sync_token);
    EXPECT_EQ(info.read_only, c.read_only) << c.block;
    EXPECT_TRUE(info.visible);
    EXPECT_EQ(info.sort_order, 0);
  }
}

// The reason phrase is a plain X, which the expected errors further down quote as part of the
// status line. The length is taken from the body as given, so a body cut short on purpose still
// arrives as a complete HTTP answer and only its XML is broken.
std::string answer(int status, const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Declares the prefixes d and c that the fragments passed as inner rely on. With an empty inner
// this is still a well-formed listing, one that names nothing.
std::string multistatus(const std::string& inner) {
  return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">" +
         inner + "</d:multistatus>";
}

// An empty name leaves the displayname out, to exercise the fallback to the path. Both arguments
// go into the XML unescaped, so they must not hold markup characters.
std::string calendar_response(const std::string& href, const std::string& name) {
  return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" +
         (name.empty() ? "" : "<d:displayname>" + name + "</d:displayname>") +
         "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop></d:propstat></d:response>";
}

// The request line of each request the server saw.
std::vector<std::string> request_lines(CannedHttp& server) {
  std::vector<std::string> lines;
  // CannedHttp records a request before it sends the answer, so once discovery has returned, each
  // request that was answered is in the list.
  for (const std::string& r : server.requests()) lines.push_back(r.substr(0, r.find("\r\n")));
  return lines;
}

// The full walk takes four steps: the well-known address answers 404, so the base URL is asked and
// names the principal, the principal names the home, and the home's listing names the calendars.
TEST(CaldavDiscovery, WalksWellKnownPrincipalAndHome) {
  CannedHttp server({
      answer(404),
      answer(207, multistatus("<d:response><d:href>/</d:href><d:propstat><d:prop><d:current-user-principal>"
                              "<d:href>/p/me/</d:href></d:current-user-principal></d:prop></d:propstat>"
                              "</d:response>")),
      answer(207, multistatus("<d:response><d:href>/p/me/</d:href><d:propstat><d:prop><c:calendar-home-set>"
                              "<d:href>/cals/me/</d:href></c:calendar-home-set></d:prop></d:propstat>"
                              "</d:response>")),
      answer(207, multistatus("<d:response><d:href>/cals/me/</d:href><d:propstat><d:prop><d:resourcetype>"
                              "<d:collection/></d:resourcetype></d:prop></d:propstat></d:response>" +
                              calendar_response("/cals/me/b/", "") + calendar_response("/cals/me/a/", "A"))),
  });
  std::vector<CalendarInfo> found;
  bool no_caldav = true;
  std::string error;
  std::string category;
  ASSERT_TRUE(caldav_discover(CalDav(server.url() + "/", "u", "p", false), found, no_caldav, error, category)) << error;
  EXPECT_FALSE(no_caldav);
  // The listing has three responses, but the home's own is a plain collection without the calendar
  // type, so two calendars remain.
  ASSERT_EQ(found.size(), 2u);
  // The server listed b before a, and the result keeps that order instead of sorting it.
  EXPECT_EQ(found[0].path, "/cals/me/b/");
  EXPECT_EQ(found[0].name, "/cals/me/b/");
  EXPECT_EQ(found[1].name, "A");
  std::vector<std::string> lines = request_lines(server);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "PROPFIND /.well-known/caldav HTTP/1.1");
  EXPECT_EQ(lines[1], "PROPFIND / HTTP/1.1");
  EXPECT_EQ(lines[2], "PROPFIND /p/me/ HTTP/1.1");
  EXPECT_EQ(lines[3], "PROPFIND /cals/me/ HTTP/1.1");
  std::vector<std::string> req = server.requests();
  // Depth 1 makes the home's listing include its members. The getctag property lies outside the
  // DAV namespace, so the request has to name its namespace.
  EXPECT_NE(req[3].find("Depth: 1\r\n"), std::string::npos);
  EXPECT_NE(req[3].find("<getctag xmlns=\"http://calendarserver.org/ns/\"/>"), std::string::npos);
}

TEST(CaldavDiscovery, HomeThatIsItselfACalendar) {
  // The probe names neither home nor principal, so the probed URL is the
  // home; its listing names no calendar but its own answer does.
  CannedHttp server({
      answer(207, multistatus("<d:response><d:propstat><d:prop/></d:propstat></d:response>")),
      answer(207, multistatus("<d:response><d:href>/dav/cal</d:href></d:response>")),
      answer(207, multistatus("<d:response><d:propstat><d:prop><d:displayname>Only</d:displayname>"
                              "<d:resourcetype><c:calendar/></d:resourcetype></d:prop></d:propstat>"
                              "</d:response>")),
  });
  std::vector<CalendarInfo> found;
  bool no_caldav = true;
  std::string error;
  std::string category;
  // The base URL has a path of its own, so discovery asks it directly and skips the well-known
  // address. The trailing slash is dropped before the first request.
  ASSERT_TRUE(caldav_discover(CalDav(server.url() + "/dav/cal/", "u", "p", false), found, no_caldav, error, category));
  ASSERT_EQ(found.size(), 1u);
  // The third answer has no href, so the path falls back to the address that was asked, here a
  // whole URL rather than a path on the server.
  EXPECT_EQ(found[0].path, server.url() + "/dav/cal");
  EXPECT_EQ(found[0].name, "Only");
  std::vector<std::string> lines = request_lines(server);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "PROPFIND /dav/cal HTTP/1.1");
  // The last request asks about the home alone, at depth 0, after the listing at depth 1 named no
  // calendar.
  EXPECT_NE(server.requests()[2].find("Depth: 0\r\n"), std::string::npos);
}

// Statuses such as 404, 405 and 501 mean that the service is absent, so discovery succeeds with
// no_caldav set. One redirect to another origin does not change that when the other probe says
// there is nothing here; when both probes redirect away, it is an error, as a later test shows.
TEST(CaldavDiscovery, ServersWithoutCaldav) {
  struct Case {
    std::vector<std::string> answers;
    // How many requests discovery may make. An empty multistatus as the first answer names no
    // principal or home, so the probed URL is taken as the home: a 404 there ends it after two
    // requests, while an empty listing leads to a third.
    size_t requests;
  } cases[] = {
      // Both probes refused with statuses that mean "not here".
      {{answer(404), answer(405)}, 2},
      // A redirect to another origin is not followed, nor taken as service;
      // a server without the method at all.
      {{"HTTP/1.1 301 Moved\r\nLocation: https://elsewhere.example/\r\nContent-Length: 0\r\n\r\n",
        answer(501)}, 2},
      // A home that is not there.
      {{answer(207, multistatus("")), answer(404)}, 2},
      // A home whose whole listing, and its own answer, name no calendar.
      {{answer(207, multistatus("")), answer(207, multistatus("<d:response><d:href>/</d:href></d:response>")),
        answer(207, multistatus(""))}, 3},
  };
  for (auto& c : cases) {
    CannedHttp server(c.answers);
    std::vector<CalendarInfo> found;
    bool no_caldav = false;
    std::string error;
    std::string category;
    EXPECT_TRUE(caldav_discover(CalDav(server.url(), "u", "p", false), found, no_caldav, error, category)) << error;
    EXPECT_TRUE(no_caldav) << c.answers[0];
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(server.requests().size(), c.requests) << c.answers[0];
  }
}

// An answer that is no whole listing says nothing of the calendars: cut
// before its multistatus, empty, a web page, or a server in trouble. It
// fails the discovery instead of reading as an account without calendars.
TEST(CaldavDiscovery, AnAnswerThatIsNoListingFails) {
  // Only the XML declaration, so not even the opening multistatus tag has arrived.
  const std::string cut = "<?xml version=\"1.0\"?>";
  // Dropping the last 30 characters, as one case does, removes the closing multistatus tag (16),
  // the closing response tag (13) and the final bracket of the closing propstat tag. The opening
  // tag is still there, which is why that case expects "cut short" and not "not a DAV listing".
  const std::string whole = multistatus(calendar_response("/cals/me/a/", "A"));
  const std::string page = "<!DOCTYPE html><html><body><h1>Down for maintenance</h1></body></html>";
  // Names a principal but no calendar home, so discovery must ask the principal next, and the bad
  // answer falls on that third request.
  const std::string principal_only = multistatus(
      "<d:response><d:href>/</d:href><d:propstat><d:prop><d:current-user-principal><d:href>/p/me/</d:href>"
      "</d:current-user-principal></d:prop></d:propstat></d:response>");
  const struct {
    const char* name;
    std::vector<std::string> answers;
    // The whole text, which also tells the step that failed. When both probes fail, a web page
    // followed by a 503 reports the web page, but a 404 followed by a 500 reports the 500, because
    // a 404 only means the service is not at that address.
    std::string error;
  } cases[] = {
      {"listing cut before its multistatus", {answer(207, multistatus("")), answer(207, cut)},
       "calendar collection listing answer is not a DAV listing"},
      {"listing empty", {answer(207, multistatus("")), answer(200)},
       "calendar collection listing answer is not a DAV listing"},
      {"listing a web page", {answer(207, multistatus("")), answer(200, page)},
       "calendar collection listing answer is not a DAV listing"},
      {"listing cut inside", {answer(207, multistatus("")), answer(207, whole.substr(0, whole.size() - 30))},
       "calendar collection listing answer cut short"},
      {"listing unavailable", {answer(207, multistatus("")), answer(503)},
       "calendar collection listing failed with HTTP 503"},
      {"home's own answer a web page",
       {answer(207, multistatus("")), answer(207, multistatus("")), answer(200, page)},
       "calendar collection listing answer is not a DAV listing"},
      {"probes a web page and unavailable", {answer(200, page), answer(503)},
       "calendar discovery answer is not a DAV listing"},
      {"probes missing and unavailable", {answer(404), answer(500)}, "calendar discovery failed with HTTP 500"},
      {"principal a web page", {answer(404), answer(207, principal_only), answer(200, page)},
       "calendar discovery answer is not a DAV listing"},
  };
  for (const auto& c : cases) {
    CannedHttp server(c.answers);
    std::vector<CalendarInfo> found;
    bool no_caldav = true;
    std::string error;
    std::string category;
    EXPECT_FALSE(caldav_discover(CalDav(server.url(), "u", "p", false), found, no_caldav, error, category)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // Even an HTTP 503 or 500 counts as "network" here, unlike the 403 of a refusal, which is
    // "server".
    EXPECT_EQ(category, "network") << c.name;
    EXPECT_FALSE(no_caldav) << c.name;
    // Each scripted answer must have been asked for, which shows that discovery went as far as the
    // faulty answer and stopped there.
    EXPECT_EQ(server.requests().size(), c.answers.size()) << c.name;
  }
}

// An empty location leaves the header out altogether, for the case of a redirect that leads
// nowhere.
std::string redirect(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + (location.empty() ? "" : "Location: " + location + "\r\n") +
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// A refusal ends discovery at once (the base URL is not tried after the
// well-known one): it is the server's verdict on the account, and says
// what to do about it. So does a server whose every way in redirects
// where the engine does not follow: its calendars are there, which is no
// account without calendars. The redirect's target is shown without its
// query.
TEST(CaldavDiscovery, RefusalsAndRedirectsEndItSayingWhatToDo) {
  const std::string elsewhere = "https://elsewhere.example/dav/";
  const struct {
    const char* name;
    std::vector<std::string> answers;
    // When empty, discovery starts at the well-known address and may go on to the base URL. With
    // "/dav/" the base URL is the first address asked, so the script starts with its answer.
    std::string base_path;
    // Passed as the last argument of CalDav. When true, the credential is treated as an access
    // token, and the refusal names the token instead of the user name and password.
    bool bearer;
    // Names the host without its port, so the text can be written out in full although the
    // server's port differs from run to run.
    std::string error;
    std::string category;
    // May be smaller than the script: the 401 cases hold a usable second answer, so a discovery
    // that wrongly went on would be counted as two requests. In the round of redirects, /a/ and
    // /b/ are followed and the third answer, pointing to /c/, ends it after three.
    size_t requests;
  } cases[] = {
      {"well-known 401", {answer(401), answer(207, multistatus(""))}, "", false,
       "calendar discovery refused: the server did not accept the user name and password (127.0.0.1 answered: "
       "HTTP/1.1 401 X)",
       "auth", 1},
      {"token refused", {answer(401), answer(207, multistatus(""))}, "", true,
       "calendar discovery refused: the server did not accept the access token (127.0.0.1 answered: HTTP/1.1 "
       "401 X)",
       "auth", 1},
      {"listing 403", {answer(207, multistatus("")), answer(403)}, "/dav/", false,
       "calendar collection listing refused: the server denies this account access (127.0.0.1 answered: "
       "HTTP/1.1 403 X)",
       "server", 2},
      {"redirected to another server",
       {redirect(302, elsewhere + "?session=s3cret"), redirect(301, elsewhere + "?session=s3cret")}, "", false,
       "calendar discovery was redirected to another server and not followed: the account's credentials go only "
       "to its own; set the DAV address to the server that holds the calendars (127.0.0.1 answered: HTTP/1.1 301 "
       "X, Location: " + elsewhere + ")",
       "server", 2},
      {"redirected round and round", {redirect(301, "/a/"), redirect(308, "/b/"), redirect(301, "/c/")}, "/dav/",
       false, "calendar discovery was redirected more than twice (127.0.0.1 answered: HTTP/1.1 301 X, Location: /c/)",
       "server", 3},
      {"redirected nowhere", {redirect(302, "")}, "/dav/", false,
       "calendar discovery was redirected without a Location (127.0.0.1 answered: HTTP/1.1 302 X)", "server", 1},
  };
  for (const auto& c : cases) {
    CannedHttp server(c.answers);
    std::vector<CalendarInfo> found;
    bool no_caldav = true;
    std::string error;
    std::string category;
    EXPECT_FALSE(
        caldav_discover(CalDav(server.url() + c.base_path, "u", "p", c.bearer), found, no_caldav, error, category))
        << c.name;
    // With two redirects to another server, the error quotes the later one, the 301 from the base
    // URL and not the 302 from the well-known address.
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(category, c.category) << c.name;
    EXPECT_FALSE(no_caldav) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

}  // namespace
}  // namespace orvane
