#include "dav/caldav_writes.h"

#include <gtest/gtest.h>

#include "canned_http.h"
#include "radicale.h"
#include "xandikos.h"

namespace orvane {
namespace {

using testing::CannedHttp;
using testing::http_reply;

const char kWriteConflict[] = "server rejected the write with 412 (etag precondition failed)";
const char kDeleteConflict[] = "server rejected the delete with 412 (etag precondition failed)";

class CaldavWrites : public ::testing::Test {
 protected:
  void SetUp() override { cal_ = testing::make_calendar("writes"); }

  std::string href(const std::string& name) const { return cal_ + name; }

  CalDav dav_ = testing::radicale_client();
  std::string cal_;
};

TEST_F(CaldavWrites, CreateUpdateAndConflict) {
  std::string h = href("e1.ics");
  const std::string first = testing::vevent_text("w-1", "First");
  CalWriteOutcome created = caldav_put_resource(dav_, h, first, "", true);
  ASSERT_TRUE(created.ok) << created.error;
  EXPECT_FALSE(created.conflict);
  EXPECT_FALSE(created.etag.empty());
  // The version written comes back with its tag: what the server holds.
  ASSERT_EQ(created.server_events.size(), 1u);
  EXPECT_EQ(created.server_events[0].title, "First");
  EXPECT_EQ(created.server_events[0].etag, created.etag);

  // Created again as it is, it is the earlier attempt that got through:
  // the server's copy is taken, with its tag.
  CalWriteOutcome again = caldav_put_resource(dav_, h, first, "", true);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_FALSE(again.conflict);
  EXPECT_EQ(again.etag, created.etag);
  ASSERT_EQ(again.server_events.size(), 1u);
  EXPECT_EQ(again.server_events[0].title, "First");
  EXPECT_EQ(again.server_events[0].href, h);
  EXPECT_EQ(again.server_events[0].etag, created.etag);

  // The same event saying something else there is another version of it,
  // not this create's: a conflict that brings it.
  CalWriteOutcome other = caldav_put_resource(dav_, h, testing::vevent_text("w-1", "Second"), "", true);
  EXPECT_FALSE(other.ok);
  EXPECT_TRUE(other.conflict);
  EXPECT_FALSE(other.other_object);
  EXPECT_EQ(other.etag, created.etag);
  ASSERT_EQ(other.server_events.size(), 1u);
  EXPECT_EQ(other.server_events[0].title, "First");

  CalWriteOutcome updated = caldav_put_resource(dav_, h, testing::vevent_text("w-1", "Third"), created.etag, false);
  ASSERT_TRUE(updated.ok) << updated.error;
  EXPECT_FALSE(updated.etag.empty());
  EXPECT_NE(updated.etag, created.etag);

  CalWriteOutcome stale = caldav_put_resource(dav_, h, testing::vevent_text("w-1", "Lost"), created.etag, false);
  EXPECT_FALSE(stale.ok);
  EXPECT_TRUE(stale.conflict);
  EXPECT_EQ(stale.category, "server");
  EXPECT_EQ(stale.error, kWriteConflict);
  EXPECT_EQ(stale.etag, updated.etag);
  ASSERT_EQ(stale.server_events.size(), 1u);
  EXPECT_EQ(stale.server_events[0].title, "Third");

  // Without a known tag the write goes onto whatever version is there.
  CalWriteOutcome blind = caldav_put_resource(dav_, h, testing::vevent_text("w-1", "Blind"), "", false);
  ASSERT_TRUE(blind.ok) << blind.error;
  std::vector<CalEvent> events;
  std::string etag;
  ASSERT_TRUE(caldav_fetch_resource(dav_, h, events, etag));
  EXPECT_EQ(etag, blind.etag);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, "Blind");
}

// A create that finds another event under its name must not take that
// event for its own: the write-back would then drop the local event and
// keep the stranger. On both servers.
TEST(CaldavWritesServers, CreateOverAnotherEventIsConflict) {
  struct Server {
    CalDav dav;
    std::string calendar;
  } servers[] = {
      {testing::radicale_client(), testing::make_calendar("uid-clash")},
      {testing::xandikos_client(), testing::make_xandikos_collection("uid-clash")},
  };
  for (const Server& s : servers) {
    std::string h = s.calendar + "clash.ics";
    const std::string text = testing::vevent_text("theirs-1", "Theirs");
    CalWriteOutcome theirs = caldav_put_resource(s.dav, h, text, "", true);
    ASSERT_TRUE(theirs.ok) << s.dav.base_url << " " << theirs.error;

    CalWriteOutcome mine = caldav_put_resource(s.dav, h, testing::vevent_text("mine-1", "Mine"), "", true);
    EXPECT_FALSE(mine.ok) << s.dav.base_url;
    EXPECT_TRUE(mine.conflict);
    EXPECT_TRUE(mine.other_object);
    EXPECT_EQ(mine.category, "server");
    EXPECT_EQ(mine.error, kWriteConflict);
    EXPECT_EQ(mine.etag, theirs.etag);
    ASSERT_EQ(mine.server_events.size(), 1u);
    EXPECT_EQ(mine.server_events[0].icsuid, "theirs-1");

    // The same event sent again is the earlier attempt that got through.
    CalWriteOutcome retry = caldav_put_resource(s.dav, h, text, "", true);
    EXPECT_TRUE(retry.ok) << s.dav.base_url << " " << retry.error;
    EXPECT_FALSE(retry.conflict);
    EXPECT_EQ(retry.etag, theirs.etag);
  }
}

// A resource deleted on the server since its tag was read: both servers
// refuse an If-Match on it with 412, which must not read as a conflict
// with a copy that is not there. A delete of it is done; an edit of it is
// written anew, only where nothing is.
TEST(CaldavWritesServers, PreconditionOnDeletedResource) {
  struct Server {
    CalDav dav;
    std::string calendar;
  } servers[] = {
      {testing::radicale_client(), testing::make_calendar("deleted-under")},
      {testing::xandikos_client(), testing::make_xandikos_collection("deleted-under")},
  };
  for (const Server& s : servers) {
    std::string h = s.calendar + "gone.ics";
    CalWriteOutcome created = caldav_put_resource(s.dav, h, testing::vevent_text("gone-1", "Made"), "", true);
    ASSERT_TRUE(created.ok) << s.dav.base_url << " " << created.error;
    ASSERT_TRUE(caldav_delete_resource(s.dav, h, created.etag).ok) << s.dav.base_url;

    CalWriteOutcome del = caldav_delete_resource(s.dav, h, created.etag);
    EXPECT_TRUE(del.ok) << s.dav.base_url << " " << del.error;
    EXPECT_TRUE(del.already_gone);
    EXPECT_FALSE(del.conflict);

    CalWriteOutcome put = caldav_put_resource(s.dav, h, testing::vevent_text("gone-1", "Edited"), created.etag, false);
    EXPECT_TRUE(put.ok) << s.dav.base_url << " " << put.error;
    EXPECT_TRUE(put.recreated) << s.dav.base_url;
    EXPECT_FALSE(put.conflict) << s.dav.base_url;

    std::string text;
    std::string etag;
    ASSERT_TRUE(dav_fetch_resource(s.dav, h, text, etag)) << s.dav.base_url;
    EXPECT_EQ(etag, put.etag);
    EXPECT_NE(text.find("SUMMARY:Edited"), std::string::npos) << text;
  }
}

TEST_F(CaldavWrites, DeleteWithStaleCurrentAndNoTag) {
  std::string h = href("d1.ics");
  CalWriteOutcome created = caldav_put_resource(dav_, h, testing::vevent_text("d-1", "Doomed"), "", true);
  ASSERT_TRUE(created.ok) << created.error;
  CalWriteOutcome updated = caldav_put_resource(dav_, h, testing::vevent_text("d-1", "Doomed 2"), created.etag, false);
  ASSERT_TRUE(updated.ok);

  CalWriteOutcome stale = caldav_delete_resource(dav_, h, created.etag);
  EXPECT_FALSE(stale.ok);
  EXPECT_TRUE(stale.conflict);
  EXPECT_EQ(stale.category, "server");
  EXPECT_EQ(stale.error, kDeleteConflict);
  EXPECT_EQ(stale.etag, updated.etag);
  ASSERT_EQ(stale.server_events.size(), 1u);
  EXPECT_EQ(stale.server_events[0].title, "Doomed 2");

  CalWriteOutcome gone = caldav_delete_resource(dav_, h, updated.etag);
  EXPECT_TRUE(gone.ok) << gone.error;
  EXPECT_FALSE(gone.already_gone);

  CalWriteOutcome again = caldav_delete_resource(dav_, h, "");
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.already_gone);
  EXPECT_FALSE(again.conflict);
}

