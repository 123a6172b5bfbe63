#include "dav/contact_json.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

Contact sample() {
  Contact c;
  c.id = "ct-1";
  c.book_id = "book-1";
  c.account_id = "acc";
  c.uid = "u1";
  c.href = "/ab/u1.vcf";
  c.etag = "\"7\"";
  c.vcard = "BEGIN:VCARD\r\n";
  c.fn = "Jane Doe";
  c.family_name = "Doe";
  c.given_name = "Jane";
  c.org = "Acme";
  c.title = "CTO";
  c.birthday = "1990-01-02";
  c.note = "n";
  c.rev = "20240101T000000Z";
  c.emails = {{"jane@example.com", "work"}};
  c.phones = {{"+1 5", ""}};
  c.addresses = {{"home", "Box 5", "Apt 2", "Main St 1", "Springfield", "IL", "62701", "USA"}};
  c.groups = {"friends"};
  c.dirty = true;
  return c;
}

TEST(ContactJson, DisplayName) {
  struct Case {
    std::string fn, given, family;
    std::vector<ContactValue> emails;
    std::string shown;
  } cases[] = {
      {"Ann", "Jane", "Doe", {{"x", ""}}, "Ann"},
      {"", "Jane", "Doe", {{"x", ""}}, "Jane Doe"},
      {"", "", "Doe", {}, "Doe"},
      {"", "Jane", "", {}, "Jane"},
      {"", "", "", {{"x", "work"}, {"y", ""}}, "x"},
      {"", "", "", {}, ""},
  };
  for (const Case& t : cases) {
    Contact c;
    c.fn = t.fn;
    c.given_name = t.given;
    c.family_name = t.family;
    c.emails = t.emails;
    EXPECT_EQ(contact_display_name(c), t.shown);
    EXPECT_EQ(contact_json(c, false)["fn"], t.shown);
  }
}

TEST(ContactJson, FormattedAddress) {
  ContactAddress a{"work", "Box 5", "Apt 2", "Main St 1", "Springfield", "", "", ""};
  EXPECT_EQ(a.formatted(), "Apt 2 Box 5 Main St 1 Springfield");
  EXPECT_EQ((ContactAddress{"home", "", "", "", "", "", "", "France"}).formatted(), "France");
  EXPECT_EQ((ContactAddress{"home", "", "", "", "", "", "", ""}).formatted(), "");
}

TEST(ContactJson, ShortAndFullForms) {
  Contact c = sample();
  json s = contact_json(c, false);
  json expected_short = json::parse(R"({
    "account_id": "acc", "birthday": "1990-01-02", "book_id": "book-1", "conflict": false, "dirty": true,
    "emails": [{"type": "work", "value": "jane@example.com"}], "etag": "\"7\"", "family_name": "Doe",
    "fn": "Jane Doe", "given_name": "Jane", "groups": ["friends"], "href": "/ab/u1.vcf", "id": "ct-1",
    "note": "n", "org": "Acme", "phones": [{"type": "", "value": "+1 5"}], "title": "CTO", "uid": "u1",
    "addresses": [{"city": "Springfield", "country": "USA", "ext": "Apt 2",
                   "formatted": "Apt 2 Box 5 Main St 1 Springfield IL 62701 USA", "po_box": "Box 5",
                   "postal": "62701", "region": "IL", "street": "Main St 1", "type": "home"}]})");
  EXPECT_EQ(s, expected_short);

  json f = contact_json(c, true);
  json extra = f;
  extra.erase("rev");
  extra.erase("server_vcard");
  extra.erase("vcard");
  EXPECT_EQ(extra, expected_short);
  EXPECT_EQ(f["rev"], "20240101T000000Z");
  EXPECT_EQ(f["server_vcard"], "");  // present even when empty
  EXPECT_EQ(f["vcard"], "BEGIN:VCARD\r\n");

  json empty = contact_json(Contact{}, true);
  EXPECT_EQ(empty.size(), 22u);
  EXPECT_TRUE(empty["emails"].is_array() && empty["emails"].empty());
  EXPECT_TRUE(empty["groups"].is_array() && empty["addresses"].is_array());
}

TEST(ContactJson, AddressBook) {
  AddressBook b{"book-1", "acc", "/ab/", "Main", "d", true, "ct", ""};
  EXPECT_EQ(address_book_json(b), json::parse(R"({"account_id": "acc", "ctag": "ct", "description": "d",
      "has_sync_token": false, "id": "book-1", "name": "Main", "path": "/ab/", "read_only": true})"));
  b.sync_token = "zq-token-9";
  json j = address_book_json(b);
  EXPECT_EQ(j["has_sync_token"], true);
  EXPECT_EQ(j.dump().find("zq-token-9"), std::string::npos);
}

