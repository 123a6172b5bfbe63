/*
 * Runs whole contact syncs against Radicale, Xandikos, scripted answers and a fault proxy, and
 * checks what is left in the local store. A sync discovers the books, drops those the server no
 * longer lists, and asks for the changes of each book since its stored token. Cards are then
 * fetched by multiget, and the new token is saved last. A token the server does not know leads to
 * a fresh start, and a reload if the ctag differs too. The tests guard two rules above all: a
 * token never moves past changes that were not stored, and local edits survive whatever the server
 * reports.
 */
#include "dav/carddav_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "dav/carddav_writes.h"
#include "dav/tests/address_books.h"
#include "dav/tests/canned_http.h"
#include "dav/tests/dav_server.h"
#include "dav/tests/removed_while_syncing.h"
#include "dav/tests/xandikos.h"
#include "peers/dav_fault_proxy.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

using testing::CannedHttp;
using testing::vcard_text;

// Outcomes name books by their local id, not their path, so a test has to read the book from the
// store before it can ask.
bool listed(const CardSyncOutcome& out, const std::string& book_id) {
  return std::find(out.changed_book_ids.begin(), out.changed_book_ids.end(), book_id) !=
         out.changed_book_ids.end();
}

// Each test gets an empty store and a new address book, but the Radicale user is shared and its
// home may hold books of other tests. Totals over a whole run are therefore checked as lower
// bounds, and exact checks stay within the test's own book.
class CardSync : public ::testing::Test {
 protected:
  void SetUp() override {
    account.id = "acc-1";
    account.email = "alice@example.org";
    account.username = peers::value("RADICALE_USER");
    account.dav_base_url = testing::radicale_url();
    std::string err;
    ASSERT_TRUE(store.add_account(account, err)) << err;
    path = testing::make_address_book("sync", "Sync");
  }

  // The default is an empty function, meaning that nobody can cancel the run.
  CardSyncOutcome sync(const std::function<bool()>& cancel = {}) {
    return carddav_sync_account(store, account, peers::value("RADICALE_PASSWORD"), cancel);
  }

  // Reads the row anew on each call, so callers see what the last sync saved. EXPECT is used
  // because ASSERT cannot appear in a function that returns a value; a missing book gives a
  // failure and a blank result.
  AddressBook book() {
    AddressBook b;
    EXPECT_TRUE(store.get_address_book_by_path(account.id, path, b)) << path;
    return b;
  }

  // False means the store has no such contact, which is how the tests observe a deletion.
  bool contact(const std::string& name, Contact& out) {
    return store.get_contact_by_href(book().id, path + name, out);
  }

  // Writes a card on the server; returns its entity tag.
  std::string put(const std::string& name, const std::string& text, const std::string& etag = "",
                  bool create = true) {
    // New cards go up with an empty tag and create set; an update passes the tag of the version it
    // replaces and create false.
    CardWriteOutcome w = carddav_put_resource(dav, path + name, text, etag, create);
    EXPECT_TRUE(w.ok) << w.error;
    return w.etag;
  }

  // The directory must be declared before the store: the database file is opened inside it, and
  // reverse destruction closes the store before the directory goes.
  TempDir dir;
  Store store{dir.file("sync.db")};
  Account account;
  // Talks to the server directly and plays the other client whose changes the sync has to
  // discover.
  CalDav dav = testing::radicale_client();
  // Ends in a slash, so that path plus file name is the href of a card.
  std::string path;
};

TEST_F(CardSync, FirstSyncStoresCardsThenFollowsChangesWithTheToken) {
  std::string ann_tag = put("ann.vcf", vcard_text("ann", "Ann", "ann@example.org"));
  std::string bo_tag = put("bo.vcf", vcard_text("bo", "Bo"));

  CardSyncOutcome first = sync();
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_FALSE(first.no_carddav);
  EXPECT_GE(first.book_count, 1);
  EXPECT_GE(first.fetched, 2);
  AddressBook b = book();
  EXPECT_TRUE(listed(first, b.id));
  EXPECT_EQ(b.account_id, account.id);
  EXPECT_EQ(b.name, "Sync");
  // Without a saved token the next runs would be first syncs again, and the checks on following
  // changes would prove nothing.
  ASSERT_FALSE(b.sync_token.empty());
  Contact ann;
  ASSERT_TRUE(contact("ann.vcf", ann));
  EXPECT_EQ(ann.fn, "Ann");
  EXPECT_EQ(ann.etag, ann_tag);
  EXPECT_EQ(ann.account_id, account.id);
  ASSERT_EQ(ann.emails.size(), 1u);
  EXPECT_EQ(ann.emails[0].value, "ann@example.org");
  EXPECT_FALSE(ann.dirty);

  // Nothing changed in this book in between, so it must not be reported as changed and its token
  // stays the same.
  CardSyncOutcome quiet = sync();
  ASSERT_TRUE(quiet.ok) << quiet.error;
  EXPECT_FALSE(listed(quiet, b.id));
  EXPECT_EQ(book().sync_token, b.sync_token);

  std::string ann_new = put("ann.vcf", vcard_text("ann", "Ann Changed"), ann_tag, false);
  CardWriteOutcome gone = carddav_delete_resource(dav, path + "bo.vcf", bo_tag);
  ASSERT_TRUE(gone.ok) << gone.error;

  CardSyncOutcome second = sync();
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(listed(second, b.id));
  EXPECT_GE(second.deleted, 1);
  EXPECT_FALSE(second.used_token_fallback);
  Contact changed;
  ASSERT_TRUE(contact("ann.vcf", changed));
  // An update keeps the local id, so that anything referring to the contact still finds it.
  EXPECT_EQ(changed.id, ann.id);
  EXPECT_EQ(changed.fn, "Ann Changed");
  EXPECT_EQ(changed.etag, ann_new);
  Contact bo;
  EXPECT_FALSE(contact("bo.vcf", bo));
  // The token has to move on after the changes are stored, or the same update and deletion would
  // be reported again.
  EXPECT_NE(book().sync_token, b.sync_token);
}

