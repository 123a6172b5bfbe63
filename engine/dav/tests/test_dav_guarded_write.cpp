#include "dav/dav_guarded_write.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canned_http.h"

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
       std::string(kWriteRefused) + "; calendar read failed with HTTP 503"},
      {true, http_reply(401), false, false, false, "auth",
       std::string(kWriteRefused) + "; calendar read failed with HTTP 401"},
      {true, http_reply(200, "ETag: \"now\"\r\n", copy), false, true, false, "server", kWriteRefused},
      {false, http_reply(404), true, false, false, "", ""},
      {false, http_reply(503), false, false, false, "server",
       std::string(kDeleteRefused) + "; calendar read failed with HTTP 503"},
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

}  // namespace
}  // namespace orvane
