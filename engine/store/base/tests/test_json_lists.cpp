/*
 * Checks that list texts of varied quality read back as strings, that written lists survive a
 * round trip, and that client-sent values are reduced to a list text or an address line.
 */
#include <gtest/gtest.h>

#include "store/base/json_lists.h"

namespace orvane {
namespace {

// A text cut short gives no elements at all, not those before the cut, because a failed parse is
// discarded whole.
TEST(StringListFrom, TakesOnlyStringElementsOfAnArray) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["a",1,"b"])", {"a", "b"}},
      {R"(["",null,{"x":"y"},["z"],"中"])", {"", "中"}},
      {"[]", {}},
      {"", {}},
      {"not json", {}},
      {R"({"a":"b"})", {}},
      {R"("a")", {}},
      {"42", {}},
      {"[\"a\"", {}},      // cut short
      {"[\"\xFF\"]", {}},  // invalid UTF-8 is not JSON
  };
  for (const Case& c : cases) {
    EXPECT_EQ(string_list_from(c.text), c.want) << c.text;
  }
}

TEST(StringListJson, WritesACompactArrayThatReadsBack) {
  EXPECT_EQ(string_list_json({}), "[]");
  EXPECT_EQ(string_list_json({"a", "b \"q\"", "日"}), R"(["a","b \"q\"","日"])");
  // The empty string in the middle must survive as an element of its own.
  std::vector<std::string> items = {"x", "", "y"};
  EXPECT_EQ(string_list_from(string_list_json(items)), items);
  // Invalid UTF-8 is repaired rather than failing the write.
  EXPECT_EQ(string_list_from(string_list_json({"a\xFF"})).size(), 1u);
}

// The two functions differ on mixed input: array_field_json keeps 3 and null, while
// join_address_list drops them. A plain string goes the other way, becoming "[]" in one and
// passing unchanged through the other.
TEST(ClientListFields, KeepListsAndJoinAddresses) {
  struct Case {
    json value;
    std::string array_text;
    std::string addresses;
  } cases[] = {
      {json::array({"a@x", "b@y"}), R"(["a@x","b@y"])", "a@x, b@y"},
      {json::array({"a@x", 3, nullptr, "b@y"}), R"(["a@x",3,null,"b@y"])", "a@x, b@y"},
      {json::array(), "[]", ""},
      {"a@x, b@y", "[]", "a@x, b@y"},
      {nullptr, "[]", ""},
      {json{{"a", "b"}}, "[]", ""},
      {7, "[]", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(array_field_json(c.value), c.array_text) << c.value;
    EXPECT_EQ(join_address_list(c.value), c.addresses) << c.value;
  }
}

}  // namespace
}  // namespace orvane