// A card the store refuses fails the run, named, and must come again: the
// book keeps its old token until every change of a round is stored.
TEST_F(CardSync, AChangeTheStoreRefusedFailsTheRunAndComesAgain) {
  put("ann.vcf", vcard_text("ann", "Ann"));
  ASSERT_TRUE(sync().ok);
  const std::string token = book().sync_token;

  put("carl.vcf", vcard_text("carl", "Carl"));
  std::string err;
  // The trigger lets every insert through except the one for carl.vcf. Being temporary, it belongs
  // to this database connection and leaves no trace in the schema of the file.
  ASSERT_TRUE(store.exec("CREATE TEMP TRIGGER refuse_carl BEFORE INSERT ON contacts "
                         "WHEN NEW.href LIKE '%carl.vcf' BEGIN SELECT RAISE(ABORT,'refused'); END",
                         err))
      << err;
  CardSyncOutcome refused = sync();
  EXPECT_FALSE(refused.ok);
  // The failure is put down to the local store, not to the network or the server.
  EXPECT_EQ(refused.category, "local");
  EXPECT_NE(refused.error.find("contact could not be stored: " + path + "carl.vcf"), std::string::npos)
      << refused.error;
  Contact carl;
  EXPECT_FALSE(contact("carl.vcf", carl));
  EXPECT_EQ(book().sync_token, token);

  // With the trigger gone, the unchanged token makes the server name carl.vcf a second time, and
  // the token may move only now.
  ASSERT_TRUE(store.exec("DROP TRIGGER refuse_carl", err)) << err;
  CardSyncOutcome again = sync();
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(contact("carl.vcf", carl));
  EXPECT_NE(book().sync_token, token);
}

// The one rule that keeps the user's work: a pending local edit is never
// overwritten or deleted by what the server says.
TEST_F(CardSync, DirtyContactsAreMarkedConflictNeverOverwritten) {
  std::string ann_tag = put("ann.vcf", vcard_text("ann", "Ann"));
  std::string bo_tag = put("bo.vcf", vcard_text("bo", "Bo"));
  put("cy.vcf", vcard_text("cy", "Cy"));
  ASSERT_TRUE(sync().ok);

  // Marks all three contacts as edited locally and not yet uploaded. Next the server changes ann,
  // deletes bo and leaves cy alone, which gives one contact for each outcome.
  for (const char* name : {"ann.vcf", "bo.vcf", "cy.vcf"}) {
    Contact c;
    ASSERT_TRUE(contact(name, c));
    c.fn = "Local " + c.fn;
    c.dirty = true;
    ASSERT_TRUE(store.upsert_contact(c));
  }
  std::string server_ann = vcard_text("ann", "Ann From Server");
  put("ann.vcf", server_ann, ann_tag, false);
  ASSERT_TRUE(carddav_delete_resource(dav, path + "bo.vcf", bo_tag).ok);

  CardSyncOutcome out = sync();
  ASSERT_TRUE(out.ok) << out.error;
  // Two come from this book, ann and bo; cy is dirty as well but does not count.
  EXPECT_GE(out.conflicts, 2);

  Contact ann, bo, cy;
  ASSERT_TRUE(contact("ann.vcf", ann));
  EXPECT_EQ(ann.fn, "Local Ann");
  // The old tag has to stay, because the local edit was based on that version. With the server's
  // new tag, a later conditional upload would match and replace the server's change unnoticed.
  EXPECT_EQ(ann.etag, ann_tag);
  EXPECT_TRUE(ann.dirty);
  EXPECT_TRUE(ann.conflict);
  // The server keeps its own form of the text (Radicale: LF line ends).
  EXPECT_NE(ann.server_vcard.find("FN:Ann From Server"), std::string::npos);

  ASSERT_TRUE(contact("bo.vcf", bo));
  EXPECT_EQ(bo.fn, "Local Bo");
  EXPECT_TRUE(bo.dirty);
  EXPECT_TRUE(bo.conflict);
  // An empty server text beside the conflict mark tells a deletion on the server from a change,
  // where the new text is kept.
  EXPECT_EQ(bo.server_vcard, "");

  // Unchanged on the server: no conflict.
  ASSERT_TRUE(contact("cy.vcf", cy));
  EXPECT_EQ(cy.fn, "Local Cy");
  EXPECT_FALSE(cy.conflict);

  // A reload after a refused token keeps them too.
  AddressBook b = book();
  // A token the server never issued forces the fallback, and the false ctag below makes the
  // fallback reload the whole book instead of only fetching a new token.
  b.sync_token = "http://radicale.org/ns/sync/0000";
  b.ctag = "\"stale\"";
  ASSERT_TRUE(store.upsert_address_book(b));
  CardSyncOutcome reload = sync();
  ASSERT_TRUE(reload.ok) << reload.error;
  EXPECT_TRUE(reload.used_token_fallback);
  ASSERT_TRUE(contact("ann.vcf", ann));
  EXPECT_EQ(ann.fn, "Local Ann");
  EXPECT_TRUE(ann.conflict);
  // The reload finds no bo.vcf on the server, and still the local edit must not be removed.
  ASSERT_TRUE(contact("bo.vcf", bo));
  EXPECT_EQ(bo.fn, "Local Bo");
}

TEST_F(CardSync, RefusedTokenFallsBackToAFreshStart) {
  put("ann.vcf", vcard_text("ann", "Ann"));
  ASSERT_TRUE(sync().ok);
  AddressBook b = book();
  const std::string bogus = "http://radicale.org/ns/sync/0000";

  // Same ctag: no reload, only a fresh token; nothing local is removed.
  Contact ghost;
  // A clean contact the server has never heard of. Its presence after a sync shows whether the
  // local contacts were compared with a full listing.
  ghost.book_id = b.id;
  ghost.account_id = account.id;
  ghost.uid = "ghost";
  ghost.href = path + "ghost.vcf";
  ghost.fn = "Ghost";
  ASSERT_TRUE(store.upsert_contact(ghost));
  // Only the token is spoiled; the ctag stays as the last sync saved it, so it still equals the
  // one in the listing.
  b.sync_token = bogus;
  ASSERT_TRUE(store.upsert_address_book(b));
  CardSyncOutcome same = sync();
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_TRUE(same.used_token_fallback);
  // The book is reported as changed after a fallback even though no reload took place.
  EXPECT_TRUE(listed(same, b.id));
  EXPECT_NE(book().sync_token, bogus);
  EXPECT_FALSE(book().sync_token.empty());
  Contact c;
  EXPECT_TRUE(contact("ghost.vcf", c));

  // Another ctag: the full reload removes clean contacts the server lacks
  // and keeps dirty ones, unmarked.
  Contact draft = ghost;
  // Cleared so that the draft gets a row of its own and does not take over the one of ghost.
  draft.id.clear();
  draft.uid = "draft";
  draft.href = path + "draft.vcf";
  draft.dirty = true;
  ASSERT_TRUE(store.upsert_contact(draft));
  // Read again because the previous sync wrote a new token, and only the two fields below should
  // differ from the saved state.
  b = book();
  b.sync_token = bogus;
  b.ctag = "\"stale\"";
  ASSERT_TRUE(store.upsert_address_book(b));
  CardSyncOutcome reload = sync();
  ASSERT_TRUE(reload.ok) << reload.error;
  EXPECT_TRUE(reload.used_token_fallback);
  EXPECT_GE(reload.deleted, 1);
  EXPECT_FALSE(contact("ghost.vcf", c));
  ASSERT_TRUE(contact("draft.vcf", c));
  EXPECT_FALSE(c.conflict);
  ASSERT_TRUE(contact("ann.vcf", c));
  EXPECT_EQ(c.fn, "Ann");
  // Both values must be replaced, or the next run would be refused and reload the whole book
  // again.
  EXPECT_NE(book().sync_token, bogus);
  EXPECT_NE(book().ctag, "\"stale\"");
}

TEST_F(CardSync, VanishedBooksGoAndCancelStopsBeforeABook) {
  AddressBook old;
  old.account_id = account.id;
  // Lies in the home the server does list, but was never created there, so the sync sees a book
  // that has vanished.
  old.path = testing::radicale_home() + "gone-book/";
  old.name = "Gone";
  ASSERT_TRUE(store.upsert_address_book(old));
  // Read back to learn the id the contact below must refer to.
  ASSERT_TRUE(store.get_address_book_by_path(account.id, old.path, old));
  Contact c;
  c.book_id = old.id;
  c.account_id = account.id;
  c.uid = "x";
  c.href = old.path + "x.vcf";
  ASSERT_TRUE(store.upsert_contact(c));

  // Vanished books go before the first book is looked at.
  CardSyncOutcome cancelled = sync([] { return true; });
  EXPECT_FALSE(cancelled.ok);
  EXPECT_TRUE(cancelled.cancelled);
  // Being cancelled is not a success, yet it is not an error either, so no message is set.
  EXPECT_TRUE(cancelled.error.empty());
  EXPECT_EQ(cancelled.book_count, 0);
  AddressBook probe;
  EXPECT_FALSE(store.get_address_book_by_path(account.id, old.path, probe));
  // The contacts of a vanished book go together with it.
  EXPECT_FALSE(store.get_contact(c.id, c));

  // Makes sure that the home holds at least two books; with just one, stopping after the first
  // could not be told from finishing.
  testing::make_address_book("sync-second", "Second");
  int asked = 0;
  // The first question is answered no and the second yes, so exactly one book is worked on before
  // the run stops.
  CardSyncOutcome one = sync([&] { return ++asked > 1; });
  EXPECT_FALSE(one.ok);
  EXPECT_TRUE(one.cancelled);
  EXPECT_EQ(one.book_count, 1);
  EXPECT_LE(one.changed_book_ids.size(), 1u);
}

TEST(CardSyncAccount, NoServerAndRefusedLogin) {
  TempDir dir;
  Store store(dir.file("sync.db"));
  Account a;
  a.id = "acc-1";
  a.email = "alice@example.org";
  std::string err;
  ASSERT_TRUE(store.add_account(a, err)) << err;

  // With no server configured there is nothing to sync, and that counts as a success marked
  // no_carddav.
  CardSyncOutcome none = carddav_sync_account(store, a, "pw", {});
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.no_carddav);

  // Changes only the account in memory, not the stored one; the sync works with the account it is
  // handed.
  a.dav_base_url = testing::radicale_url();
  a.username = peers::value("RADICALE_USER");
  CardSyncOutcome refused = carddav_sync_account(store, a, "wrong", {});
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.no_carddav);
  EXPECT_EQ(refused.error,
            "contacts discovery refused: the server did not accept the user name and password (127.0.0.1 answered: "
            "HTTP/1.0 401 Unauthorized)");
  EXPECT_EQ(refused.category, "auth");
}

// Content-Length is taken from the body, so an answer without one declares a length of 0 and is
// complete.
std::string answer(int status, const std::string& body = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Discovery of one book at /dav/ab/ on a server reached at /dav/, listed
// with its ctag and sync token.
std::vector<std::string> discovery_answers(const std::string& ctag, const std::string& token = "") {
  // The first answer names the home set directly, so no principal is asked for and discovery takes
  // exactly two requests. The answers a test appends therefore begin at request index 2.
  return {answer(207, "<multistatus><response><href>/dav/</href><propstat><prop>"
                      "<addressbook-home-set><href>/dav/</href></addressbook-home-set>"
                      "</prop></propstat></response></multistatus>"),
          answer(207, "<multistatus><response><href>/dav/ab/</href><propstat><prop>"
                      "<resourcetype><collection/><addressbook/></resourcetype>"
                      "<getctag>" + ctag + "</getctag><sync-token>" + token + "</sync-token>"
                      "</prop></propstat></response></multistatus>")};
}

class CardSyncCanned : public ::testing::Test {
 protected:
  void SetUp() override {
    account.id = "acc-1";
    account.email = "me@example.org";
    std::string err;
    ASSERT_TRUE(store.add_account(account, err)) << err;
  }

  CardSyncOutcome sync(CannedHttp& server) {
    // Each scripted server has its own address, so the account is pointed at it before the run.
    // Because the book's path is the same on each, one store can meet several servers in turn and
    // still recognise its book.
    account.dav_base_url = server.url() + "/dav/";
    return carddav_sync_account(store, account, "pw", {});
  }

  TempDir dir;
  Store store{dir.file("sync.db")};
  Account account;
};

// Servers may name members without their data; one multiget fetches them
// in the order they were named.
TEST_F(CardSyncCanned, MembersWithoutDataAreFetchedTogether) {
  std::vector<std::string> answers = discovery_answers("c1");
  // Names 2.vcf before 1.vcf, and 1.vcf without even a tag, so its tag can come only from the
  // multiget below.
  answers.push_back(answer(207, "<multistatus>"
                                "<response><href>/dav/ab/2.vcf</href><propstat><prop><getetag>\"2\""
                                "</getetag></prop></propstat></response>"
                                "<response><href>/dav/ab/1.vcf</href></response>"
                                "<sync-token>t1</sync-token></multistatus>"));
  // Answers in the reverse order and with differing prefixes: cards have to be matched by href,
  // not by position.
  answers.push_back(answer(207, "<multistatus><response><href>/dav/ab/1.vcf</href><propstat><prop>"
                                "<getetag>\"1\"</getetag><C:address-data>" +
                                    vcard_text("one", "One") +
                                    "</C:address-data></prop></propstat></response>"
                                    "<response><href>/dav/ab/2.vcf</href><propstat><prop><getetag>\"2\""
                                    "</getetag><address-data>" + vcard_text("two", "Two") +
                                    "</address-data></prop></propstat></response></multistatus>"));
  CannedHttp server(answers);
  CardSyncOutcome out = sync(server);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.fetched, 2);
  AddressBook b;
  ASSERT_TRUE(store.get_address_book_by_path(account.id, "/dav/ab/", b));
  EXPECT_EQ(b.sync_token, "t1");
  EXPECT_EQ(b.ctag, "c1");
  EXPECT_EQ(out.changed_book_ids, std::vector<std::string>{b.id});
  Contact c;
  ASSERT_TRUE(store.get_contact_by_href(b.id, "/dav/ab/1.vcf", c));
  EXPECT_EQ(c.etag, "\"1\"");
  std::vector<std::string> reqs = server.requests();
  // Probe, home listing, sync-collection and a single multiget for both cards.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].rfind("REPORT /dav/ab/ ", 0), 0u);
  // An empty token asks for an initial sync, which names all members and hands out the first
  // token.
  EXPECT_NE(reqs[2].find("<sync-token></sync-token>"), std::string::npos);
  // Card data is not asked for here; the sync relies on the multiget for it.
  EXPECT_NE(reqs[2].find("<prop><getetag/><getcontentlength/></prop>"), std::string::npos);
  EXPECT_EQ(reqs[3].rfind("REPORT /dav/ab/ ", 0), 0u);
  EXPECT_NE(reqs[3].find("<d:href>/dav/ab/2.vcf</d:href><d:href>/dav/ab/1.vcf</d:href>"),
            std::string::npos);
}

// A stored token refused without the valid-sync-token condition is a
// refusal of the account's access; the book keeps its token for the next
// run.
TEST_F(CardSyncCanned, ForbiddenWithoutTokenConditionFails) {
  AddressBook b;
  b.account_id = account.id;
  b.path = "/dav/ab/";
  // A stored token makes this an incremental run, the only kind in which a token can be refused.
  b.sync_token = "t0";
  ASSERT_TRUE(store.upsert_address_book(b));
  std::vector<std::string> answers = discovery_answers("c1");
  answers.push_back(answer(403, "<error><need-privileges/></error>"));
  CannedHttp server(answers);
  CardSyncOutcome out = sync(server);
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(out.used_token_fallback);
  EXPECT_EQ(out.error,
            "sync-collection refused: the server denies this account access (127.0.0.1 answered: HTTP/1.1 403 X)");
  EXPECT_EQ(out.category, "server");
  // The book is counted although its sync failed; the count covers the books worked on, not those
  // completed.
  EXPECT_EQ(out.book_count, 1);
  ASSERT_TRUE(store.get_address_book_by_path(account.id, "/dav/ab/", b));
  EXPECT_EQ(b.sync_token, "t0");
}

// A server without collection synchronisation: the first run loads the
// whole book with an addressbook-query.
TEST_F(CardSyncCanned, FirstRunWithoutCollectionSyncLoadsTheBook) {
  // The listing has neither ctag nor token, as from a server that supports neither.
  std::vector<std::string> answers = discovery_answers("");
  answers.push_back(answer(501));
  // The query answer brings tags only, so the card itself still needs the multiget that comes
  // next.
  answers.push_back(answer(207, "<multistatus><response><href>/dav/ab/1.vcf</href><propstat>"
                                "<prop><getetag>\"1\"</getetag></prop></propstat></response></multistatus>"));
  answers.push_back(answer(207, "<multistatus><response><href>/dav/ab/1.vcf</href><propstat>"
                                "<prop><getetag>\"1\"</getetag><address-data>" +
                                    vcard_text("one", "One") +
                                    "</address-data></prop></propstat></response>"
                                    "</multistatus>"));
  CannedHttp server(answers);
  CardSyncOutcome out = sync(server);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.fetched, 1);
  EXPECT_EQ(out.changed_book_ids.size(), 1u);
  EXPECT_NE(server.requests()[3].find("<addressbook-query "), std::string::npos);
  EXPECT_NE(server.requests()[4].find("<addressbook-multiget "), std::string::npos);
}

// A book whose first sync failed is not saved with the token of the
// listing, which would make the next run ask only for later changes and
// never fetch the cards already there.
TEST_F(CardSyncCanned, FailedFirstSyncStartsAgainFromNothing) {
  // The listing offers a token of its own, which is the one that must not end up in the store.
  std::vector<std::string> answers = discovery_answers("c1", "listing-token");
  // The first 503 meets the sync-collection and the second the addressbook-query tried in its
  // place, which is why the error names the query.
  answers.push_back(answer(503));
  answers.push_back(answer(503));
  CannedHttp failing(answers);
  CardSyncOutcome failed = sync(failing);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "addressbook-query failed with HTTP 503");
  AddressBook b;
  // The book's row exists even after the failure, but with token and ctag empty, so the next run
  // takes it for one never synced.
  ASSERT_TRUE(store.get_address_book_by_path(account.id, "/dav/ab/", b));
  EXPECT_EQ(b.sync_token, "");
  EXPECT_EQ(b.ctag, "");

  answers = discovery_answers("c1", "listing-token");
  answers.push_back(answer(207, "<multistatus><response><href>/dav/ab/1.vcf</href><propstat><prop>"
                                "<getetag>\"1\"</getetag></prop></propstat></response>"
                                "<sync-token>t1</sync-token></multistatus>"));
  answers.push_back(answer(207, "<multistatus><response><href>/dav/ab/1.vcf</href><propstat><prop>"
                                "<getetag>\"1\"</getetag><address-data>" + vcard_text("one", "One") +
                                "</address-data></prop></propstat></response></multistatus>"));
  CannedHttp healthy(answers);
  CardSyncOutcome out = sync(healthy);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.fetched, 1);
  EXPECT_NE(healthy.requests()[2].find("<sync-token></sync-token>"), std::string::npos);
  ASSERT_TRUE(store.get_address_book_by_path(account.id, "/dav/ab/", b));
  // The token comes from the sync-collection answer, t1, and not from the listing, because only t1
  // stands for the members just read.
  EXPECT_EQ(b.sync_token, "t1");
  EXPECT_EQ(b.ctag, "c1");
}

// Only the member's own status tells it is gone: a missing property is
// reported in a propstat of its own, which may come first.
TEST_F(CardSyncCanned, AMissingPropertyIsNotADeletion) {
  // The first run stores 1.vcf with tag "1", so that the second has something it could wrongly
  // delete.
  std::vector<std::string> first = discovery_answers("c1");
  first.push_back(answer(207, "<multistatus><response><href>/dav/ab/1.vcf</href><propstat><prop>"
                              "<getetag>\"1\"</getetag></prop></propstat></response>"
                              "<sync-token>t1</sync-token></multistatus>"));
  first.push_back(answer(207, "<multistatus><response><href>/dav/ab/1.vcf</href><propstat><prop>"
                              "<getetag>\"1\"</getetag><address-data>" + vcard_text("one", "One") +
                              "</address-data></prop></propstat></response></multistatus>"));
  CannedHttp server(first);
  ASSERT_TRUE(sync(server).ok);
  // The ctag is c1 again: an equal ctag does not keep the sync from asking for changes.
  std::vector<std::string> answers = discovery_answers("c1");
  answers.push_back(answer(207, "<multistatus><response><href>/dav/ab/1.vcf</href>"
                                "<propstat><prop><getcontentlength/></prop><status>HTTP/1.1 404 Not Found</status>"
                                "</propstat><propstat><prop><getetag>\"2\"</getetag></prop>"
                                "<status>HTTP/1.1 200 OK</status></propstat></response>"
                                "<sync-token>t2</sync-token></multistatus>"));
  answers.push_back(answer(207, "<multistatus><response><href>/dav/ab/1.vcf</href><propstat><prop>"
                                "<getetag>\"2\"</getetag><address-data>" + vcard_text("one", "One Two") +
                                "</address-data></prop></propstat></response></multistatus>"));
  CannedHttp second(answers);
  CardSyncOutcome out = sync(second);
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.deleted, 0);
  AddressBook b;
  ASSERT_TRUE(store.get_address_book_by_path(account.id, "/dav/ab/", b));
  Contact c;
  ASSERT_TRUE(store.get_contact_by_href(b.id, "/dav/ab/1.vcf", c));
  // The tag has to be read from the second propstat, the one with status 200; the new text then
  // follows from the multiget.
  EXPECT_EQ(c.etag, "\"2\"");
  EXPECT_EQ(c.fn, "One Two");
}

// ---- Xandikos --------------------------------------------------------------

class CardSyncXandikos : public ::testing::Test {
 protected:
  // Same arrangement as for Radicale, with the account and the direct client both on Xandikos.
  void SetUp() override {
    account.id = "acc-x";
    account.email = "carol@example.org";
    account.username = peers::value("XANDIKOS_USER");
    account.dav_base_url = testing::xandikos_url() + "/";
    std::string err;
    ASSERT_TRUE(store.add_account(account, err)) << err;
  }

  CardSyncOutcome sync() { return carddav_sync_account(store, account, peers::value("XANDIKOS_PASSWORD"), {}); }

  AddressBook book(const std::string& path) {
    AddressBook b;
    EXPECT_TRUE(store.get_address_book_by_path(account.id, path, b)) << path;
    return b;
  }

  // A failed ASSERT in a helper ends only the helper; the test itself goes on and shows the
  // failure later.
  void put(const std::string& href, const std::string& text) {
    CardWriteOutcome w = carddav_put_resource(dav, href, text, "", true);
    ASSERT_TRUE(w.ok) << w.error;
  }

  TempDir dir;
  Store store{dir.file("sync.db")};
  Account account;
  CalDav dav = testing::xandikos_client();
};

// One test, its steps in turn: a book whose REPORTs fail makes the sync of
// the home fail while it does (for the user the proxy fails them for).
TEST_F(CardSyncXandikos, FailedFirstSyncWritableBooksAndUnknownTokens) {
  std::string path = testing::make_xandikos_collection("first", true);
  put(path + "ann.vcf", vcard_text("ann", "Ann"));
  put(path + "bo.vcf", vcard_text("bo", "Bo"));

  // Drops the trailing slash, so the marker lies beside the collection's directory and not in it:
  // a path ending in "/first/" gives "/first.fail-reports".
  const std::string marker = peers::value("XANDIKOS_DIR") + path.substr(0, path.size() - 1) + ".fail-reports";
  // The temporary stream is closed at the end of the statement, so the file is in place before the
  // sync starts.
  std::ofstream(marker).put('x');
  account.username = peers::value("XANDIKOS_FAILING_USER");
  CardSyncOutcome failed = sync();
  // The user and the marker are put back before the first check, so a failing check cannot leave
  // the fault in place for later syncs.
  account.username = peers::value("XANDIKOS_USER");
  std::remove(marker.c_str());
  EXPECT_FALSE(failed.ok);
  // Both kinds of REPORT fail here, and the message is that of the last one tried, the query.
  EXPECT_EQ(failed.error, "addressbook-query failed with HTTP 503");
  AddressBook b = book(path);
  EXPECT_EQ(b.sync_token, "");
  EXPECT_FALSE(b.read_only) << "Xandikos grants the all privilege";

  CardSyncOutcome healthy = sync();
  ASSERT_TRUE(healthy.ok) << healthy.error;
  EXPECT_TRUE(listed(healthy, b.id));
  EXPECT_EQ(store.list_contacts(b.id).size(), 2u);
  b = book(path);
  EXPECT_FALSE(b.sync_token.empty());

  // Added after the last sync, so it can reach the store only by way of the fallback.
  put(path + "cy.vcf", vcard_text("cy", "Cy"));
  AddressBook unknown = b;
  unknown.sync_token = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_TRUE(store.upsert_address_book(unknown));
  CardSyncOutcome fallback = sync();
  ASSERT_TRUE(fallback.ok) << fallback.error;
  EXPECT_TRUE(fallback.used_token_fallback);
  EXPECT_EQ(store.list_contacts(b.id).size(), 3u);
  EXPECT_NE(book(path).sync_token, unknown.sync_token);
  EXPECT_FALSE(book(path).sync_token.empty());
}

// 1,300 cards changed since the last run: Xandikos names them without
// data, and reading them in one multiget would outlast the time-out.
TEST(CardSyncXandikosBulk, ThirteenHundredChangedCards) {
  const int kCards = 1300;
  TempDir dir;
  Store store{dir.file("sync.db")};
  Account account;
  account.id = "acc-bulk";
  account.email = "carol@example.org";
  // A server kept for this test; it is used without user name and password.
  account.dav_base_url = peers::value("XANDIKOS_BULK_URL_2") + "/";
  std::string err;
  ASSERT_TRUE(store.add_account(account, err)) << err;
  // This first sync is there to obtain a token. Without one, the second run would be a first load
  // and not an update with 1,300 changes.
  ASSERT_TRUE(carddav_sync_account(store, account, "", {}).ok);
  AddressBook b;
  ASSERT_TRUE(store.get_address_book_by_path(account.id, testing::kXandikosDefaultBook, b));
  ASSERT_FALSE(b.sync_token.empty());

  testing::seed_xandikos(peers::value("XANDIKOS_BULK_DIR_2"), testing::kXandikosDefaultBook, "card", kCards, "bulk",
                         "v1");
  CardSyncOutcome out = carddav_sync_account(store, account, "", {});
  ASSERT_TRUE(out.ok) << out.error;
  // The cards must arrive through the stored token and not through a reload, which would also
  // bring them all.
  EXPECT_FALSE(out.used_token_fallback);
  // An exact number is possible because nothing else changes on this server between the two runs.
  EXPECT_EQ(out.fetched, kCards);
  EXPECT_EQ(store.list_contacts(b.id).size(), static_cast<size_t>(kCards));
}

// 600 cards with 22 KB photos: 13 MB of cards, read by tag and fetched in
// multigets each well under the answer cap, whole on either server.
const int kPhotoCards = 600;
// This is 22 times 1024 bytes; 600 photos of that size come to 13,516,800 bytes.
const int kPhotoBytes = 22528;

// Syncs into an empty store, so the whole book has to come over in one run. The base URL must have
// no slash at its end, since one is added here. A failed ASSERT leaves only this helper, so it is
// best called as the last step of a test.
void expect_whole_book(const std::string& base_url, const std::string& user, const std::string& password,
                       const std::string& path) {
  TempDir dir;
  Store store{dir.file("sync.db")};
  Account account;
  account.id = "acc-photos";
  account.email = "photos@example.org";
  account.username = user;
  account.dav_base_url = base_url + "/";
  std::string err;
  ASSERT_TRUE(store.add_account(account, err)) << err;
  CardSyncOutcome out = carddav_sync_account(store, account, password, {});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.fetched, kPhotoCards);
  AddressBook b;
  ASSERT_TRUE(store.get_address_book_by_path(account.id, path, b));
  // A saved token shows that the run reached its end, as it is written only once all cards are
  // stored.
  EXPECT_FALSE(b.sync_token.empty());
  std::vector<Contact> contacts = store.list_contacts(b.id);
  ASSERT_EQ(contacts.size(), static_cast<size_t>(kPhotoCards));
  // The right number of contacts would not reveal a shortened card, so each text must be longer
  // than its photo alone.
  for (const Contact& c : contacts) EXPECT_GT(c.vcard.size(), static_cast<size_t>(kPhotoBytes)) << c.href;
}

TEST(CardSyncBulk, SixHundredPhotoCardsOnXandikos) {
  testing::seed_xandikos(peers::value("XANDIKOS_BULK_DIR_3"), testing::kXandikosDefaultBook, "card", kPhotoCards,
                         "photo", "v1", kPhotoBytes);
  // This server is used without a login.
  expect_whole_book(peers::value("XANDIKOS_BULK_URL_3"), "", "", testing::kXandikosDefaultBook);
}

TEST(CardSyncBulk, SixHundredPhotoCardsOnRadicale) {
  // A user of its own keeps other books out of the fetched count, which is compared exactly.
  testing::RadicaleUser user = testing::radicale_own_user("photos");
  testing::DavServer bulk{"Radicale", peers::value("RADICALE_BULK_URL_2"), user.name, user.password};
  std::string path = user.home() + "photos/";
  // The collection has to exist before cards can be uploaded into it.
  testing::create_collection(bulk.url, path, user.name, user.password, "MKCOL",
                             testing::mkcol_address_book_body("Photos"));
  testing::upload_collection(bulk, path, "card", kPhotoCards, "photo", kPhotoBytes);
  expect_whole_book(bulk.url, user.name, user.password, path);
}

// ---- Answers cut short or refused ----------------------------------------
// A fault proxy before Radicale; the books belong to a user of the test's
// own, so that no other test lists them.

using peers::DavFaultProxy;
using Fault = DavFaultProxy::Fault;

TEST(CardSyncFaults, AnAnswerCutOrRefusedChangesNothing) {
  testing::RadicaleUser user = testing::radicale_own_user("card-faults");
  std::string url = testing::radicale_url();
  // The proxy takes the port of the real server: the digits after the last colon, so a URL ending
  // in ":8080" gives 8080.
  DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 11);
  // Goes straight to the server, so preparing the data never meets a fault; only the synced
  // account uses the proxy's address.
  CalDav dav(url, user.name, user.password, false);
  std::string path = user.home() + "book/";
  testing::create_collection(url, path, user.name, user.password, "MKCOL", testing::mkcol_address_book_body("Book"));
  for (const char* name : {"ann", "bo"}) {
    ASSERT_TRUE(carddav_put_resource(dav, path + name + ".vcf", vcard_text(name, name), "", true).ok);
  }
  TempDir dir;
  Store store{dir.file("sync.db")};
  Account account;
  account.id = "acc-f";
  account.email = "faults@example.org";
  account.username = user.name;
  account.dav_base_url = proxy.url() + "/";
  std::string err;
  ASSERT_TRUE(store.add_account(account, err)) << err;
  auto sync = [&] { return carddav_sync_account(store, account, user.password, {}); };
  // The book's token and ctag and each contact's href and name.
  auto snapshot = [&] {
    // One string covers everything a broken answer could spoil, so a single comparison shows any
    // change: a moved token, a lost contact or one added too early.
    AddressBook b;
    if (!store.get_address_book_by_path(account.id, path, b)) return std::string("no book");
    std::string out = b.sync_token + " " + b.ctag;
    for (const Contact& c : store.list_contacts(b.id)) out += "\n" + c.href + " " + c.fn;
    return out;
  };
  ASSERT_TRUE(sync().ok);
  const std::string before = snapshot();
  // Leaves one deletion and one addition waiting for each faulty run. If part of an answer were
  // applied, ann would disappear or cy would turn up in the snapshot.
  ASSERT_EQ(dav.request("DELETE", dav.resolve(path + "ann.vcf"), "", "", {}).status, 200);
  ASSERT_TRUE(carddav_put_resource(dav, path + "cy.vcf", vcard_text("cy", "cy"), "", true).ok);

  struct Case {
    const char* what;
    // The body text picks out the request, since sync-collection and multiget are both REPORTs on
    // the same path. The cut at 0.95 leaves nearly the whole answer in place, so the loss has to
    // be noticed from the missing end.
    DavFaultProxy::Rule rule;
    std::string error;
  } cases[] = {
      // Cut short, it would lose the book, and with it every contact.
      {"the listing of the home cut in half",
       {.fault = Fault::cut, .method = "PROPFIND", .path_prefix = user.home(), .body_has = "<resourcetype/>",
        .status = 207},
       "address book listing answer cut short"},
      {"the sync-collection answer cut just before its end",
       {.fault = Fault::cut, .method = "REPORT", .path_prefix = path, .body_has = "<sync-collection", .status = 207,
        .fraction = 0.95},
       "sync-collection answer cut short"},
      {"the multiget answer cut in half",
       {.fault = Fault::cut, .method = "REPORT", .path_prefix = path, .body_has = "<addressbook-multiget",
        .status = 207},
       "addressbook-multiget answer cut short"},
      {"the multiget refused",
       {.fault = Fault::unavailable, .method = "REPORT", .path_prefix = path, .body_has = "<addressbook-multiget"},
       "addressbook-multiget failed with HTTP 503"},
  };
  // The proxy's count runs on when its rules are cleared. One more per case proves that the fault
  // really struck, and struck once, so the failed request was not sent again.
  int hits = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proxy.clear();
    proxy.add(c.rule);
    CardSyncOutcome out = sync();
    EXPECT_EQ(proxy.hits(), ++hits);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
    // The deletion of ann must not be applied either, even when the sync-collection answer that
    // reported it arrived whole and only the multiget failed.
    EXPECT_EQ(snapshot(), before);
  }
  proxy.clear();
  // The old token still covers both waiting changes, so one undisturbed run catches up without a
  // reset.
  CardSyncOutcome out = sync();
  ASSERT_TRUE(out.ok) << out.error;
  std::string after = snapshot();
  // Skips the first line, which holds the token and ctag and is expected to differ, and compares
  // just the contacts: ann gone, bo kept, cy new.
  EXPECT_EQ(after.substr(after.find('\n')), "\n" + path + "bo.vcf bo\n" + path + "cy.vcf cy");
}