TEST_F(CaldavWrites, FetchOfMissingResourceLeavesOutputs) {
  std::vector<CalEvent> events(2);
  std::string etag = "\"kept\"";
  EXPECT_FALSE(caldav_fetch_resource(dav_, href("missing.ics"), events, etag));
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(etag, "\"kept\"");
}

TEST_F(CaldavWrites, RefusedAndFailedWrites) {
  // The other user's home: 403 for this account.
  std::string foreign = "/" + peers::value("RADICALE_OTHER_USER") + "/cal/x.ics";
  CalWriteOutcome put = caldav_put_resource(dav_, foreign, testing::vevent_text("f", "F"), "", true);
  EXPECT_FALSE(put.ok);
  const std::string forbidden = " (127.0.0.1 answered: Access to the requested resource forbidden.)";
  EXPECT_EQ(put.error, "calendar write failed with HTTP 403" + forbidden);
  // The account is known and not let do this: no sign-in mends it, and
  // the same request would be refused again.
  EXPECT_EQ(put.category, "server");
  EXPECT_TRUE(put.refused);
  CalWriteOutcome del = caldav_delete_resource(dav_, foreign, "\"x\"");
  EXPECT_EQ(del.error, "calendar delete failed with HTTP 403" + forbidden);
  EXPECT_EQ(del.category, "server");
  EXPECT_TRUE(del.refused);

  CalDav wrong(testing::radicale_url(), peers::value("RADICALE_USER"), "wrong", false);
  CalWriteOutcome unauthorised = caldav_put_resource(wrong, href("u.ics"), testing::vevent_text("u", "U"), "", true);
  EXPECT_EQ(unauthorised.error, "calendar write failed with HTTP 401" + forbidden);
  EXPECT_EQ(unauthorised.category, "auth");
  EXPECT_FALSE(unauthorised.refused);

  CalDav down("http://127.0.0.1:1/", "u", "p", false);
  CalWriteOutcome t1 = caldav_put_resource(down, "x.ics", "x", "", true);
  CalWriteOutcome t2 = caldav_delete_resource(down, "x.ics", "");
  EXPECT_EQ(t1.error.rfind("calendar write transport failed: ", 0), 0u) << t1.error;
  EXPECT_EQ(t2.error.rfind("calendar delete transport failed: ", 0), 0u) << t2.error;
  EXPECT_GT(t1.error.size(), 33u);
  EXPECT_EQ(t1.category, "network");
  EXPECT_EQ(t2.category, "network");
}

