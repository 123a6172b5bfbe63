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

// After a 412 the resource is read again, and what that read finds settles
// the refusal: a copy there is a conflict that brings it, none is gone (a
// write to be made anew, a delete done), and a read that fails settles
// nothing, so the caller must try again rather than take it for a conflict
// without a server copy.
TEST(DavGuardedWrite, RefusalSettledByTheServersCurrentCopy) {
  const std::string copy = "the server's copy";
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
      {false, http_reply(404), true, false, false, "", ""},
      {false, http_reply(503), false, false, false, "server",
       std::string(kDeleteRefused) + "; calendar read failed with HTTP 503 (127.0.0.1)"},
      {false, http_reply(200, "ETag: \"now\"\r\n", copy), false, true, false, "server", kDeleteRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.put ? "PUT" : "DELETE") + " then " + c.read_answer.substr(0, 12));
    CannedHttp server({c.read_answer});
    CalDav dav(server.url(), "u", "p", false);
    DavWriteOutcome out;
    std::string text = c.put ? dav_settle_write_refusal(dav, "/a.ics", "calendar", out)
                             : dav_settle_delete_refusal(dav, "/a.ics", "calendar", out);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.conflict, c.conflict);
    EXPECT_EQ(out.gone, c.gone);
    EXPECT_EQ(out.already_gone, c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.category, c.category);
    }
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(text, c.conflict ? copy : "");
    EXPECT_EQ(out.etag, c.conflict ? "\"now\"" : "");
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /a.ics HTTP/1.1\r\n", 0), 0u) << requests[0];
  }
}

// A refusal whose server copy is a write of this engine is none: the copy
// says what the write says (an attempt whose answer was lost carried it
// out), or what an earlier write said, which the write then goes onto
// once, on the copy's tag. Texts say the same here when they are equal but
// for case; anything else is a conflict.
TEST(DavGuardedWrite, ACopyThisEngineWroteIsNoConflict) {
  const DavResourceKind kind{"calendar", "text/calendar", nullptr,
                             [](const std::string& mine, const std::string& theirs) {
                               return ascii_lower(mine) == ascii_lower(theirs);
                             }};
  const std::vector<std::string> sent_before{"an earlier write", "mine"};
  const std::string copy_of = "ETag: \"now\"\r\n";
  struct Case {
    const char* name;
    bool put;  // else a delete
    std::vector<std::string> answers;
    bool ok, conflict;
    std::string etag;
    std::vector<std::string> requests;  // request lines after the refused one and the read
  } cases[] = {
      {"the write there already", true, {http_reply(200, copy_of, "MINE")}, true, false, "\"now\"", {}},
      {"an earlier write there", true,
       {http_reply(200, copy_of, "AN EARLIER WRITE"), http_reply(201, "ETag: \"new\"\r\n")}, true, false,
       "\"new\"", {"PUT /a.ics HTTP/1.1"}},
      {"an earlier write there, changed again meanwhile", true,
       {http_reply(200, copy_of, "an earlier write"), http_reply(412), http_reply(200, copy_of, "another")}, false,
       true, "\"now\"", {"PUT /a.ics HTTP/1.1", "GET /a.ics HTTP/1.1"}},
      {"someone else's copy", true, {http_reply(200, copy_of, "someone else's")}, false, true, "\"now\"", {}},
      {"an earlier write there, deleted", false, {http_reply(200, copy_of, "an earlier write"), http_reply(204)},
       true, false, "", {"DELETE /a.ics HTTP/1.1"}},
      {"someone else's copy, not deleted", false, {http_reply(200, copy_of, "someone else's")}, false, true,
       "\"now\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> answers{http_reply(412)};
    answers.insert(answers.end(), c.answers.begin(), c.answers.end());
    CannedHttp server(answers);
    CalDav dav(server.url(), "u", "p", false);
    DavWriteOutcome out;
    if (c.put) {
      dav_put_guarded(dav, kind, "/a.ics", "mine", "\"old\"", false, sent_before, out);
    } else {
      dav_delete_guarded(dav, kind, "/a.ics", "\"old\"", sent_before, out);
    }
    EXPECT_EQ(out.ok, c.ok) << out.error;
    EXPECT_EQ(out.conflict, c.conflict);
    EXPECT_EQ(out.etag, c.etag);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2 + c.requests.size());
    for (size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(requests[2 + i].substr(0, requests[2 + i].find("\r\n")), c.requests[i]);
    }
    // The write goes on the copy's tag.
    if (!c.requests.empty()) EXPECT_NE(requests[2].find("If-Match: \"now\"\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane
