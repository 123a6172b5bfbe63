// The contacts write-back of one queued change against a scripted server,
// for what a real server will not stage on demand: the card deleted on the
// server under an edit that was made on it, a new card whose name another
// card holds, and changes that no attempt can carry out.

#include <gmock/gmock.h>

#include "dav/tests/canned_http.h"
#include "runtime/tests/op_test_engine.h"

namespace orvane {
namespace {

using testing::http_reply;

using ContactsWriteback = OpTestEngine;

std::string card(const std::string& uid, const std::string& note) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Gap\r\nNOTE:" + note + "\r\nEND:VCARD\r\n";
}

// The server no longer has the card an edit was made on: another client
// deleted it, found before the write or after its If-Match was refused
// with 412. That delete wins: nothing is written, the contact goes, and the
// edit is kept for the user as a conflict made on the deletion, which,
// taken back, is written anew only where nothing is. A server that cannot
// say whether the card is still there leaves the edit for a retry.
TEST_F(ContactsWriteback, CardDeletedOnTheServerUnderAnEdit) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool taken_back;          // the edit was made on the deletion
    const char* item_status;  // empty: settled and removed
  };
  const std::string read = http_reply(200, "ETag: \"old\"\r\n", card("gap-1", "before the edit"));
  const Case cases[] = {
      {"deleted before the read", {http_reply(404)}, false, "conflict"},
      {"deleted between the read and the write", {read, http_reply(412), http_reply(404)}, false, "conflict"},
      {"unreadable", {read, http_reply(412), http_reply(503)}, false, "pending"},
      {"taken back", {http_reply(404), http_reply(201, "ETag: \"anew\"\r\n")}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CannedHttp server(c.answers);
    Account a;
    ASSERT_NO_FATAL_FAILURE(add_dav_account(a, std::string("acc-") + c.name, server.url() + "/"));
    AddressBook book;
    book.account_id = a.id;
    book.path = "/book/";
    ASSERT_TRUE(engine->store.upsert_address_book(book));
    ASSERT_TRUE(engine->store.get_address_book_by_path(a.id, book.path, book));
    Contact ct;
    ct.book_id = book.id;
    ct.account_id = a.id;
    ct.uid = "gap-1";
    ct.href = "/book/gap-1.vcf";
    ct.etag = c.taken_back ? "" : "\"old\"";
    ct.fn = "Gap";
    ct.note = "edited here";
    ct.vcard = card("gap-1", "before the edit");
    ct.dirty = true;
    ASSERT_TRUE(engine->store.upsert_contact(ct));
    ASSERT_TRUE(engine->store.get_contact_by_href(book.id, ct.href, ct));
    QueueItem item;
    item.id = std::string("op-") + c.name;
    item.account_id = a.id;
    item.kind = "card_update";
    item.payload_json = json{{"book_id", book.id},
                             {"contact_id", ct.id},
                             {"href", ct.href},
                             {"uid", ct.uid},
                             {"base_etag", ct.etag},
                             {"base_vcard", c.taken_back ? "" : ct.vcard}}
                            .dump();
    ASSERT_TRUE(engine->store.enqueue(item));
    events.clear();
    engine->handle_card_queue(item, a);

    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), c.answers.size());
    for (const std::string& r : requests) EXPECT_NE(r.rfind("DELETE ", 0), 0u) << r;
    if (requests.size() == 3) EXPECT_NE(requests[1].find("If-Match: \"old\"\r\n"), std::string::npos) << requests[1];
    if (c.taken_back) {
      // Written anew only where nothing is, with the edit.
      const std::string& anew = requests[1];
      EXPECT_EQ(anew.rfind("PUT /book/gap-1.vcf ", 0), 0u) << anew;
      EXPECT_NE(anew.find("If-None-Match: *\r\n"), std::string::npos) << anew;
      EXPECT_EQ(anew.find("If-Match"), std::string::npos) << anew;
      EXPECT_NE(anew.find("NOTE:edited here"), std::string::npos) << anew;
    }
    QueueItem after;
    bool queued = engine->store.queue_get(item.id, after);
    EXPECT_EQ(queued ? after.status : "", c.item_status);
    Contact local;
    const bool here = engine->store.get_contact(ct.id, local);
    if (std::string(c.item_status) == "conflict") {
      EXPECT_EQ(events_named("contacts_write_conflict").size(), 1u);
      json kept = json::parse(after.payload_json);
      EXPECT_NE(kept.value("user_vcard", "").find("NOTE:edited here"), std::string::npos) << kept;
      EXPECT_EQ(kept["base_vcard"], "");
      EXPECT_FALSE(here) << "the other client's delete shows here";
      continue;
    }
    EXPECT_TRUE(events_named("contacts_write_conflict").empty());
    if (queued) {
      EXPECT_EQ(after.attempts, 1);
      EXPECT_THAT(after.last_error, ::testing::HasSubstr("contact read failed with HTTP 503"));
    }
    ASSERT_TRUE(here);
    EXPECT_EQ(local.note, "edited here");
    EXPECT_EQ(local.dirty, !c.taken_back);
    EXPECT_EQ(local.etag, c.taken_back ? "\"anew\"" : "\"old\"");
  }
}

