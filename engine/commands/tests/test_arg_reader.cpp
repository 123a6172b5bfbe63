/*
 * Checks how ArgReader turns JSON command arguments into typed values. A read returns a value even
 * when the argument is wrong, mostly the default, and leaves the mistake on the reader, so error()
 * and refusal() mean something only after the reads. The first test runs a table of single reads,
 * each on a fresh reader; the second covers several mistakes on one reader and arguments that are
 * not an object.
 */
#include "commands/arg_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "runtime/engine.h"

namespace orvane {
namespace {

// One read of one key of {"k": value}: what it gives and the mistake it
// records ("" for none).
struct Read {
  const char* name;
  // A discarded value means the key is left out of the arguments altogether, unlike nullptr, which
  // passes an explicit null.
  json value;
  std::function<json(ArgReader&)> read;
  json expected;
  std::string error;
};

TEST(ArgReader, ReadsEachTypeAndNamesTheKeyOfAWrongOne) {
  auto text = [](ArgReader& in) { return json(in.text("k", "def")); };
  auto required = [](ArgReader& in) { return json(in.required_text("k")); };
  // A path with a control character comes back unchanged although the mistake is recorded, so the
  // returned text alone does not show that it was refused.
  auto folder = [](ArgReader& in) { return json(in.folder_path("k")); };
  // The row 0x100000000 + 993 would become 993 if cut to 32 bits, the same as the default, so only
  // the expected "k out of range" tells a range check from silent truncation.
  auto port = [](ArgReader& in) { return json(in.integer<int>("k", 993)); };
  // As a double, 2^63 is one past the largest int64_t and must be refused, while -2^63 is exactly
  // the smallest and must be accepted.
  auto epoch = [](ArgReader& in) { return json(in.integer<int64_t>("k", -1)); };
  // The caller's message replaces "k out of range" even for a value too big for int64_t, but a
  // fraction such as 1.5 is still reported as not an integer.
  auto days = [](ArgReader& in) { return json(in.integer_within("k", 9, 0, 3650, "k: 0 to 3650")); };
  auto flag = [](ArgReader& in) { return json(in.flag("k", true)); };
  auto number = [](ArgReader& in) { return json(in.number("k", 0.5)); };
  auto array = [](ArgReader& in) { return in.array("k"); };
  auto object = [](ArgReader& in) { return in.object("k"); };
  // One element of the wrong type empties the whole result: ["a", 1] gives [], not ["a"].
  auto texts = [](ArgReader& in) { return json(in.texts("k")); };
  const json absent(json::value_t::discarded);
  const Read reads[] = {
      {"text", "x", text, "x", ""},
      {"text absent", absent, text, "def", ""},
      {"text null", nullptr, text, "def", ""},
      {"text given a number", 5, text, "def", "k must be a string"},
      {"required text", "x", required, "x", ""},
      {"required text empty", "", required, "", "k required"},
      {"required text absent", absent, required, "", "k required"},
      {"required text given a boolean", false, required, "", "k must be a string"},
      {"folder", "A/B", folder, "A/B", ""},
      {"folder with a line break", "A\nB", folder, "A\nB", "k must not contain a control character"},
      {"folder with DEL", "A\x7F", folder, "A\x7F", "k must not contain a control character"},
      {"folder empty", "", folder, "", "k required"},
      {"integer", 1143, port, 1143, ""},
      {"integer written with a zero fraction", 25.0, port, 25, ""},
      {"integer absent", absent, port, 993, ""},
      {"integer given as text", "1143", port, 993, "k must be an integer"},
      {"integer given a fraction", 2.5, port, 993, "k must be an integer"},
      {"integer given a boolean", true, port, 993, "k must be an integer"},
      {"integer past int", int64_t{0x100000000} + 993, port, 993, "k out of range"},
      {"integer below int", -3e9, port, 993, "k out of range"},
      {"int64", int64_t{1} << 40, epoch, int64_t{1} << 40, ""},
      {"int64 past its range", std::numeric_limits<uint64_t>::max(), epoch, -1, "k out of range"},
      {"int64 past its range as a double", 0x1p63, epoch, -1, "k out of range"},
      {"int64 lowest as a double", -0x1p63, epoch, std::numeric_limits<int64_t>::min(), ""},
      {"integer within bounds", 3650, days, 3650, ""},
      {"integer below the bounds", -1, days, 9, "k: 0 to 3650"},
      {"integer past the bounds and int64", std::numeric_limits<uint64_t>::max(), days, 9,
       "k: 0 to 3650"},
      {"integer past the bounds given a fraction", 1.5, days, 9, "k must be an integer"},
      {"number", 12.9, number, 12.9, ""},
      {"number given as text", "12", number, 0.5, "k must be a number"},
      {"flag", false, flag, false, ""},
      {"flag given as text", "false", flag, true, "k must be a boolean"},
      {"flag given a number", 0, flag, true, "k must be a boolean"},
      {"array", json::array({1}), array, json::array({1}), ""},
      {"array absent", absent, array, json::array(), ""},
      {"array given an object", json::object(), array, json::array(), "k must be an array"},
      {"object", json{{"a", 1}}, object, json{{"a", 1}}, ""},
      {"object given an array", json::array(), object, json::object(), "k must be an object"},
      {"texts", json::array({"a", "b"}), texts, json::array({"a", "b"}), ""},
      {"texts with a number", json::array({"a", 1}), texts, json::array(),
       "k must be an array of strings"},
      {"texts given a text", "a", texts, json::array(), "k must be an array"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    const json args = r.value.is_discarded() ? json::object() : json{{"k", r.value}};
    ArgReader in(args);
    // The read has to come first, since it is what records the mistake compared below.
    EXPECT_EQ(r.read(in), r.expected);
    EXPECT_EQ(in.error(), r.error);
    if (r.error.empty()) {
      EXPECT_EQ(in.refusal("q"), std::nullopt);
    } else {
      EXPECT_EQ(in.refusal("q", "acc-1"), Engine::fail("q", "protocol", r.error, false, "acc-1"));
    }
  }
}

TEST(ArgReader, KeepsTheFirstMistakeAndRefusesArgsThatAreNoObject) {
  const json args{{"a", 1}, {"b", "x"}};
  ArgReader in(args);
  in.text("a");
  in.integer<int>("b", 0);
  in.refuse("own check");
  EXPECT_EQ(in.error(), "a must be a string");

  const json none = json::object();
  ArgReader own(none);
  own.refuse("own check");
  // A missing optional key is no mistake, and reading it must not clear the one already recorded.
  own.text("missing");
  EXPECT_EQ(own.error(), "own check");

  for (const json& given : {json::array({1}), json("x"), json(3)}) {
    ArgReader list(given);
    // Reads on a non-object still fall back to their default, and the mistake names the arguments
    // as a whole rather than the key.
    EXPECT_EQ(list.text("k", "d"), "d");
    EXPECT_EQ(list.error(), "args must be an object") << given;
  }
  const json array = json::array();
  // No read is made here: the constructor itself records the mistake, with its second argument in
  // place of "args". An empty array is refused too.
  EXPECT_EQ(ArgReader(array, "event").error(), "event must be an object");
  // A default-constructed json is null, which counts as no arguments given rather than as a wrong
  // type.
  const json left_out;
  EXPECT_TRUE(ArgReader(left_out).ok());
}

}  // namespace
}  // namespace orvane