std::vector<std::string> request_lines(CannedHttp& server) {
  std::vector<std::string> lines;
  for (const std::string& r : server.requests()) lines.push_back(r.substr(0, r.find("\r\n")));
  return lines;
}

// A success without a tag is followed by one read, whose tag is taken
// only with a text that says what was written: another client may have
// written meanwhile.
// The versions a server copy may have been made on, of the one a change
// was made on (known) and the texts sent since whose answer was lost, each
// once, the nearest first: the one it is least apart from, by the fields
// the engine reads, then by the lines as they stand; a tie goes to known,
// and between sent texts to the later. Nearest a text sent, the copy was
// made on what landed, and that text alone is its version; nearest known,
// the texts sent follow it. A sent text whose SEQUENCE is higher than the
// copy's is never the nearest: the copy was not made on it by an edit, but
// may have been after it, by a deletion and a new copy.
TEST(CaldavVersionsUnder, TheCopyIsTakenAsMadeOnTheVersionItIsNearestFirst) {
  auto event = [](const std::string& summary, const std::string& location, const std::string& stamp,
                  int sequence = 0) {
    return testing::calendar_text("BEGIN:VEVENT\r\nUID:u-1\r\nDTSTAMP:" + stamp +
                                  "\r\nDTSTART:20260312T090000Z\r\nSUMMARY:" + summary + "\r\nLOCATION:" +
                                  location + "\r\nSEQUENCE:" + std::to_string(sequence) + "\r\nEND:VEVENT\r\n");
  };
  const std::string known = event("As it was", "Room 1", "20260101T000000Z");
  const std::string sent = event("Mine", "Room 1", "20260301T000000Z");
  const std::string sent_again = event("Mine", "Room 1", "20260302T000000Z");
  using Texts = std::vector<std::string>;
  const struct {
    const char* name;
    std::optional<std::string> known;
    Texts sent;
    std::string copy;
    Texts under;
  } cases[] = {
      {"the sent text changed elsewhere", known, {sent}, event("Mine", "Room 9", "20260301T000000Z"), {sent}},
      {"the known version changed elsewhere", known, {sent}, event("As it was", "Room 9", "20260101T000000Z"),
       {known, sent}},
      {"a field of each, the sent text's lines", known, {sent}, event("Theirs", "Room 1", "20260301T000000Z"),
       {sent}},
      {"a field of each, lines of neither", known, {sent}, event("Theirs", "Room 1", "20260401T000000Z"),
       {known, sent}},
      {"two sent texts alike", known, {sent, sent_again}, event("Mine", "Room 9", "20260401T000000Z"),
       {sent_again}},
      {"the same text sent twice", known, {sent, sent}, event("As it was", "Room 9", "20260101T000000Z"),
       {known, sent}},
      {"nothing known, a text sent", std::nullopt, {sent}, event("Theirs", "Room 9", "20260401T000000Z"), {sent}},
      {"nothing at all", std::nullopt, {}, sent, {}},
      // A client keeps an event's SEQUENCE or raises it: a copy that says
      // less than a sent text was not made on it, however like it it reads.
      {"a field of each, the sent text's lines, its SEQUENCE higher", known,
       {event("Mine", "Room 1", "20260301T000000Z", 2)}, event("Theirs", "Room 1", "20260301T000000Z", 1),
       {known, event("Mine", "Room 1", "20260301T000000Z", 2)}},
      {"a field of each, the sent text's lines, its SEQUENCE kept", known,
       {event("Mine", "Room 1", "20260301T000000Z", 2)}, event("Theirs", "Room 1", "20260301T000000Z", 2),
       {event("Mine", "Room 1", "20260301T000000Z", 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caldav_versions_under(c.known, c.sent, c.copy), c.under);
  }
}

TEST(CaldavWritesCanned, AnswerWithoutEtagIsFollowedByOneGet) {
  const std::string written = testing::vevent_text("c", "C");
  struct Case {
    const char* name;
    std::string get_answer;
    std::string etag;
  } cases[] = {
      {"what was written", http_reply(200, "ETag: \"g1\"\r\n", written), "\"g1\""},
      {"another client's write", http_reply(200, "ETag: \"g2\"\r\n", testing::vevent_text("c", "Theirs")), ""},
      {"nothing", http_reply(404), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CannedHttp server({http_reply(201), c.get_answer});
    CalWriteOutcome out =
        caldav_put_resource(CalDav(server.url() + "/cal/", "u", "p", false), "a.ics", written, "", true);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.etag, c.etag);
    EXPECT_EQ(out.server_events.size(), c.etag.empty() ? 0u : 1u);
    std::vector<std::string> lines = request_lines(server);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "PUT /cal/a.ics HTTP/1.1");
    EXPECT_EQ(lines[1], "GET /cal/a.ics HTTP/1.1");
    EXPECT_NE(server.requests()[0].find("If-None-Match: *\r\n"), std::string::npos);
  }
}

TEST(CaldavWritesCanned, CreateOverUnreadableCopyIsConflict) {
  // The existing copy holds no event, so no object of this one's UID.
  const std::string empty_calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";
  CannedHttp server({http_reply(412), http_reply(200, "ETag: \"e\"\r\n", empty_calendar)});
  CalWriteOutcome out = caldav_put_resource(CalDav(server.url(), "u", "p", false), "/a.ics",
                                            testing::vevent_text("u-1", "Mine"), "\"ignored\"", true);
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.conflict);
  EXPECT_TRUE(out.other_object);
  EXPECT_EQ(out.error, kWriteConflict);
  EXPECT_EQ(out.category, "server");
  EXPECT_EQ(out.etag, "\"e\"");
  EXPECT_EQ(request_lines(server), (std::vector<std::string>{"PUT /a.ics HTTP/1.1", "GET /a.ics HTTP/1.1"}));
  EXPECT_EQ(server.requests()[0].find("If-Match"), std::string::npos);
}

