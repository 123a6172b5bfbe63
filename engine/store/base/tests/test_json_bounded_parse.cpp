#include "store/base/json_bounded_parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvane {
namespace {

// The tree is built value by value as the text is read: it is the tree the
// library's own parser makes of the same text.
TEST(JsonParseBounded, BuildsTheTreeTheLibraryDoes) {
  const char* const texts[] = {
      R"({"id":"r1","cmd":"status","args":{"a":[1,-2,3.5,1e300,18446744073709551615,true,false,null]}})",
      R"([[],{},"",[[{"k":[{}]}]],"\u00e9\ud83d\ude00 \"q\" \\ \n"])",
      R"("a text of more than fifteen bytes, kept outside its string")",
      R"(  {"b":1,"a":{"z":[1,{"y":2}],"x":"w"}}  )",
      "-0",
      "[0.1,-9223372036854775808,9223372036854775808]",
  };
  for (const char* text : texts) {
    json out;
    EXPECT_EQ(json_parse_bounded(text, JsonBounds{}, out), JsonParse::ok) << text;
    EXPECT_EQ(out, json::parse(text)) << text;
    EXPECT_EQ(out.dump(), json::parse(text).dump()) << text;  // number kinds too
  }
  json out;
  for (const char* text : {"", "[1,]", "{\"a\"}", "[1] 2", "nul", "\"\\ud800\""}) {
    EXPECT_EQ(json_parse_bounded(text, JsonBounds{}, out), JsonParse::invalid) << text;
    EXPECT_TRUE(out.is_discarded()) << text;
  }
}

// Every value counts, of whatever kind and however deep: a text of more
// values than the bound is refused where the bound is passed, with what
// was read before it (the request's id, written first).
TEST(JsonParseBounded, StopsAtTheBoundOnValues) {
  const struct {
    const char* text;
    size_t values;
  } cases[] = {
      {"5", 1},
      {"[]", 1},
      {R"([1,"a",null,true,false,2.5])", 7},
      {R"({"a":{"b":[{}]},"c":"d"})", 5},
      {"[[],[],[[]]]", 5},
  };
  for (const auto& c : cases) {
    json out;
    JsonBounds bounds;
    bounds.max_values = c.values;
    EXPECT_EQ(json_parse_bounded(c.text, bounds, out), JsonParse::ok) << c.text;
    bounds.max_values = c.values - 1;
    EXPECT_EQ(json_parse_bounded(c.text, bounds, out), JsonParse::too_many_values) << c.text;
  }
  std::string many = R"({"id":"r7","args":[)";
  for (int i = 0; i < 100000; ++i) many += i == 0 ? "[]" : ",[]";
  many += "]}";
  json out;
  JsonBounds bounds;
  bounds.max_values = 1000;
  ASSERT_EQ(json_parse_bounded(many, bounds, out), JsonParse::too_many_values);
  EXPECT_EQ(out["id"], "r7");
  EXPECT_EQ(out["args"].size(), 997u);  // the object, its two members and 997 arrays
  // Values past the depth bound are left out and not counted.
  bounds.max_depth = 2;
  EXPECT_EQ(json_parse_bounded(many, bounds, out), JsonParse::too_deep);
  EXPECT_EQ(out, json({{"id", "r7"}, {"args", json::array()}}));
}

// What the tree takes is told as it grows, about as much as the C library
// gives it: many small values take many times their text, a long text
// about itself. A room that says no stops the parse there.
TEST(JsonParseBounded, TellsTheMemoryTheTreeTakesAsItGrows) {
  const std::string arrays = [] {
    std::string text = "[[]";
    for (int i = 0; i < 200000; ++i) text += ",[]";
    return text + "]";
  }();
  const std::string text = json(std::string(1 << 20, 'x')).dump();
  for (const std::string* t : {&arrays, &text}) {
    std::vector<size_t> told;
    JsonBounds bounds;
    bounds.room = [&](size_t bytes) {
      told.push_back(bytes);
      return true;
    };
    json out;
    ASSERT_EQ(json_parse_bounded(*t, bounds, out), JsonParse::ok);
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    if (t == &arrays) {
      EXPECT_GE(told.back(), 20 * t->size());
      EXPECT_GT(told.size(), 100u);  // told as it grew, not only once whole
    } else {
      EXPECT_GE(told.back(), t->size());
      EXPECT_LT(told.back(), t->size() + 1024);
    }
  }
  JsonBounds bounds;
  bounds.room = [](size_t bytes) { return bytes < (1u << 20); };
  json out;
  EXPECT_EQ(json_parse_bounded(arrays, bounds, out), JsonParse::no_room);
  EXPECT_LT(out.size(), 200001u);
  EXPECT_GT(out.size(), 1000u);
  // A small text is told once it is whole, and refused when that is too much.
  bounds.room = [](size_t) { return false; };
  EXPECT_EQ(json_parse_bounded(R"({"id":"x"})", bounds, out), JsonParse::no_room);
}

TEST(JsonParseBounded, RefusesNestingPastTheLimitKeepingTheOuterMembers) {
  const struct {
    std::string text;
    JsonParse expected;
  } cases[] = {
      {R"({"a":[{}]})", JsonParse::ok},                 // three levels
      {R"({"a":[{"b":[]}]})", JsonParse::too_deep},     // four
      {R"([[["deep strings \"[[[[\" are no levels"]]])", JsonParse::ok},
      {"5", JsonParse::ok},
      {R"({"a":)", JsonParse::invalid},
      {R"({"a":[[[[)", JsonParse::too_deep},            // too deep before it ends
  };
  for (const auto& c : cases) {
    json out;
    EXPECT_EQ(json_parse_bounded(c.text, JsonBounds{3}, out), c.expected) << c.text;
  }

  json out;
  ASSERT_EQ(json_parse_bounded(R"({"id":"r1","args":[[[[1]]]],"z":2})", JsonBounds{3}, out),
            JsonParse::too_deep);
  EXPECT_EQ(out["id"], "r1");
  EXPECT_EQ(out["z"], 2);

  // Far past the stack's reach if anything recursed per level.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(json_parse_bounded(deep, JsonBounds{}, out), JsonParse::too_deep);
  EXPECT_EQ(json_parse_bounded(std::string(64, '[') + std::string(64, ']'), JsonBounds{}, out),
            JsonParse::ok);
}

TEST(JsonParseBounded, RefusesAnObjectThatNamesAKeyTwice) {
  const struct {
    std::string text;
    JsonParse expected;
    std::string duplicate;
  } cases[] = {
      {R"({"id":"1","cmd":"status","cmd":"agent_audit_clear"})", JsonParse::duplicate_key, "cmd"},
      {R"({"a":1,"\u0061":2})", JsonParse::duplicate_key, "a"},  // the same key, escaped
      {R"({"args":{"x":[{"k":1},{"y":{"c":1,"d":1,"c":2}}]}})", JsonParse::duplicate_key, "c"},
      {R"({"a":{"b":1,"b":1},"c":1,"c":1})", JsonParse::duplicate_key, "b"},  // the first met
      {R"({"a":{"k":1},"b":{"k":1},"k":[{"k":1},{"k":1}]})", JsonParse::ok, ""},
      {R"({"a":1,"A":2,"a ":3})", JsonParse::ok, ""},
      {R"({"a":1,"a":2)", JsonParse::invalid, ""},
  };
  for (const auto& c : cases) {
    json out;
    std::string duplicate;
    EXPECT_EQ(json_parse_bounded(c.text, JsonBounds{}, out, &duplicate), c.expected) << c.text;
    EXPECT_EQ(duplicate, c.duplicate) << c.text;
  }
  // Objects past the depth limit are left out, not looked into.
  json out;
  EXPECT_EQ(json_parse_bounded(R"({"a":[{"b":1,"b":2}]})", JsonBounds{2}, out),
            JsonParse::too_deep);
}

}  // namespace
}  // namespace orvane
