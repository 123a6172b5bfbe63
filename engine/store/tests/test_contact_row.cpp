/*
 * Covers the JSON columns of a contact: lists of typed values, postal addresses and group names.
 * The first tests call the converters directly, in both directions. The last one writes a damaged
 * row with raw SQL and reads it through get_contact, so the column handling is checked as well.
 */
#include <gtest/gtest.h>

#include "store/contact_row.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// Writing and reading are not mirror images: the entry with an empty value is written out but
// dropped on the way back, so two values return as one.
TEST(ValuesJson, WritesEveryValueAndReadsBackOnlyNonEmptyOnes) {
  std::vector<ContactValue> values = {{"", "home"}, {"b@x", "work"}};
  EXPECT_EQ(values_json_of(values),
            R"([{"type":"home","value":""},{"type":"work","value":"b@x"}])");
  EXPECT_EQ(values_json_of({}), "[]");

  std::vector<ContactValue> back = values_from(values_json_of(values));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].value, "b@x");
  EXPECT_EQ(back[0].type, "work");
}

TEST(ValuesFrom, ReadsRobustly) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // value, type
  } cases[] = {
      {R"([{"value":"+1"}])", {{"+1", ""}}},
      {R"(["+1",{"value":"+2","type":3},{"value":4},{"type":"cell"}])", {{"+2", ""}}},
      {R"({"value":"+1"})", {}},
      {"garbage", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<ContactValue> got = values_from(c.text);
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].value, c.want[k].first) << c.text;
      EXPECT_EQ(got[k].type, c.want[k].second) << c.text;
    }
  }
}

// The initializer follows the struct's order, from type and po_box to country, while the JSON keys
// come out alphabetically.
TEST(AddressesJsonOf, WritesTheEightPartsInKeyOrder) {
  EXPECT_EQ(addresses_json_of({{"home", "pb", "ext", "st", "city", "reg", "pc", "cty"}}),
            R"([{"city":"city","country":"cty","ext":"ext","po_box":"pb","postal":"pc",)"
            R"("region":"reg","street":"st","type":"home"}])");
}

// Rows whose JSON columns were written by hand, as a damaged database may
// hold them.
TEST(RowContact, ListsReadRobustlyAndNullsAsEmpty) {
  TempDir dir;
  Store store(dir.file("rows.db"));
  std::string err;
  ASSERT_TRUE(store.exec(
      "INSERT INTO accounts(id,email) VALUES('acc-1','me@example.org');"
      "INSERT INTO address_books(id,account_id,path) VALUES('book-1','acc-1','/b/');"
      "INSERT INTO contacts(id,book_id,account_id,uid,href,fn,emails_json,phones_json,"
      "addresses_json,groups_json,dirty,conflict,server_vcard) VALUES('ct-1','book-1','acc-1',"
      "'u','/1.vcf',NULL,'{\"value\":\"a\"}',NULL,"
      "'[7,{\"city\":\"Town\",\"street\":5}]','[\"g\",2,\"h\"]',5,0,NULL)",
      err))
      << err;
  Contact c;
  ASSERT_TRUE(store.get_contact("ct-1", c));
  EXPECT_EQ(c.fn, "");
  EXPECT_TRUE(c.emails.empty());
  EXPECT_TRUE(c.phones.empty());
  // The bare 7 becomes a blank address, so the list has two entries. Values and groups differ
  // here: their unusable entries are dropped.
  ASSERT_EQ(c.addresses.size(), 2u);
  EXPECT_EQ(c.addresses[0].city, "");
  EXPECT_EQ(c.addresses[0].type, "");
  EXPECT_EQ(c.addresses[1].city, "Town");
  EXPECT_EQ(c.addresses[1].street, "");
  EXPECT_EQ(c.groups, (std::vector<std::string>{"g", "h"}));
  EXPECT_TRUE(c.dirty);
  EXPECT_FALSE(c.conflict);
  EXPECT_EQ(c.server_vcard, "");
}

}  // namespace
}  // namespace orvane
