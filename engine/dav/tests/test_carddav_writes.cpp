#include "dav/carddav_writes.h"

#include <gtest/gtest.h>

#include "dav/tests/address_books.h"
#include "dav/tests/canned_http.h"

namespace orvane {
namespace {

using testing::CannedHttp;
using testing::http_reply;
using testing::make_address_book;
using testing::radicale_client;
using testing::vcard_text;

class CardWrites : public ::testing::Test {
 protected:
  void SetUp() override { book = make_address_book("writes", "Writes"); }

  CalDav dav = radicale_client();
  std::string book;
};

TEST_F(CardWrites, CreateUpdateDeleteWithEntityTags) {
  std::string href = book + "ann.vcf";
  CardWriteOutcome created = carddav_put_resource(dav, href, vcard_text("ann", "Ann"), "", true);
  ASSERT_TRUE(created.ok) << created.error;
  EXPECT_FALSE(created.conflict);
  ASSERT_FALSE(created.etag.empty());

  CardWriteOutcome updated =
      carddav_put_resource(dav, href, vcard_text("ann", "Ann B"), created.etag, false);
  ASSERT_TRUE(updated.ok) << updated.error;
  EXPECT_NE(updated.etag, created.etag);

  std::string text, etag;
  ASSERT_TRUE(dav_fetch_resource(dav, href, text, etag));
  EXPECT_NE(text.find("FN:Ann B"), std::string::npos);
  EXPECT_EQ(etag, updated.etag);

  // The stale tag of the first version is refused, and the server's copy
  // comes back for the caller to resolve.
  CardWriteOutcome stale =
      carddav_put_resource(dav, href, vcard_text("ann", "Ann C"), created.etag, false);
  EXPECT_FALSE(stale.ok);
  EXPECT_TRUE(stale.conflict);
  EXPECT_EQ(stale.category, "server");
  EXPECT_EQ(stale.error, "server rejected the write with 412 (etag precondition failed)");
  EXPECT_EQ(stale.etag, updated.etag);
  EXPECT_NE(stale.server_vcard.find("FN:Ann B"), std::string::npos);

  CardWriteOutcome stale_delete = carddav_delete_resource(dav, href, created.etag);
  EXPECT_FALSE(stale_delete.ok);
  EXPECT_TRUE(stale_delete.conflict);
  EXPECT_EQ(stale_delete.category, "server");
  EXPECT_EQ(stale_delete.error, "server rejected the delete with 412 (etag precondition failed)");
  EXPECT_EQ(stale_delete.etag, updated.etag);
  EXPECT_NE(stale_delete.server_vcard.find("FN:Ann B"), std::string::npos);

  CardWriteOutcome deleted = carddav_delete_resource(dav, href, updated.etag);
  EXPECT_TRUE(deleted.ok) << deleted.error;
  EXPECT_FALSE(deleted.already_gone);

  CardWriteOutcome again = carddav_delete_resource(dav, href, updated.etag);
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.already_gone);
  EXPECT_TRUE(again.error.empty());