// An address book another client removes while a sync runs, after the
// listing named it (its sync-collection then answers 404) or after its
// sync-collection listed a change (the multiget answers 404), is gone as
// at the next listing: the sync succeeds, the book and its contacts go,
// and the other book is synced beside it, on either server.
TEST(CardSyncFaults, ABookRemovedWhileASyncRunsIsGoneNotAFailure) {
  for (bool on_xandikos : {false, true}) {
    testing::DavServer server = on_xandikos ? testing::xandikos_server() : testing::radicale_own_server("card-gone");
    SCOPED_TRACE(server.name);
    const std::string home = on_xandikos ? testing::kXandikosBooks : "/" + server.user + "/";
    DavFaultProxy proxy(std::atoi(server.url.substr(server.url.rfind(':') + 1).c_str()), 11);
    // Bypasses the proxy, so that the preparation and the removal of the book are not affected by
    // its rules.
    CalDav dav(server.url, server.user, server.password, false);
    for (const testing::RemovalMoment& moment : testing::kRemovalMoments) {
      SCOPED_TRACE(moment.what);
      // A new store for each moment, so no book or token from the previous round is carried over.
      TempDir dir;
      Store store{dir.file("sync.db")};
      Account account;
      account.id = "acc-g";
      account.email = "gone@example.org";
      account.username = server.user;
      account.dav_base_url = proxy.url() + "/";
      std::string err;
      ASSERT_TRUE(store.add_account(account, err)) << err;
      auto sync = [&] { return carddav_sync_account(store, account, server.password, {}); };
      // Unique names keep the rounds apart on a server that goes on holding the books of earlier
      // ones.
      auto make_book = [&](const std::string& stem) {
        std::string path = home + testing::unique_name(stem) + "/";
        testing::create_collection(server.url, path, server.user, server.password, "MKCOL",
                                   testing::mkcol_address_book_body(stem));
        return path;
      };
      auto put = [&](const std::string& href, const std::string& uid) {
        ASSERT_TRUE(carddav_put_resource(dav, href, vcard_text(uid, uid), "", true).ok);
      };
      // The names of the book's contacts, or "no book".
      auto names = [&](const std::string& path) {
        // Sorted because the order of the contacts does not matter here. Each name is followed by
        // a space, so two contacts give "k k2 ", and a book that exists but is empty gives an
        // empty string, distinct from "no book".
        AddressBook b;
        if (!store.get_address_book_by_path(account.id, path, b)) return std::string("no book");
        std::vector<std::string> fns;
        for (const Contact& contact : store.list_contacts(b.id)) fns.push_back(contact.fn);
        std::sort(fns.begin(), fns.end());
        std::string out;
        for (const std::string& fn : fns) out += fn + " ";
        return out;
      };

      std::string kept = make_book("kept");
      std::string gone = make_book("gone");
      // Limits the home listing to these two books, since the home may still hold those of other
      // rounds and tests.
      proxy.list_only({kept, gone});
      put(kept + "k.vcf", "k");
      put(gone + "g.vcf", "g");
      // Both books need a stored token first, so that the run under test asks for changes and is
      // not a first load.
      ASSERT_TRUE(sync().ok);
      ASSERT_EQ(names(gone), "g ");
      // Each book gets a waiting change. The one in gone gives its sync-collection something to
      // list and so leads to the multiget; the one in kept shows that the other book is still
      // synced.
      put(kept + "k2.vcf", "k2");
      put(gone + "g2.vcf", "g2");

      // Runs the sync and has the book deleted behind its back at the given moment.
      CardSyncOutcome out = testing::sync_while_removed(proxy, moment, home, dav, gone, sync);

      EXPECT_TRUE(out.ok) << out.error;
      // The book's row has to be gone, not just emptied, after this very run and without waiting
      // for the next listing.
      EXPECT_EQ(names(gone), "no book");
      EXPECT_EQ(names(kept), "k k2 ");
    }
  }
}

}  // namespace
}  // namespace orvane
