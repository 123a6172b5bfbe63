/*
 * Checks the store's address books and contacts, with their identity, order and sync flags. The
 * fixture opens a store in a temporary directory, adds two accounts and then one address book,
 * which the contact helpers use by default. Tests upsert records and read them back by id, href or
 * list. A book is identified by account and path, a contact by book and href; a repeated upsert
 * keeps the first id and replaces the other data. The dirty and conflict flags are changed by
 * separate calls, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

class ContactsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(store.store_error, "");
    std::string err;
    for (const char* id : {"acc-1", "acc-2"}) {
      Account a;
      a.id = id;
      a.email = std::string(id) + "@example.org";
      ASSERT_TRUE(store.add_account(a, err)) << err;
    }
    // Has to follow the loop, because a book of an unknown account is refused.
    book = add_book("acc-1", "/books/main/");
  }

  // Stores a book and looks it up by path, since the id is chosen by the store.
  std::string add_book(const std::string& account, const std::string& path) {
    AddressBook b;
    b.account_id = account;
    b.path = path;
    EXPECT_TRUE(store.upsert_address_book(b));
    AddressBook got;
    EXPECT_TRUE(store.get_address_book_by_path(account, path, got));
    return got.id;
  }

  // Builds a contact of the fixture's book without storing it. A test that wants another book must
  // change book_id, and account_id too if the account differs.
  Contact contact(const std::string& href, const std::string& fn = "Ann",
                  const std::string& uid = "u") {
    Contact c;
    c.book_id = book;
    c.account_id = "acc-1";
    c.href = href;
    c.fn = fn;
    c.uid = uid;
    return c;
  }

  // Reads the current row afresh, so call it again after a write; an earlier copy doesn't follow
  // the store.
  Contact stored(const std::string& href) {
    Contact c;
    EXPECT_TRUE(store.get_contact_by_href(book, href, c)) << href;
    return c;
  }

  int64_t count(const std::string& sql) {
    Statement st(store.db, sql);
    return st.next_row() ? st.int64(0) : -1;
  }

  // Declared before store because the store's initializer uses it, and members are built in the
  // order of declaration.
  TempDir dir;
  Store store{dir.file("contacts.db")};
  std::string book;
};

TEST_F(ContactsTest, AddressBookReUpsertKeepsIdAndRefreshesTheRest) {
  EXPECT_EQ(book.rfind("book-", 0), 0u) << book;
  AddressBook b;
  // The account and path are those of the fixture's book, so this id must be ignored and the
  // existing row updated.
  b.id = "book-other";
  b.account_id = "acc-1";
  b.path = "/books/main/";
  b.name = "Main";
  b.description = "通讯录";
  b.read_only = true;
  b.ctag = "c2";
  b.sync_token = "t2";
  ASSERT_TRUE(store.upsert_address_book(b));

  AddressBook got;
  ASSERT_TRUE(store.get_address_book(book, got));
  EXPECT_EQ(got.name, "Main");
  EXPECT_EQ(got.description, "通讯录");
  EXPECT_TRUE(got.read_only);
  EXPECT_EQ(got.ctag, "c2");
  EXPECT_EQ(got.sync_token, "t2");
  EXPECT_FALSE(store.get_address_book("book-other", got));

  AddressBook missing_account;
  missing_account.account_id = "acc-missing";
  missing_account.path = "/x/";
  EXPECT_FALSE(store.upsert_address_book(missing_account));
}

TEST_F(ContactsTest, AddressBooksListByPathOfOneOrAllAccounts) {
  add_book("acc-2", "/a/");
  add_book("acc-1", "/c/");
  std::vector<std::string> all;
  for (const AddressBook& b : store.list_address_books("")) all.push_back(b.path);
  // Ordered by path across accounts: "/a/" belongs to acc-2 and still comes first.
  EXPECT_EQ(all, (std::vector<std::string>{"/a/", "/books/main/", "/c/"}));
  EXPECT_EQ(store.list_address_books("acc-1").size(), 2u);
  AddressBook got;
  EXPECT_TRUE(store.get_address_book_by_path("", "/a/", got));
  EXPECT_EQ(got.account_id, "acc-2");
}

TEST_F(ContactsTest, DeleteAddressBookTakesOnlyItsContacts) {
  std::string other = add_book("acc-1", "/other/");
  ASSERT_TRUE(store.upsert_contact(contact("/books/main/1.vcf")));
  Contact elsewhere = contact("/other/1.vcf");
  elsewhere.book_id = other;
  ASSERT_TRUE(store.upsert_contact(elsewhere));

  // Deleting an unknown book succeeds and removes nothing, unlike delete_calendar, which returns
  // false.
  EXPECT_TRUE(store.delete_address_book("book-missing"));
  ASSERT_TRUE(store.delete_address_book(book));
  AddressBook b;
  EXPECT_FALSE(store.get_address_book(book, b));
  EXPECT_TRUE(store.list_contacts(book).empty());
  EXPECT_EQ(store.list_contacts(other).size(), 1u);
}

TEST_F(ContactsTest, ReUpsertKeepsIdAndReplacesEveryOtherColumn) {
  Contact c = contact("/books/main/1.vcf");
  // The flags, the server card and an email are set first so that the second upsert has something
  // to clear.
  c.dirty = true;
  c.conflict = true;
  c.server_vcard = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  c.emails = {{"ann@example.org", "work"}};
  ASSERT_TRUE(store.upsert_contact(c));
  std::string id = stored("/books/main/1.vcf").id;
  EXPECT_EQ(id.rfind("ct-", 0), 0u) << id;

  // Starts from a new record, not from a copy of c, so what isn't set below holds its default and
  // must overwrite the old value.
  Contact next;
  next.id = "ct-other";
  next.book_id = book;
  next.account_id = "acc-1";
  next.href = "/books/main/1.vcf";
  next.uid = "u2";
  next.etag = "\"e2\"";
  next.vcard = "v2";
  next.fn = "安 Ann";
  next.family_name = "F";
  next.given_name = "G";
  next.org = "O";
  next.title = "T";
  next.birthday = "1990-01-02";
  next.note = "N";
  next.rev = "R";
  next.phones = {{"+1 555", "cell"}};
  next.addresses = {{"home", "pb", "ext", "1 Road", "Town", "Reg", "12345", "Land"}};
  next.groups = {"friends", "家人"};
  ASSERT_TRUE(store.upsert_contact(next));

  Contact got;
  EXPECT_FALSE(store.get_contact("ct-other", got));
  ASSERT_TRUE(store.get_contact(id, got));
  EXPECT_EQ(got.book_id, book);
  EXPECT_EQ(got.uid, "u2");
  EXPECT_EQ(got.etag, "\"e2\"");
  EXPECT_EQ(got.vcard, "v2");
  EXPECT_EQ(got.fn, "安 Ann");
  EXPECT_EQ(got.family_name, "F");
  EXPECT_EQ(got.given_name, "G");
  EXPECT_EQ(got.org, "O");
  EXPECT_EQ(got.title, "T");
  EXPECT_EQ(got.birthday, "1990-01-02");
  EXPECT_EQ(got.note, "N");
  EXPECT_EQ(got.rev, "R");
  // Lists are replaced, not merged: the email of the first record is gone.
  EXPECT_TRUE(got.emails.empty());
  ASSERT_EQ(got.phones.size(), 1u);
  EXPECT_EQ(got.phones[0].value, "+1 555");
  EXPECT_EQ(got.phones[0].type, "cell");
  ASSERT_EQ(got.addresses.size(), 1u);
  EXPECT_EQ(got.addresses[0].po_box, "pb");
  EXPECT_EQ(got.addresses[0].country, "Land");
  EXPECT_EQ(got.groups, next.groups);
  // An upsert takes both flags from the record, so a caller that means to keep them must carry
  // them over.
  EXPECT_FALSE(got.dirty);
  EXPECT_FALSE(got.conflict);
  EXPECT_EQ(got.server_vcard, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), 1);
}

TEST_F(ContactsTest, UpsertRefusesAnEmptyHrefAMissingBookAndATakenId) {
  // Two contacts without href would share one identity and replace each other.
  ASSERT_TRUE(store.upsert_contact(contact("/books/main/1.vcf")));
  EXPECT_FALSE(store.upsert_contact(contact("", "First")));
  EXPECT_FALSE(store.upsert_contact(contact("", "Second")));

  Contact orphan = contact("/x.vcf");
  orphan.book_id = "book-missing";
  EXPECT_FALSE(store.upsert_contact(orphan));

  // Its href is new but its id belongs to the first contact, so it must be refused and not take
  // over that row.
  Contact clash = contact("/books/main/2.vcf");
  clash.id = stored("/books/main/1.vcf").id;
  EXPECT_FALSE(store.upsert_contact(clash));
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), 1);
}

TEST_F(ContactsTest, FlagsMoveAcrossLocalEditServerUpdateAndConflict) {
  // A local edit is stored dirty.
  Contact c = contact("/books/main/1.vcf");
  c.dirty = true;
  ASSERT_TRUE(store.upsert_contact(c));
  std::string id = stored("/books/main/1.vcf").id;

  // The server's copy changed meanwhile: conflict, local fields and dirty stay.
  ASSERT_TRUE(store.mark_contact_conflict(id, "SERVER", "\"s1\""));
  Contact got = stored("/books/main/1.vcf");
  EXPECT_TRUE(got.dirty);
  EXPECT_TRUE(got.conflict);
  EXPECT_EQ(got.server_vcard, "SERVER");
  EXPECT_EQ(got.server_etag, "\"s1\"");
  // The server's card is kept beside the local fields, so the edit made here isn't lost.
  EXPECT_EQ(got.fn, "Ann");

  // A write accepted by the server clears dirty only.
  ASSERT_TRUE(store.set_contact_etag(id, "\"e3\""));
  got = stored("/books/main/1.vcf");
  EXPECT_FALSE(got.dirty);
  // Storing the etag doesn't settle the conflict, and the server's card stays available.
  EXPECT_TRUE(got.conflict);
  EXPECT_EQ(got.etag, "\"e3\"");
  EXPECT_EQ(got.server_vcard, "SERVER");

  // Taking the server's card over ends the conflict.
  Contact server = contact("/books/main/1.vcf", "Ann Server");
  ASSERT_TRUE(store.upsert_contact(server));
  got = stored("/books/main/1.vcf");
  // The new record has default flags and no server card, and the upsert writes these over the old
  // ones; no separate call is needed.
  EXPECT_FALSE(got.dirty);
  EXPECT_FALSE(got.conflict);
  EXPECT_EQ(got.server_vcard, "");
  EXPECT_EQ(got.server_etag, "");

  // A conflict on a clean contact leaves dirty false.
  ASSERT_TRUE(store.mark_contact_conflict(id, "S2", ""));
  got = stored("/books/main/1.vcf");
  EXPECT_FALSE(got.dirty);
  EXPECT_TRUE(got.conflict);
}

// These calls return true when the statement ran, even if no row matched. A caller that needs to
// know whether the contact exists must read it.
TEST_F(ContactsTest, WritersOfAMissingIdAreTrueAndChangeNothing) {
  ASSERT_TRUE(store.upsert_contact(contact("/books/main/1.vcf")));
  EXPECT_TRUE(store.set_contact_etag("ct-missing", "e"));
  EXPECT_TRUE(store.mark_contact_conflict("ct-missing", "s", "e"));
  EXPECT_TRUE(store.delete_contact("ct-missing"));
  Contact got = stored("/books/main/1.vcf");
  EXPECT_EQ(got.etag, "");
  EXPECT_FALSE(got.conflict);

  ASSERT_TRUE(store.delete_contact(got.id));
  EXPECT_TRUE(store.list_contacts(book).empty());
}

TEST_F(ContactsTest, ListsByFnThenUid) {
  ASSERT_TRUE(store.upsert_contact(contact("/1.vcf", "bo", "2")));
  ASSERT_TRUE(store.upsert_contact(contact("/2.vcf", "Bo", "9")));
  ASSERT_TRUE(store.upsert_contact(contact("/3.vcf", "bo", "1")));
  ASSERT_TRUE(store.upsert_contact(contact("/4.vcf", "", "5")));
  std::string other = add_book("acc-2", "/o/");
  // Sits in another account's book, so it must be absent from the first list and present in the
  // one over all accounts.
  Contact elsewhere = contact("/5.vcf", "A", "0");
  elsewhere.book_id = other;
  elsewhere.account_id = "acc-2";
  ASSERT_TRUE(store.upsert_contact(elsewhere));

  std::vector<std::string> hrefs;
  for (const Contact& c : store.list_contacts(book)) hrefs.push_back(c.href);
  // An empty name sorts first and "Bo" before "bo", so case counts. The two named "bo" are then
  // ordered by uid, "1" before "2", although they were stored the other way round.
  EXPECT_EQ(hrefs, (std::vector<std::string>{"/4.vcf", "/2.vcf", "/3.vcf", "/1.vcf"}));

  hrefs.clear();
  for (const Contact& c : store.list_contacts_by_account("")) hrefs.push_back(c.href);
  // Names are ordered across books: "A" from acc-2 falls between the empty name and "Bo".
  EXPECT_EQ(hrefs, (std::vector<std::string>{"/4.vcf", "/5.vcf", "/2.vcf", "/3.vcf", "/1.vcf"}));
  EXPECT_EQ(store.list_contacts_by_account("acc-2").size(), 1u);
}

}  // namespace
}  // namespace orvane
