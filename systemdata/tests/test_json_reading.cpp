// Finding where an element goes at the end of a member's array in a JSON
// text, as the parser reads the same text.

#include "systemdata/json_reading.h"

#include <gtest/gtest.h>

using namespace orvane::systemdata;

namespace {

TEST(JsonReading, MemberArrayEnd) {
  struct Case {
    std::string text;
    Json after;  // the member once 9 is added at the end found; null: none found
  };
  const std::vector<Case> cases = {
      {R"({"events":[]})", {9}},
      {R"({"events": [ ] })", {9}},
      {R"({"events":[1, 2]})", {1, 2, 9}},
      {"{\n  \"a\": 1,\n  \"events\": [\n    {\"x\": [3]}\n  ]\n}\n", {{{"x", {3}}}, 9}},
      // Brackets, quotes and member names inside strings are text.
      {R"({"t":"\"],\"events\":[","events":["]\"",{"events":[7]}]})", {"]\"", {{"events", {7}}}, 9}},
      {R"({"x":"events","events":[1]})", {1, 9}},
      // A name written with escapes is the same name.
      {R"({"\u0065vents":[1]})", {1, 9}},
      // Of a member named twice, the parser keeps the last.
      {R"({"events":[1],"events":[2,3]})", {2, 3, 9}},
      {R"({"events":[1],"a":{"events":[5]}})", {1, 9}},
      {R"({"a":{"events":[5]}})", nullptr},
      {R"({"events":5})", nullptr},
      {R"({"events":{"a":[1]}})", nullptr},
      {R"({"events":[1],"events":null})", nullptr},
      {R"({})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    ASSERT_TRUE(jsonParseObject(c.text, error)) << error;
    std::optional<JsonArrayEnd> end = jsonMemberArrayEnd(c.text, "events");
    ASSERT_EQ(end.has_value(), !c.after.is_null());
    if (!end) continue;
    std::string added = c.text;
    added.insert(end->insertAt, end->empty ? "9" : ",9");
    std::optional<Json> parsed = jsonParseObject(added, error);
    ASSERT_TRUE(parsed) << added;
    EXPECT_EQ((*parsed)["events"], c.after) << added;
  }
}

}  // namespace