TEST(CaldavWritesCanned, ServerErrors) {
  CannedHttp server({http_reply(404), http_reply(500), http_reply(500), http_reply(204)});
  CalDav dav(server.url(), "u", "p", false);
  CalWriteOutcome missing = caldav_put_resource(dav, "/a.ics", "x", "", true);
  EXPECT_FALSE(missing.ok);
  // A refusal without a text names the server alone.
  EXPECT_EQ(missing.error, "calendar write failed with HTTP 404 (127.0.0.1)");
  EXPECT_EQ(missing.category, "server");
  CalWriteOutcome put = caldav_put_resource(dav, "/a.ics", "x", "", true);
  EXPECT_EQ(put.error, "calendar write failed with HTTP 500 (127.0.0.1)");
  EXPECT_EQ(put.category, "server");
  CalWriteOutcome del = caldav_delete_resource(dav, "/a.ics", "");
  EXPECT_EQ(del.error, "calendar delete failed with HTTP 500 (127.0.0.1)");
  EXPECT_EQ(del.category, "server");
  CalWriteOutcome done = caldav_delete_resource(dav, "/a.ics", "");
  EXPECT_TRUE(done.ok);
  for (const std::string& r : server.requests()) EXPECT_EQ(r.find("If-Match"), std::string::npos);
}