class CardWriteback : public ContactsWriteback {
 protected:
  // An account whose server answers at base_url, with the book "/book/"
  // holding c (its book and account filled in, its id read back).
  Account account_with_card(const std::string& id, const std::string& base_url, Contact& c) {
    Account a;
    add_dav_account(a, id, base_url);
    AddressBook book;
    book.account_id = a.id;
    book.path = "/book/";
    EXPECT_TRUE(engine->store.upsert_address_book(book));
    EXPECT_TRUE(engine->store.get_address_book_by_path(a.id, book.path, book));
    c.book_id = book.id;
    c.account_id = a.id;
    EXPECT_TRUE(engine->store.upsert_contact(c));
    EXPECT_TRUE(engine->store.get_contact_by_href(book.id, c.href, c));
    return a;
  }

  QueueItem queue(const std::string& id, const std::string& kind, const Account& a, const Contact& c) {
    QueueItem item;
    item.id = id;
    item.account_id = a.id;
    item.kind = kind;
    item.payload_json =
        json{{"book_id", c.book_id}, {"contact_id", c.id}, {"href", c.href}, {"uid", c.uid}}.dump();
    EXPECT_TRUE(engine->store.enqueue(item));
    return item;
  }
};

// Another card holds the name a new card was given: the new one is written
// once more, where nothing is, under a made-up name beside it.
TEST_F(CardWriteback, ANewCardWhoseNameIsTakenTakesAMadeUpOne) {
  testing::CannedHttp server({http_reply(412), http_reply(200, "ETag: \"t\"\r\n", card("theirs", "someone else")),
                              http_reply(201, "ETag: \"mine\"\r\n")});
  Contact c;
  c.uid = "mine";
  c.href = "/book/mine.vcf";
  c.fn = "Gap";
  c.note = "made here";
  c.vcard = card("mine", "made here");
  c.dirty = true;
  Account a = account_with_card("acc-taken", server.url() + "/", c);
  QueueItem item = queue("op-taken", "card_create", a, c);
  events.clear();
  engine->handle_card_queue(item, a);

  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].rfind("PUT /book/", 0), 0u) << requests[2];
  EXPECT_EQ(requests[2].rfind("PUT /book/mine.vcf ", 0), std::string::npos) << requests[2];
  EXPECT_NE(requests[2].find("If-None-Match: *\r\n"), std::string::npos) << requests[2];
  EXPECT_NE(requests[2].find("UID:mine"), std::string::npos) << requests[2];
  EXPECT_TRUE(events_named("contacts_write_conflict").empty());
  EXPECT_EQ(events_named("queue_changed").back(), (json{{"queue_id", "op-taken"}, {"status", "done"}}));
  Contact now;
  ASSERT_TRUE(engine->store.get_contact(c.id, now));
  EXPECT_EQ("PUT " + now.href + " ", requests[2].substr(0, now.href.size() + 5));
  EXPECT_EQ(now.etag, "\"mine\"");
  EXPECT_FALSE(now.dirty);
  EXPECT_FALSE(now.conflict);
}

// An item with nothing left to write (its contact deleted here since, its
// delete queued after it) leaves the queue with that delete, never done:
// nothing of it reached the server. One whose card lies on
// another server, where the account's credentials do not go and a write
// would change a copy that is not the account's, fails at once, saying
// why. Neither makes a request.
TEST_F(CardWriteback, NothingOrNowhereToWriteFailsSayingWhy) {
  testing::CannedHttp own({http_reply(500)});
  testing::CannedHttp elsewhere({http_reply(204)});
  struct Case {
    const char* name;
    std::string kind;
    std::string href;
    bool stored;
    std::string error;
  } cases[] = {
      {"gone", "card_update", "/book/gone.vcf", false, ""},
      {"elsewhere", "card_update", elsewhere.url() + "/book/x.vcf", true,
       "contact write refused: " + elsewhere.url() + "/book/x.vcf is not on the account's server"},
      {"elsewhere-delete", "card_delete", elsewhere.url() + "/book/y.vcf", true,
       "contact write refused: " + elsewhere.url() + "/book/y.vcf is not on the account's server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Contact ct;
    ct.uid = c.name;
    ct.href = c.href;
    ct.etag = "\"old\"";
    ct.fn = "Edited";
    ct.dirty = true;
    Account a = account_with_card(std::string("acc-") + c.name, own.url() + "/", ct);
    if (!c.stored) engine->store.delete_contact(ct.id);
    QueueItem item = queue(std::string("op-") + c.name, c.kind, a, ct);
    const std::string del = item.id + "-delete";
    if (!c.stored) queue(del, "card_delete", a, ct);
    events.clear();
    engine->handle_card_queue(item, a);
    QueueItem after;
    bool queued = engine->store.queue_get(item.id, after);
    EXPECT_EQ(queued, c.stored);
    EXPECT_EQ(queued ? after.last_error : "", c.error);
    const json told = c.stored ? json{{"queue_id", item.id}, {"status", "failed"}}
                               : json{{"queue_id", item.id}, {"status", "dropped"}, {"superseded_by", del}};
    EXPECT_EQ(events_named("queue_changed").back(), told);
  }
  EXPECT_TRUE(own.requests().empty());
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace orvane