  text = "untouched";
  etag = "untouched";
  EXPECT_FALSE(dav_fetch_resource(dav, href, text, etag));
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(etag, "untouched");
}

TEST_F(CardWrites, RepeatedCreateOfTheSameCardCountsAsDone) {
  std::string href = book + "bo.vcf";
  const std::string card = vcard_text("bo", "Bo");
  CardWriteOutcome first = carddav_put_resource(dav, href, card, "", true);
  ASSERT_TRUE(first.ok) << first.error;

  // A retry after a lost answer: the same card is already there, and taken
  // with its tag.
  CardWriteOutcome retry = carddav_put_resource(dav, href, card, "", true);
  EXPECT_TRUE(retry.ok);
  EXPECT_FALSE(retry.conflict);
  EXPECT_TRUE(retry.error.empty());
  EXPECT_EQ(retry.etag, first.etag);
  EXPECT_NE(retry.server_vcard.find("UID:bo"), std::string::npos);

  // The same UID saying something else there is another version of the
  // card, never taken for this create's.
  CardWriteOutcome changed = carddav_put_resource(dav, href, vcard_text("bo", "Bo 2"), "", true);
  EXPECT_FALSE(changed.ok);
  EXPECT_TRUE(changed.conflict);
  EXPECT_FALSE(changed.other_object);
  EXPECT_EQ(changed.etag, first.etag);
  EXPECT_NE(changed.server_vcard.find("FN:Bo\r\n"), std::string::npos) << changed.server_vcard;

  // Another card at the same href is a conflict with another object.
  CardWriteOutcome other = carddav_put_resource(dav, href, vcard_text("cy", "Cy"), "", true);
  EXPECT_FALSE(other.ok);
  EXPECT_TRUE(other.conflict);
  EXPECT_TRUE(other.other_object);
  EXPECT_EQ(other.error, "server rejected the write with 412 (etag precondition failed)");
  EXPECT_EQ(other.etag, first.etag);
  EXPECT_NE(other.server_vcard.find("UID:bo"), std::string::npos);
}

// Without a known tag an update goes onto whatever version is there.
TEST_F(CardWrites, UpdateWithoutTagIsUnconditional) {
  std::string href = book + "di.vcf";
  ASSERT_TRUE(carddav_put_resource(dav, href, vcard_text("di", "Di"), "", true).ok);
  CardWriteOutcome blind = carddav_put_resource(dav, href, vcard_text("di", "Di 2"), "", false);
  EXPECT_TRUE(blind.ok) << blind.error;
  EXPECT_FALSE(blind.etag.empty());
}

// Another user's book refuses the account (403): a failure of the server's,
// which the same request would meet again. A password the server does not
// accept (401) is one only a new sign-in mends.
TEST_F(CardWrites, RefusedAccountsAndCredentialsAreTold) {
  std::string href = book + "ed.vcf";
  CalDav bob(testing::radicale_url(), peers::value("RADICALE_OTHER_USER"),
             peers::value("RADICALE_OTHER_PASSWORD"), false);
  CalDav wrong(testing::radicale_url(), peers::value("RADICALE_USER"), "not-the-password", false);
  const struct {
    const CalDav* who;
    const char* status;
    const char* category;
  } cases[] = {{&bob, "403", "server"}, {&wrong, "401", "auth"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    CardWriteOutcome put = carddav_put_resource(*c.who, href, vcard_text("ed", "Ed"), "", true);
    EXPECT_FALSE(put.ok);
    EXPECT_FALSE(put.conflict);
    EXPECT_EQ(put.category, c.category);
    EXPECT_EQ(put.refused, std::string(c.status) == "403");
    EXPECT_TRUE(put.error.starts_with(std::string("contact write failed with HTTP ") + c.status +
                                      " (127.0.0.1 answered: "))
        << put.error;
    CardWriteOutcome del = carddav_delete_resource(*c.who, href, "");
    EXPECT_EQ(del.category, c.category);
    EXPECT_EQ(del.error.rfind(std::string("contact delete failed with HTTP ") + c.status, 0), 0u) << del.error;
  }
}

TEST(CardWritesTransport, RefusedConnectionIsANetworkFailure) {
  // A port that was just free: nothing listens there.
  std::string url;
  { CannedHttp gone({}); url = gone.url(); }
  CalDav dav(url, "u", "p", false);
  CardWriteOutcome put = carddav_put_resource(dav, "/a.vcf", "x", "", true);
  EXPECT_FALSE(put.ok);
  EXPECT_EQ(put.category, "network");
  EXPECT_EQ(put.error.rfind("contact write transport failed: ", 0), 0u) << put.error;
  CardWriteOutcome del = carddav_delete_resource(dav, "/a.vcf", "");
  EXPECT_EQ(del.category, "network");
  EXPECT_EQ(del.error.rfind("contact delete transport failed: ", 0), 0u) << del.error;
}

// Answers Radicale never gives: a write without ETag header and an
// unexpected status.
TEST(CardWritesCanned, AnswersOutsideTheUsualForms) {
  const std::string card = vcard_text("a", "A");
  {
    // The tag read after the write is taken with the card it names, which
    // says what was written.
    std::string read_back = "HTTP/1.1 200 OK\r\nETag: \"e2\"\r\nContent-Length: " + std::to_string(card.size()) +
                            "\r\n\r\n" + card;
    CannedHttp server({http_reply(200, "ETag: \"e1\"\r\n", card), "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
                       read_back});
    CalDav dav(server.url(), "u", "p", false);
    CardWriteOutcome out = carddav_put_resource(dav, "/b/a.vcf", card, "\"e1\"", false);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.etag, "\"e2\"");
    EXPECT_EQ(out.server_vcard, card);
    std::vector<std::string> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].rfind("GET /b/a.vcf ", 0), 0u);
    EXPECT_EQ(reqs[1].rfind("PUT /b/a.vcf ", 0), 0u);
    EXPECT_NE(reqs[1].find("If-Match: \"e1\"\r\n"), std::string::npos);
    EXPECT_NE(reqs[1].find("Content-Type: text/vcard; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(reqs[2].rfind("GET /b/a.vcf ", 0), 0u);
  }
  {
    CannedHttp server({"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
                       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
    CalDav dav(server.url(), "u", "p", false);
    CardWriteOutcome out = carddav_put_resource(dav, "/b/a.vcf", "card", "", true);
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.etag.empty());
  }
  {
    CannedHttp server({"HTTP/1.1 507 Insufficient Storage\r\nContent-Length: 0\r\n\r\n"});
    CalDav dav(server.url(), "u", "p", false);
    CardWriteOutcome out = carddav_put_resource(dav, "/b/a.vcf", "card", "", true);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.category, "server");
    EXPECT_EQ(out.error, "contact write failed with HTTP 507 (127.0.0.1)");
  }
  {
    CannedHttp server({"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"});
    CalDav dav(server.url(), "u", "p", false);
    CardWriteOutcome out = carddav_delete_resource(dav, "/b/a.vcf", "");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.category, "server");
    EXPECT_EQ(out.error, "contact delete failed with HTTP 500 (127.0.0.1)");
    std::vector<std::string> reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].find("If-Match"), std::string::npos);
  }
}