// After a 412 the resource is read again (every outcome of that read is in
// test_dav_guarded_write.cpp): a read that fails is named a calendar read,
// and the server's copy after a refused write or delete comes as its
// events.
TEST(CaldavWritesCanned, RefusalSettledByTheServersCurrentCopy) {
  const std::string copy = testing::vevent_text("cur-1", "Current");
  struct Case {
    bool put;  // else a delete
    std::string read_answer;
    bool ok, conflict, gone;
    std::string category;
    std::string error;
  } cases[] = {
      {true, http_reply(503), false, false, false, "server",
       std::string(kWriteConflict) + "; calendar read failed with HTTP 503 (127.0.0.1)"},
      {true, http_reply(200, "ETag: \"now\"\r\n", copy), false, true, false, "server", kWriteConflict},
      {false, http_reply(200, "ETag: \"now\"\r\n", copy), false, true, false, "server", kDeleteConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.put ? "PUT" : "DELETE") + " then " + c.read_answer.substr(0, 12));
    // An update reads the server's copy before it writes onto it.
    std::vector<std::string> answers{http_reply(412), c.read_answer};
    if (c.put) answers.insert(answers.begin(), http_reply(200, "ETag: \"old\"\r\n", copy));
    CannedHttp server(answers);
    CalDav dav(server.url(), "u", "p", false);
    CalWriteOutcome out = c.put ? caldav_put_resource(dav, "/a.ics", testing::vevent_text("cur-1", "Mine"), "\"old\"", false)
                                : caldav_delete_resource(dav, "/a.ics", "\"old\"");
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.conflict, c.conflict);
    EXPECT_EQ(out.gone, c.gone);
    EXPECT_EQ(out.already_gone, c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.category, c.category);
    }
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.server_events.size(), c.conflict ? 1u : 0u);
    EXPECT_EQ(out.etag, c.conflict ? "\"now\"" : "");
    std::vector<std::string> lines = request_lines(server);
    if (c.put) {
      EXPECT_EQ(lines, (std::vector<std::string>{"GET /a.ics HTTP/1.1", "PUT /a.ics HTTP/1.1", "GET /a.ics HTTP/1.1"}));
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{"DELETE /a.ics HTTP/1.1", "GET /a.ics HTTP/1.1"}));
    }
  }
}

}  // namespace
}  // namespace orvane
