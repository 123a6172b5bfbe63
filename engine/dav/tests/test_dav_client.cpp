#include "dav/dav_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "canned_http.h"
#include "radicale.h"
#include "xandikos.h"

namespace orvane {
namespace {

using testing::CannedHttp;

TEST(DavClient, OriginIsSchemeHostAndPort) {
  struct Case {
    const char* base;
    const char* origin;
  } cases[] = {
      {"https://dav.example.com:8443/dav/cal/", "https://dav.example.com:8443"},
      {"https://dav.example.com", "https://dav.example.com"},
      {"https://dav.example.com/", "https://dav.example.com"},
      {"dav.example.com/dav/", "dav.example.com/dav/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalDav(c.base, "u", "p", false).origin, c.origin) << c.base;
  }
}

TEST(DavClient, ResolveHrefs) {
  CalDav with_path("https://h.example:8443/dav/", "u", "p", false);
  CalDav without_slash("https://h.example/dav", "u", "p", false);
  struct Case {
    const CalDav* dav;
    const char* href;
    const char* url;
  } cases[] = {
      {&with_path, "https://other.example/x.ics", "https://other.example/x.ics"},
      {&with_path, "http://other.example/x.ics", "http://other.example/x.ics"},
      {&with_path, "HTTPS://other.example/x.ics", "https://h.example:8443/dav/HTTPS://other.example/x.ics"},
      {&with_path, "/cal/a.ics", "https://h.example:8443/cal/a.ics"},
      {&with_path, "a.ics", "https://h.example:8443/dav/a.ics"},
      {&without_slash, "a.ics", "https://h.example/dav/a.ics"},
      {&without_slash, "", "https://h.example/dav/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.dav->resolve(c.href), c.url) << c.href;
}

TEST(DavClient, BaseForAccount) {
  Account a;
  EXPECT_EQ(caldav_base_for(a), "");
  a.imap_host = "imap.example.com";
  EXPECT_EQ(caldav_base_for(a), "https://imap.example.com");
  a.dav_base_url = "http://dav.example.com/dav/";
  EXPECT_EQ(caldav_base_for(a), "http://dav.example.com/dav/");
}

TEST(DavClient, ExchangesWithRealServer) {
  CalDav dav = testing::radicale_client();
  std::string cal = testing::make_calendar("client");

  DavResponse found = dav.request("PROPFIND", dav.resolve("/"),
                                  "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop>"
                                  "<current-user-principal/></prop></propfind>",
                                  "application/xml", {{"Depth", "0"}});
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(found.status, 207);
  EXPECT_NE(found.body.find("<href>" + testing::radicale_home() + "</href>"), std::string::npos);
  EXPECT_EQ(found.error, "");

  std::string ics = testing::vevent_text("client-1", "Standup");
  DavResponse put = dav.request("PUT", dav.resolve(cal + "a.ics"), ics,
                                "text/calendar; charset=utf-8", {{"If-None-Match", "*"}});
  ASSERT_TRUE(put.ok) << put.error;
  EXPECT_EQ(put.status, 201);
  ASSERT_GE(put.etag.size(), 2u);
  EXPECT_EQ(put.etag.front(), '"');
  EXPECT_EQ(put.etag.back(), '"');

  DavResponse got = dav.request("GET", dav.resolve(cal + "a.ics"), "", "", {});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.etag, put.etag);
  EXPECT_NE(got.body.find("SUMMARY:Standup"), std::string::npos);

  DavResponse missing = dav.request("GET", dav.resolve(cal + "none.ics"), "", "", {});
  EXPECT_TRUE(missing.ok);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.etag, "");
}

TEST(DavClient, CredentialsThatSendNothingOrTheWrongThingAreRefused) {
  std::string url = testing::radicale_url() + testing::radicale_home();
  std::string user = peers::value("RADICALE_USER");
  CalDav wrong(testing::radicale_url(), user, "not-the-password", false);
  CalDav bearer_without_token(testing::radicale_url(), user, "", true);
  CalDav password_without_user(testing::radicale_url(), "", peers::value("RADICALE_PASSWORD"), false);
  for (const CalDav* dav : {&wrong, &bearer_without_token, &password_without_user}) {
    DavResponse r = dav->request("PROPFIND", url, "", "", {{"Depth", "0"}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 401);
  }
}

// A server that echoes the credentials it was sent in its refusal (the
// Basic pair, a bearer token): the failure text, which becomes the
// account's status and its sync record, masks them.
TEST(DavClient, ARefusalThatEchoesTheCredentialsDoesNotRepeatThem) {
  const struct {
    bool bearer;
    const char* secret;
    const char* echoed;
  } cases[] = {
      {false, "pa ss", "Basic dTpwYSBzcw=="},  // base64 of "u:pa ss"
      {false, "pa ss", "pa ss"},
      {true, "tok-123", "Bearer tok-123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.echoed);
    testing::CannedHttp server({std::string("HTTP/1.1 401 not accepted: ") + c.echoed +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
    CalDav dav(server.url() + "/", "u", c.secret, c.bearer);
    DavResponse r = dav.request("PROPFIND", dav.resolve("x"), "", "", {});
    std::string category;
    EXPECT_EQ(dav_status_failure(dav, "calendar discovery", r, category),
              std::string("calendar discovery refused: the server did not accept ") +
                  (c.bearer ? "the access token" : "the user name and password") +
                  " (127.0.0.1 answered: HTTP/1.1 401 not accepted: " + (c.bearer ? "Bearer " : "") +
                  (std::string(c.echoed).starts_with("Basic") ? "Basic " : "") + "***)");
    EXPECT_EQ(category, "auth");
  }
}

TEST(DavClient, RefusedConnectionIsTransportFailure) {
  // A port that was free a moment ago: bound, then closed without listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  CalDav dav("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", "u", "p", false);
  DavResponse r = dav.request("GET", dav.resolve("x"), "", "", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.body, "");
}

// A request that never left cannot have been carried out: a connection
// refused, or a secure one that failed before the request was written.
// One written whose answer never came (cut, or timed out) may have been.
TEST(DavClient, ATransportFailureTellsARequestThatNeverLeft) {
  int free_port = 0;
  ::close(peers::listen_loopback(free_port));
  peers::LoopbackListener hangs_up([](int client) { ::close(client); });
  CannedHttp cut({""});
  // Reads the request, answers nothing, until the client gives up.
  peers::LoopbackListener silent([](int client) {
    char buf[4096];
    while (::recv(client, buf, sizeof buf, 0) > 0) {
    }
    ::close(client);
  });
  setenv("ORVANE_DAV_TIMEOUT", "1", 1);
  const struct {
    const char* name;
    std::string url;
    bool unsent;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(free_port) + "/", true},
      {"closed during the TLS handshake", "https://127.0.0.1:" + std::to_string(hangs_up.port()) + "/", true},
      {"closed with no answer", cut.url() + "/", false},
      {"timed out during the TLS handshake", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", true},
      {"timed out unanswered", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CalDav dav(c.url, "u", "p", false);
    DavResponse r = dav.request("PUT", dav.resolve("x.ics"), "BEGIN:VCALENDAR", "text/calendar", {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.unsent, c.unsent) << r.error;
  }
  unsetenv("ORVANE_DAV_TIMEOUT");
}

TEST(DavClient, OnlyWebSchemesAreSpoken) {
  CalDav dav("file:///etc/", "u", "p", false);
  DavResponse r = dav.request("GET", dav.resolve("passwd"), "", "", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.error.empty());
}

TEST(DavClient, HeaderValuesKeepCaseQuotesAndWeakPrefix) {
  struct Case {
    const char* headers;
    const char* etag;
    const char* location;
  } cases[] = {
      {"ETAG:   \"Ab-1\"\r\n", "\"Ab-1\"", ""},
      {"etag: W/\"weak\"\r\nLOCATION: /Cal/X.ics\r\n", "W/\"weak\"", "/Cal/X.ics"},
      {"ETag : \"spaced\"\r\nLocation :/x\r\n", "", ""},
      {"X-Etag: \"other\"\r\n", "", ""},
  };
  for (const auto& c : cases) {
    CannedHttp server({std::string("HTTP/1.1 200 OK\r\n") + c.headers +
                       "Content-Length: 2\r\nConnection: close\r\n\r\nok"});
    CalDav dav(server.url(), "u", "p", false);
    DavResponse r = dav.request("GET", server.url() + "/", "", "", {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.etag, c.etag) << c.headers;
    EXPECT_EQ(r.location, c.location) << c.headers;
  }
}

TEST(DavClient, InterimResponseHeadersComeFirst) {
  CannedHttp server({"HTTP/1.1 100 Continue\r\nETag: \"interim\"\r\n\r\n"
                     "HTTP/1.1 201 Created\r\nETag: \"final\"\r\nContent-Length: 0\r\n\r\n"});
  CalDav dav(server.url(), "u", "p", false);
  DavResponse r = dav.request("PUT", server.url() + "/x", "data", "text/plain", {});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.etag, "\"interim\"");
}

TEST(DavClient, RequestCarriesHeadersAndOnlyTheRightMethodsCarryBodies) {
  const std::string ok = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  CannedHttp server({ok, ok, ok, ok});
  CalDav basic(server.url(), "alice", "s3cret", false);
  CalDav bearer(server.url(), "alice", "tok-123", true);
  basic.request("PUT", server.url() + "/a", std::string("x\0y", 3), "text/calendar; charset=utf-8",
                {{"If-Match", "\"e1\""}, {"X-Second", "2"}});
  basic.request("DELETE", server.url() + "/a", "must not be sent", "", {});
  basic.request("put", server.url() + "/a", "must not be sent", "", {});
  bearer.request("REPORT", server.url() + "/a", "<r/>", "application/xml", {{"Depth", "1"}});
  std::vector<std::string> req = server.requests();
  ASSERT_EQ(req.size(), 4u);

  EXPECT_EQ(req[0].rfind("PUT /a HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(req[0].find("Content-Type: text/calendar; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(req[0].find("Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos);
  size_t if_match = req[0].find("If-Match: \"e1\"\r\n");
  size_t second = req[0].find("X-Second: 2\r\n");
  ASSERT_NE(if_match, std::string::npos);
  EXPECT_LT(if_match, second);
  EXPECT_EQ(req[0].substr(req[0].size() - 3), std::string("x\0y", 3));

  for (int i : {1, 2}) {
    EXPECT_EQ(req[i].find("must not be sent"), std::string::npos) << req[i];
    EXPECT_EQ(req[i].find("Content-Type"), std::string::npos) << req[i];
  }
  EXPECT_EQ(req[2].rfind("put /a ", 0), 0u);

  EXPECT_NE(req[3].find("Authorization: Bearer tok-123\r\n"), std::string::npos);
  EXPECT_EQ(req[3].find("Basic"), std::string::npos);
  EXPECT_NE(req[3].find("Depth: 1\r\n"), std::string::npos);
  EXPECT_EQ(req[3].substr(req[3].size() - 4), "<r/>");
}

std::string redirect(int status, const std::string& location) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " Moved\r\n";
  if (!location.empty()) r += "Location: " + location + "\r\n";
  return r + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(DavClient, PropfindFollowsTwoSameOriginRedirects) {
  CannedHttp server({redirect(301, "/one/"), redirect(308, "two/"), redirect(301, "/three/"),
                     redirect(301, "/never/")});
  CalDav dav(server.url() + "/dav/", "u", "p", false);
  DavResponse r = dav_propfind_follow(dav, server.url() + "/start/", "<b/>");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.location, "/three/");
  std::vector<std::string> req = server.requests();
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[0].rfind("PROPFIND /start/ ", 0), 0u);
  EXPECT_EQ(req[1].rfind("PROPFIND /one/ ", 0), 0u);
  EXPECT_EQ(req[2].rfind("PROPFIND /dav/two/ ", 0), 0u);
  for (const auto& q : req) {
    EXPECT_NE(q.find("Depth: 0\r\n"), std::string::npos);
    EXPECT_NE(q.find("Content-Type: application/xml\r\n"), std::string::npos);
    EXPECT_EQ(q.substr(q.size() - 4), "<b/>");
  }
}

TEST(DavClient, PropfindKeepsRedirectsItMustNotFollow) {
  // "@" stands for the server's own origin, so that "@9/x" is a host and
  // port that merely begin like it.
  struct Case {
    int status;
    std::string location;
  } cases[] = {
      {303, "/other/"},
      {302, ""},
      {307, "https://elsewhere.example/x"},
      {301, "@9/x"},
      {301, "@.evil.example/x"},
  };
  for (const auto& c : cases) {
    CannedHttp server({"", redirect(200, "")});
    std::string location = c.location;
    if (!location.empty() && location[0] == '@') location = server.url() + location.substr(1);
    server.set_response(0, redirect(c.status, location));
    CalDav dav(server.url(), "u", "p", false);
    DavResponse r = dav_propfind_follow(dav, server.url() + "/", "<b/>");
    EXPECT_EQ(r.status, c.status) << location;
    EXPECT_EQ(r.location, location);
    EXPECT_EQ(server.requests().size(), 1u) << location;
  }
}

TEST(DavClient, UrlOriginsCompareSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://Dav.Example.com/x/", "https://dav.example.com"},
      {"HTTPS://dav.example.com:443/x", "https://dav.example.com"},
      {"http://dav.example.com:80", "http://dav.example.com"},
      {"https://dav.example.com:8443?q", "https://dav.example.com:8443"},
      {"http://dav.example.com:443/", "http://dav.example.com:443"},
      {"https://user@dav.example.com/", ""},
      {"dav.example.com/x", ""},
      {"https:///x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(DavClient, CredentialsGoOnlyToTheBaseOrigin) {
  const std::string ok = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  CannedHttp own({ok, ok}), other({ok, ok});
  CalDav basic(own.url() + "/dav/", "alice", "s3cret", false);
  CalDav bearer(own.url() + "/dav/", "alice", "tok-123", true);
  for (const CalDav* dav : {&basic, &bearer}) {
    EXPECT_TRUE(dav->request("GET", dav->resolve("/dav/a.ics"), "", "", {}).ok);
    EXPECT_TRUE(dav->request("GET", dav->resolve(other.url() + "/a.ics"), "", "", {}).ok);
  }
  std::vector<std::string> mine = own.requests(), theirs = other.requests();
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_NE(mine[0].find("Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos);
  EXPECT_NE(mine[1].find("Authorization: Bearer tok-123\r\n"), std::string::npos);
  for (const std::string& q : theirs) EXPECT_EQ(q.find("Authorization"), std::string::npos) << q;
}

// A URL naming a user and password (a server's href, say) would have them
// sent as Basic credentials over plain http, past every check of where
// credentials go; and a token with a line break in it would add header
// lines. Neither request is made.
TEST(DavClient, NoCredentialFromAUrlAndNoHeaderFromAToken) {
  CannedHttp server({"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"});
  CalDav anonymous(server.url() + "/dav/", "", "", false);
  CalDav bearer(server.url() + "/dav/", "alice", "tok\r\nX-Injected: 1", true);
  const std::string with_user = "http://alice:Secret@127.0.0.1:" + std::to_string(server.port()) + "/dav/a.ics";
  DavResponse r = anonymous.request("GET", with_user, "", "", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.find("Secret"), std::string::npos) << r.error;
  r = bearer.request("GET", bearer.resolve("a.ics"), "", "", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "GET " + server.url() + "/dav/a.ics: the access token holds a control character; sign in again");
  EXPECT_TRUE(server.requests().empty());
}

TEST(DavClient, HttpsAccountNeverSpeaksPlainHttp) {
  CannedHttp plain({"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"});
  CalDav dav("https://127.0.0.1:1/dav/", "alice", "s3cret", false);
  DavResponse r = dav.request("GET", dav.resolve(plain.url() + "/a.ics"), "", "", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "refused to leave https for a plain http URL");
  EXPECT_TRUE(plain.requests().empty());
}

TEST(DavClient, AnswersOver16MiBAreRefused) {
  const std::string big(17u << 20, 'x');
  const std::string head = "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\n";
  struct Case {
    const char* what;
    std::string response;
  } cases[] = {
      {"declared length", head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
      {"no length, read to the close", head + "\r\n" + big},
  };
  for (const auto& c : cases) {
    CannedHttp server({c.response});
    CalDav dav(server.url(), "u", "p", false);
    DavResponse r = dav.request("REPORT", server.url() + "/", "<r/>", "application/xml", {});
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.body, "") << c.what;
    EXPECT_EQ(r.error, "answer larger than 16 MiB refused") << c.what;
  }
  // Right at the limit is still an answer.
  std::string at_limit(kMaxDavResponseBytes, 'x');
  CannedHttp server({head + "Content-Length: " + std::to_string(at_limit.size()) + "\r\n\r\n" + at_limit});
  CalDav dav(server.url(), "u", "p", false);
  DavResponse r = dav.request("GET", server.url() + "/", "", "", {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body.size(), kMaxDavResponseBytes);
}

// The Xandikos proxy's TLS port presents a certificate of the harness's
// private CA: trusted only through ORVANE_TLS_CA_FILE.
TEST(DavClient, HttpsTrustsTheCaFileNamedByTheEnvironment) {
  CalDav dav = testing::xandikos_client(peers::value("XANDIKOS_TLS_URL") + "/");
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop>"
      "<current-user-principal/></prop></propfind>";
  unsetenv("ORVANE_TLS_CA_FILE");
  DavResponse untrusted = dav.request("PROPFIND", dav.resolve("/user/"), body, "application/xml", {{"Depth", "0"}});
  EXPECT_FALSE(untrusted.ok);
  EXPECT_FALSE(untrusted.error.empty());

  peers::trust_test_ca();
  DavResponse trusted = dav.request("PROPFIND", dav.resolve("/user/"), body, "application/xml", {{"Depth", "0"}});
  unsetenv("ORVANE_TLS_CA_FILE");
  ASSERT_TRUE(trusted.ok) << trusted.error;
  EXPECT_EQ(trusted.status, 207);
  EXPECT_NE(trusted.body.find("/user/"), std::string::npos);
}

// A certificate that fails verification is told in the words of every
// other connection's check: why it failed, and the way to trust a private
// authority only when that is what is missing.
TEST(DavClient, CertificateFailuresSayWhy) {
  peers::trust_test_ca();
  const std::string trust_hint =
      " (a private certificate authority is trusted once ORVANE_TLS_CA_FILE names its "
      "certificate file)";
  const struct {
    const char* listener;
    std::string reason;
  } cases[] = {
      {"TLS_PORT_EXPIRED", "the server certificate has expired; connection refused"},
      {"TLS_PORT_NOTYET", "the server certificate is not yet valid; connection refused"},
      {"TLS_PORT_WRONGHOST",
       "the server certificate does not match the hostname 'localhost'; connection refused"},
      {"TLS_PORT_UNKNOWNCA",
       "the server certificate is not trusted (self-signed or issued by an unknown authority); "
       "connection refused" + trust_hint},
  };
  for (const auto& c : cases) {
    const std::string url = "https://localhost:" + std::to_string(peers::port(c.listener)) + "/";
    DavResponse r = CalDav(url, "u", "p", false).request("PROPFIND", url, "<x/>", "application/xml", {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "PROPFIND " + url + ": TLS certificate verification failed for localhost: " +
                           c.reason);
  }
  // A CA file that cannot be read trusts nothing, and says which file.
  const std::string missing = peers::value("PEERS_DIR") + "/no-such-ca.pem";
  setenv("ORVANE_TLS_CA_FILE", missing.c_str(), 1);
  const std::string url = "https://localhost:" + std::to_string(peers::port("TLS_PORT_SERVER")) + "/";
  DavResponse r = CalDav(url, "u", "p", false).request("GET", url, "", "", {});
  peers::trust_test_ca();
  EXPECT_EQ(r.error, "GET " + url + ": TLS certificate verification failed for localhost: the "
                     "certificate file named by ORVANE_TLS_CA_FILE (" + missing +
                     ") could not be loaded; connection refused");
}

}  // namespace
}  // namespace orvane