// After a 412 the card is read again (every outcome of that read is in
// test_dav_guarded_write.cpp): the refused request carried the known tag,
// a read that fails is named a contact read, and the server's card after a
// refused write or delete comes with the outcome.
// The version a server card was made on, of the one an edit was made on
// (known) and the texts sent since whose answer was lost: as for events,
// the one it is least apart from, but never a sent text whose REV is later
// than the card's, since a client that changes a card keeps its REV or
// sets it to the time of its change. A REV that is no UTC time proves
// nothing.
TEST(CarddavVersionUnder, ACardIsNeverTakenAsMadeOnATextOfALaterRevision) {
  auto card = [](const std::string& note, const std::string& title, const std::string& rev) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-1\r\nFN:Ann\r\nNOTE:" + note + "\r\nTITLE:" + title + "\r\n" +
           (rev.empty() ? std::string() : "REV:" + rev + "\r\n") + "END:VCARD\r\n";
  };
  const std::string known = card("As it was", "Staff", "20260101T000000Z");
  const std::string sent = card("Mine", "Boss", "20260301T000000Z");
  // Each copy keeps the sent text's title: it reads nearer to that text.
  const struct {
    const char* name;
    std::string copy;
    std::string under;
  } cases[] = {
      {"the same revision", card("Theirs", "Boss", "20260301T000000Z"), sent},
      {"a later revision", card("Theirs", "Boss", "20260302T000000Z"), sent},
      {"an earlier revision", card("Theirs", "Boss", "20260101T000000Z"), known},
      {"an earlier revision, written with dashes", card("Theirs", "Boss", "2026-01-01T00:00:00Z"), known},
      {"a revision of a date alone", card("Theirs", "Boss", "20260101"), sent},
      {"no revision", card("Theirs", "Boss", ""), sent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nearest known, the text sent follows it: a card made anew may have
    // come after it.
    std::vector<std::string> under{c.under};
    if (c.under == known) under.push_back(sent);
    EXPECT_EQ(carddav_versions_under(known, {sent}, c.copy), under);
  }
}

TEST(CardWritesCanned, RefusalSettledByTheServersCurrentCard) {
  const std::string copy = vcard_text("cur", "Current");
  const std::string write_refused = "server rejected the write with 412 (etag precondition failed)";
  const std::string delete_refused = "server rejected the delete with 412 (etag precondition failed)";
  struct Case {
    bool put;  // else a delete
    std::string read_answer;
    bool ok, conflict, gone;
    std::string category;
    std::string error;
  } cases[] = {
      {true, http_reply(503), false, false, false, "server", write_refused + "; contact read failed with HTTP 503 (127.0.0.1)"},
      {true, http_reply(200, "ETag: \"now\"\r\n", copy), false, true, false, "server", write_refused},
      {false, http_reply(200, "ETag: \"now\"\r\n", copy), false, true, false, "server", delete_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.put ? "PUT" : "DELETE") + " then " + c.read_answer.substr(0, 12));
    // An update reads the server's card before it writes onto it.
    std::vector<std::string> answers{http_reply(412), c.read_answer};
    if (c.put) answers.insert(answers.begin(), http_reply(200, "ETag: \"old\"\r\n", copy));
    CannedHttp server(answers);
    CalDav dav(server.url(), "u", "p", false);
    CardWriteOutcome out = c.put ? carddav_put_resource(dav, "/b/a.vcf", vcard_text("cur", "Mine"), "\"old\"", false)
                                 : carddav_delete_resource(dav, "/b/a.vcf", "\"old\"");
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.conflict, c.conflict);
    EXPECT_EQ(out.gone, c.gone);
    EXPECT_EQ(out.already_gone, c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.category, c.category);
    }
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.server_vcard, c.conflict ? copy : "");
    EXPECT_EQ(out.etag, c.conflict ? "\"now\"" : "");
    std::vector<std::string> reqs = server.requests();
    if (c.put) reqs.erase(reqs.begin());
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].rfind(std::string(c.put ? "PUT" : "DELETE") + " /b/a.vcf ", 0), 0u);
    EXPECT_NE(reqs[0].find("If-Match: \"old\"\r\n"), std::string::npos);
    EXPECT_EQ(reqs[1].rfind("GET /b/a.vcf ", 0), 0u);
  }
}

}  // namespace
}  // namespace orvane
