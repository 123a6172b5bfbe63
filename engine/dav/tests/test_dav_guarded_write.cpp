#include "dav/dav_guarded_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canned_http.h"
#include "store/base/text.h"

namespace orvane {
namespace {

using testing::CannedHttp;
using testing::http_reply;

const char kWriteRefused[] = "server rejected the write with 412 (etag precondition failed)";
const char kDeleteRefused[] = "server rejected the delete with 412 (etag precondition failed)";

// A calendar kind whose texts say nothing alike: only the settling of a
// refusal, which compares none, uses it.
const DavResourceKind kCalendarText{"calendar", "text/calendar", nullptr, nullptr, "VCALENDAR"};

// After a 412 the resource is read again, and what that read finds settles
// the refusal: a copy there is a conflict that brings it, none is gone (a
// write to be made anew, a delete done), and a read that fails settles
// nothing, so the caller must try again rather than take it for a conflict
// without a server copy. A copy cut short on its way (its END lost) is such
// a failed read: taken for the server's copy, it would stand for a version
// nobody wrote.
TEST(DavGuardedWrite, RefusalSettledByTheServersCurrentCopy) {
  const std::string copy = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\nend:vcalendar\r\n\r\n";
  const std::string cut = copy.substr(0, copy.find("END:VEVENT"));
  struct Case {
    bool put;  // else a delete
    std::string read_answer;
    bool ok, conflict, gone;
    std::string category;
    std::string error;
  } cases[] = {
      {true, http_reply(404), false, false, true, "server",
       std::string(kWriteRefused) + "; the server has no such resource"},
      {true, http_reply(503), false, false, false, "server",
       std::string(kWriteRefused) + "; calendar read failed with HTTP 503 (127.0.0.1)"},
      {true, http_reply(401), false, false, false, "auth",
       std::string(kWriteRefused) + "; calendar read failed with HTTP 401 (127.0.0.1)"},
      {true, http_reply(200, "ETag: \"now\"\r\n", copy), false, true, false, "server", kWriteRefused},
      {true, http_reply(200, "ETag: \"now\"\r\n", cut), false, false, false, "network",
       std::string(kWriteRefused) + "; calendar read cut short"},
      {false, http_reply(404), true, false, false, "", ""},
      {false, http_reply(503), false, false, false, "server",
       std::string(kDeleteRefused) + "; calendar read failed with HTTP 503 (127.0.0.1)"},
      {false, http_reply(200, "ETag: \"now\"\r\n", copy), false, true, false, "server", kDeleteRefused},
      {false, http_reply(200, "ETag: \"now\"\r\n", cut), false, false, false, "network",
       std::string(kDeleteRefused) + "; calendar read cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.put ? "PUT" : "DELETE") + " then " + c.read_answer.substr(0, 12));
    CannedHttp server({c.read_answer});
    CalDav dav(server.url(), "u", "p", false);
    DavWriteOutcome out;
    if (c.put) {
      dav_settle_write_refusal(dav, "/a.ics", kCalendarText, out);
    } else {
      dav_settle_delete_refusal(dav, "/a.ics", kCalendarText, out);
    }
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.conflict, c.conflict);
    EXPECT_EQ(out.gone, c.gone);
    EXPECT_EQ(out.already_gone, c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.category, c.category);
    }
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.text, c.conflict ? copy : "");
    EXPECT_EQ(out.etag, c.conflict ? "\"now\"" : "");
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /a.ics HTTP/1.1\r\n", 0), 0u) << requests[0];
  }
}

// Texts say the same here when they are equal but for case.
const DavResourceKind kCaseBlind{"calendar", "text/calendar",
                                 [](const std::string& mine, const std::string& theirs, const std::string&,
                                    const std::string&) {
                                   return ascii_lower(mine.substr(0, 3)) == ascii_lower(theirs.substr(0, 3));
                                 },
                                 [](const std::string& mine, const std::string& theirs) {
                                   return ascii_lower(mine) == ascii_lower(theirs);
                                 }};

// A change that writes "mine" onto the copy there: the copy's text with
// " + mine" after it (the copy as it is when it ends so already), or "mine"
// alone where there is none.
DavWrite change_to(const std::string& known_etag, std::vector<std::string> sent_before = {}) {
  DavWrite w;
  w.href = "/a.ics";
  w.known_etag = known_etag;
  w.sent_before = std::move(sent_before);
  w.text_on = [](const std::string& copy) {
    if (copy.empty()) return std::string("mine");
    std::string lower = ascii_lower(copy);
    return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, "mine") == 0 ? copy : copy + " + mine";
  };
  return w;
}