TEST(ContactJson, ApplyTextFields) {
  struct Case {
    const char* edit;
    std::string fn;
  } cases[] = {
      {R"({"fn": null})", "Jane Doe"},  {R"({"fn": 5})", "Jane Doe"},   {R"({"fn": {"a": 1}})", "Jane Doe"},
      {R"({"fn": ""})", ""},            {R"({"fn": " x\n"})", " x\n"}, {R"({})", "Jane Doe"},
  };
  for (const Case& t : cases) {
    Contact c = sample();
    contact_apply_json(json::parse(t.edit), c);
    EXPECT_EQ(c.fn, t.fn) << t.edit;
  }
  Contact c = sample();
  contact_apply_json(json::parse(R"({"family_name": "Roe", "given_name": "Ann", "org": "O", "title": "T",
      "birthday": "19800101", "note": "hi"})"),
                     c);
  EXPECT_EQ(c.family_name, "Roe");
  EXPECT_EQ(c.given_name, "Ann");
  EXPECT_EQ(c.org, "O");
  EXPECT_EQ(c.title, "T");
  EXPECT_EQ(c.birthday, "19800101");  // not normalised
  EXPECT_EQ(c.note, "hi");
}

TEST(ContactJson, ApplyIgnoresNonObjectsAndUnlistedKeys) {
  for (const char* edit : {R"([1, 2])", R"("fn")", "null", "7",
                           R"({"uid": "x", "id": "y", "href": "/h", "etag": "e", "vcard": "v", "rev": "r",
                               "dirty": false, "conflict": true, "account_id": "z", "server_vcard": "s"})"}) {
    Contact c = sample();
    contact_apply_json(json::parse(edit), c);
    EXPECT_EQ(contact_json(c, true), contact_json(sample(), true)) << edit;
  }
}

TEST(ContactJson, ApplyLists) {
  Contact c = sample();
  contact_apply_json(json::parse(R"({"emails": ["x", {"value": "y", "type": "WORK"}, {"type": "home"}, 7, ""],
                                     "phones": null})"),
                     c);
  ASSERT_EQ(c.emails.size(), 2u);
  EXPECT_EQ(c.emails[0].value, "x");
  EXPECT_EQ(c.emails[0].type, "");
  EXPECT_EQ(c.emails[1].value, "y");
  EXPECT_EQ(c.emails[1].type, "work");
  EXPECT_TRUE(c.phones.empty());

  c = sample();
  contact_apply_json(json::parse(R"({"emails": "a@b", "addresses": null, "groups": null})"), c);
  EXPECT_TRUE(c.emails.empty());
  EXPECT_EQ(c.addresses.size(), 1u);
  EXPECT_EQ(c.groups.size(), 1u);

  c = sample();
  contact_apply_json(json::parse(R"({"addresses": [], "groups": []})"), c);
  EXPECT_TRUE(c.addresses.empty());
  EXPECT_TRUE(c.groups.empty());

  c = sample();
  contact_apply_json(json::parse(R"({"addresses": [{"type": "HOME"}, {"city": "Oslo"}, "x",
                                     {"type": "Work", "street": 5, "country": "NO"}],
                                     "groups": ["a", "", 5, "a", null]})"),
                     c);
  ASSERT_EQ(c.addresses.size(), 2u);
  EXPECT_EQ(c.addresses[0].city, "Oslo");
  EXPECT_EQ(c.addresses[0].type, "");
  EXPECT_EQ(c.addresses[1].type, "work");
  EXPECT_EQ(c.addresses[1].street, "");
  EXPECT_EQ(c.addresses[1].country, "NO");
  EXPECT_EQ(c.groups, (std::vector<std::string>{"a", "a"}));
}

TEST(ContactJson, ValuesFromJson) {
  EXPECT_TRUE(values_from_json(json::object()).empty());
  EXPECT_TRUE(values_from_json(json("x")).empty());
  std::vector<ContactValue> v = values_from_json(json::parse(R"([" x ", " x ", {"value": "y", "type": "\u00c4B"}])"));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].value, " x ");  // not trimmed, duplicates stay
  EXPECT_EQ(v[2].type, "\xC3\x84" "b");  // ASCII-only lower-casing
}

}  // namespace
}  // namespace orvane