// The request lines a canned server saw, and the body of each PUT.
std::vector<std::string> request_lines(CannedHttp& server) {
  std::vector<std::string> out;
  for (const std::string& r : server.requests()) {
    std::string line = r.substr(0, r.find("\r\n"));
    size_t m = r.find("If-Match: ");
    if (m != std::string::npos) line += " [" + r.substr(m + 10, r.find("\r\n", m) - m - 10) + "]";
    if (r.rfind("PUT", 0) == 0) line += " " + r.substr(r.find("\r\n\r\n") + 4);
    out.push_back(line);
  }
  return out;
}

// A copy of another version than the one a change was made on is none of
// someone else's when it says what the change says (taken whole, its tag
// with its text) or what an earlier write said, which the change then goes
// onto once, on the copy's tag; anything else is a conflict that brings
// the copy. An update is made on the copy as it reads now; a copy read
// under another tag than the known one gets no write on the known tag,
// which could only be refused (the other version may also come between
// the read and the write, and the server refuses it then).
TEST(DavGuardedWrite, ACopyThisEngineWroteIsNoConflict) {
  const std::string copy_of = "ETag: \"now\"\r\n";
  const std::string as_known = "ETag: \"old\"\r\n";
  struct Case {
    const char* name;
    bool put;  // else a delete
    std::vector<std::string> answers;
    bool ok, conflict;
    std::string etag, text;
    std::vector<std::string> requests;
  } cases[] = {
      {"the change there already", true,
       {http_reply(200, as_known, "base"), http_reply(412), http_reply(200, copy_of, "BASE + MINE")}, true, false,
       "\"now\"", "BASE + MINE",
       {"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1 [\"old\"] base + mine", "GET /a.ics HTTP/1.1"}},
      {"an earlier write there", true,
       {http_reply(200, as_known, "base"), http_reply(412), http_reply(200, copy_of, "AN EARLIER WRITE"),
        http_reply(201, "ETag: \"new\"\r\n")},
       true, false, "\"new\"", "AN EARLIER WRITE + mine",
       {"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1 [\"old\"] base + mine", "GET /a.ics HTTP/1.1",
        "PUT /a.ics HTTP/1.1 [\"now\"] AN EARLIER WRITE + mine"}},
      {"an earlier write there, changed again meanwhile", true,
       {http_reply(200, as_known, "base"), http_reply(412), http_reply(200, copy_of, "an earlier write"),
        http_reply(412), http_reply(200, "ETag: \"then\"\r\n", "another")},
       false, true, "\"then\"", "another",
       {"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1 [\"old\"] base + mine", "GET /a.ics HTTP/1.1",
        "PUT /a.ics HTTP/1.1 [\"now\"] an earlier write + mine", "GET /a.ics HTTP/1.1"}},
      {"someone else's copy", true,
       {http_reply(200, as_known, "base"), http_reply(412), http_reply(200, copy_of, "someone else's")}, false,
       true, "\"now\"", "someone else's",
       {"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1 [\"old\"] base + mine", "GET /a.ics HTTP/1.1"}},
      {"the copy read is an earlier write", true,
       {http_reply(200, copy_of, "AN EARLIER WRITE"), http_reply(201, "ETag: \"new\"\r\n")}, true, false,
       "\"new\"", "AN EARLIER WRITE + mine",
       {"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1 [\"now\"] AN EARLIER WRITE + mine"}},
      {"the copy read is someone else's", true, {http_reply(200, copy_of, "someone else's")}, false, true,
       "\"now\"", "someone else's", {"GET /a.ics HTTP/1.1"}},
      {"an earlier write there, deleted", false,
       {http_reply(412), http_reply(200, copy_of, "an earlier write"), http_reply(204)}, true, false, "", "",
       {"DELETE /a.ics HTTP/1.1 [\"old\"]", "GET /a.ics HTTP/1.1", "DELETE /a.ics HTTP/1.1 [\"now\"]"}},
      {"someone else's copy, not deleted", false, {http_reply(412), http_reply(200, copy_of, "someone else's")},
       false, true, "\"now\"", "someone else's", {"DELETE /a.ics HTTP/1.1 [\"old\"]", "GET /a.ics HTTP/1.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttp server(c.answers);
    CalDav dav(server.url(), "u", "p", false);
    DavWrite w = change_to("\"old\"", {"an earlier write", "mine"});
    DavWriteOutcome out;
    if (c.put) {
      dav_put_guarded(dav, kCaseBlind, w, out);
    } else {
      dav_delete_guarded(dav, kCaseBlind, w, out);
    }
    EXPECT_EQ(out.ok, c.ok) << out.error;
    EXPECT_EQ(out.conflict, c.conflict);
    EXPECT_EQ(out.etag, c.etag);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(request_lines(server), c.requests);
  }
}

// Where no strong tag names the version a change was made on, the copy
// there is read and told by its weak tag or by the change's own test, and
// the write is conditional on the copy's strong tag when it has one; a weak
// tag never goes into If-Match, which no weak tag passes. A success
// without a tag takes the resource's tag only when its text is what was
// written; a Multi-Status naming a failing status is a failure.
TEST(DavGuardedWrite, TheVersionIsToldWithoutAStrongTagAndATagOnlyWithItsText) {
  const std::string refusal =
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
      "<d:response><d:href>/a.ics</d:href><d:status>HTTP/1.1 412 Precondition Failed</d:status>"
      "<d:error><c:no-uid-conflict><d:href>/b.ics</d:href></c:no-uid-conflict></d:error>"
      "<d:responsedescription>UID already in use.</d:responsedescription></d:response></d:multistatus>";
  struct Case {
    const char* name;
    std::string known;
    bool unchanged;  // what the change's own test says of the copy (used without a known tag)
    std::vector<std::string> answers;
    bool ok, conflict;
    std::string etag, text, error;
    std::vector<std::string> requests;
  } cases[] = {
      {"weak tag, same version", "W/\"1\"", false,
       {http_reply(200, "ETag: W/\"1\"\r\n", "base"), http_reply(204, "ETag: W/\"2\"\r\n")}, true, false,
       "W/\"2\"", "base + mine", "", {"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1 base + mine"}},
      {"weak tag, another version", "W/\"1\"", false, {http_reply(200, "ETag: W/\"5\"\r\n", "theirs")}, false,
       true, "W/\"5\"", "theirs", "the server's copy is another version than the one the change was made on",
       {"GET /a.ics HTTP/1.1"}},
      {"no tag, the copy it was made on", "", true,
       {http_reply(200, "", "base"), http_reply(204), http_reply(200, "", "BASE + MINE")}, true, false, "",
       "BASE + MINE", "",
       {"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1 base + mine", "GET /a.ics HTTP/1.1"}},
      {"no tag, another copy", "", false, {http_reply(200, "", "theirs")}, false, true, "", "theirs",
       "the server's copy is another version than the one the change was made on", {"GET /a.ics HTTP/1.1"}},
      {"no tag, a copy with a strong tag", "", true,
       {http_reply(200, "ETag: \"s\"\r\n", "base"), http_reply(204, "ETag: \"t\"\r\n")}, true, false, "\"t\"",
       "base + mine", "", {"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1 [\"s\"] base + mine"}},
      {"answered without a tag, another text there", "\"1\"", true,
       {http_reply(200, "ETag: \"1\"\r\n", "base"), http_reply(204), http_reply(200, "ETag: \"9\"\r\n", "theirs")},
       true, false, "", "", "",
       {"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1 [\"1\"] base + mine", "GET /a.ics HTTP/1.1"}},
      {"Multi-Status naming a failing status", "\"1\"", true,
       {http_reply(200, "ETag: \"1\"\r\n", "base"), http_reply(207, "", refusal)}, false, false, "", "",
       "calendar write failed: HTTP/1.1 412 Precondition Failed (127.0.0.1 answered: no-uid-conflict: UID "
       "already in use.)",
       {"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1 [\"1\"] base + mine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttp server(c.answers);
    CalDav dav(server.url(), "u", "p", false);
    DavWrite w = change_to(c.known);
    const bool unchanged = c.unchanged;
    w.unchanged = [unchanged](const std::string&) { return unchanged; };
    DavWriteOutcome out;
    dav_put_guarded(dav, kCaseBlind, w, out);
    EXPECT_EQ(out.ok, c.ok) << out.error;
    EXPECT_EQ(out.conflict, c.conflict);
    EXPECT_EQ(out.etag, c.etag);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(request_lines(server), c.requests);
  }
}

// A create that finds the same object under its name settles it as any
// other version; another object is a conflict that says so.
TEST(DavGuardedWrite, ACreateTellsItsOwnObjectFromAnother) {
  struct Case {
    const char* name;
    std::string there;
    bool ok, conflict, other_object;
  } cases[] = {
      {"its own object, saying the same", "MINE", true, false, false},
      {"its own object, saying something else", "min, but changed", false, true, false},
      {"another object", "another", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttp server({http_reply(412), http_reply(200, "ETag: \"x\"\r\n", c.there)});
    CalDav dav(server.url(), "u", "p", false);
    DavWrite w = change_to("");
    w.create = true;
    DavWriteOutcome out;
    dav_put_guarded(dav, kCaseBlind, w, out);
    EXPECT_EQ(out.ok, c.ok) << out.error;
    EXPECT_EQ(out.conflict, c.conflict);
    EXPECT_EQ(out.other_object, c.other_object);
    EXPECT_EQ(out.etag, "\"x\"");
    EXPECT_EQ(out.text, c.there);
  }
}

}  // namespace
}  // namespace orvane
