/*
 * Pins down how the JSON helpers repair bad UTF-8, write raw values and convert members to C++
 * types. json_sanitize_utf8 is checked on the object it changes in place, json_dump_safe on the
 * text it returns and on what it logs to stderr. Raw values go through both json_dump_safe and
 * json_pieces_safe, whose joined pieces must give the same bytes. The js_value table reads one
 * shared object with defaults unlike the converted values in most rows, so a result shows whether
 * the member or the default was used.
 */
#include "store/base/json_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane {
namespace {

TEST(JsonSanitize, RepairsStringsAndRebuildsObjectsOnlyWhenAKeyChanged) {
  json j = json::object();
  j["ok"] = "fine";
  j["bad"] = std::string("x\xFFy");
  j["list"] = json::array({std::string("\xC0"), 5});
  json_sanitize_utf8(j);
  EXPECT_EQ(j["bad"], "x\xEF\xBF\xBDy");
  EXPECT_EQ(j["list"][0], "\xEF\xBF\xBD");
  EXPECT_EQ(j["list"][1], 5);
  EXPECT_EQ(j["ok"], "fine");

  json k = json::object();
  k[std::string("k\xFF")] = 1;
  k["a"] = 2;
  json_sanitize_utf8(k);
  // Still two members: the repaired key takes the place of the broken one instead of standing
  // beside it.
  EXPECT_EQ(k.size(), 2u);
  EXPECT_EQ(k["k\xEF\xBF\xBD"], 1);
  EXPECT_EQ(k["a"], 2);
}

TEST(JsonSanitize, KeysThatRepairToTheSameTextKeepTheLaterValue) {
  json k = json::object();
  // FE and FF each become U+FFFD, so both keys end up as the same text. The second key is later
  // both in insertion and in byte order, so this test does not tell the two orders apart.
  k[std::string("k\xFE")] = "first";
  k[std::string("k\xFF")] = "second";
  json_sanitize_utf8(k);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k["k\xEF\xBF\xBD"], "second");
}

TEST(JsonDumpSafe, LogsOnlyWhenItHadToRepair) {
  json valid = {{"b", "\xE4\xB8\xAD"}, {"a", 1}};
  testing::internal::CaptureStderr();
  // Keys come out sorted, "a" before "b", although "b" was given first.
  EXPECT_EQ(json_dump_safe(valid), "{\"a\":1,\"b\":\"\xE4\xB8\xAD\"}");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  json invalid = {{"s", std::string("a\xFF")}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(json_dump_safe(invalid), "{\"s\":\"a\xEF\xBF\xBD\"}");
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the very start, so a result of 0 means the log begins
  // with this prefix.
  EXPECT_EQ(err.rfind("orvane: json_dump_safe: dump failed (", 0), 0u) << err;
  EXPECT_NE(err.find("); retrying sanitized\n"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(invalid["s"], std::string("a\xFF"));  // the argument is left alone
}

TEST(JsonRaw, WrittenAsItsTextWhereverItStands) {
  json doc = {{"count", 2},
              {"events", json::array({json_raw(R"({"b":1,"a":"x"})"), json_raw("[]")})},
              {"nested", {{"raw", json_raw("\"\xE4\xB8\xAD\"")}, {"plain", {1, 2}}}},
              {"z", "end"}};
  // Members of doc are sorted, but the raw object keeps "b" before "a", which shows that its text
  // was copied and not parsed and written anew. The UTF-8 bytes stand in an ordinary literal
  // because a raw one would not read the \x escapes.
  const std::string want =
      R"({"count":2,"events":[{"b":1,"a":"x"},[]],"nested":{"plain":[1,2],"raw":")"
      "\xE4\xB8\xAD"
      R"("},"z":"end"})";
  EXPECT_EQ(json_dump_safe(doc), want);
  EXPECT_EQ(json::parse(json_dump_safe(doc))["events"][0]["a"], "x");
  JsonPieces pieces = json_pieces_safe(doc);
  std::string joined;
  for (std::string_view p : pieces.pieces) joined += p;
  EXPECT_EQ(joined, want);
  // size is the number of bytes in all pieces together, not the number of pieces.
  EXPECT_EQ(pieces.size, want.size());
  EXPECT_EQ(json_dump_safe(json_raw("17")), "17");

  // A bad text beside raw values is repaired as anywhere else; the raw
  // values stay as they are.
  doc["z"] = std::string("e\xFF");
  // The repair logs to stderr; the captured text is dropped because the log has its own test
  // above.
  testing::internal::CaptureStderr();
  std::string repaired = json_dump_safe(doc);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(repaired.find("\"z\":\"e\xEF\xBF\xBD\""), std::string::npos) << repaired;
  EXPECT_NE(repaired.find(R"("events":[{"b":1,"a":"x"},[]])"), std::string::npos) << repaired;
}

TEST(JsValue, ConversionTable) {
  json j = {{"t", true},          {"f39", 3.9},        {"fm39", -3.9},        {"s5", "5"},
            {"i", 7},             {"neg", -2},         {"big", 1e300},        {"nbig", -1e300},
            {"nan", std::nan("")}, {"null", nullptr},   {"arr", json::array()}, {"obj", json::object()},
            {"u64", std::numeric_limits<uint64_t>::max()}, {"wide", int64_t{0x100000005}}};
  // int
  EXPECT_EQ(js_value<int>(j, "t", 9), 1);
  // Fractions are cut toward zero: 3.9 gives 3, and -3.9 gives -3 where rounding down would give
  // -4.
  EXPECT_EQ(js_value<int>(j, "f39", 9), 3);
  EXPECT_EQ(js_value<int>(j, "fm39", 9), -3);
  EXPECT_EQ(js_value<int>(j, "s5", 9), 9);
  // Doubles beyond the range stop at the nearest limit, while the integers below wrap to their low
  // bits.
  EXPECT_EQ(js_value<int>(j, "big", 9), std::numeric_limits<int>::max());
  EXPECT_EQ(js_value<int>(j, "nbig", 9), std::numeric_limits<int>::min());
  EXPECT_EQ(js_value<int>(j, "nan", 9), 0);
  EXPECT_EQ(js_value<int>(j, "wide", 9), 5);  // low 32 bits
  // All 64 bits are set, so the low 32 are too, which reads as -1 in an int.
  EXPECT_EQ(js_value<int>(j, "u64", 9), -1);
  // A null member counts as missing here, but asked for as json it comes back as null and not as
  // the default.
  EXPECT_EQ(js_value<int>(j, "null", 9), 9);
  EXPECT_EQ(js_value<int>(j, "missing", 9), 9);
  // long long
  EXPECT_EQ(js_value<long long>(j, "t", 9), 9);
  EXPECT_EQ(js_value<long long>(j, "neg", 9), -2);
  EXPECT_EQ(js_value<long long>(j, "u64", 9), -1);
  EXPECT_EQ(js_value<long long>(j, "big", 9), std::numeric_limits<long long>::max());
  EXPECT_EQ(js_value<long long>(j, "nbig", 9), std::numeric_limits<long long>::min());
  EXPECT_EQ(js_value<long long>(j, "nan", 9), 0);
  EXPECT_EQ(js_value<long long>(j, "fm39", 9), -3);
  // bool
  EXPECT_EQ(js_value<bool>(j, "t", false), true);
  // The nonzero 7 does not count as true.
  EXPECT_EQ(js_value<bool>(j, "i", false), false);
  // text
  EXPECT_EQ(js_value<std::string>(j, "s5", "d"), "5");
  EXPECT_EQ(js_value<std::string>(j, "i", "d"), "d");
  EXPECT_EQ(js_value(j, "missing", "d"), "d");
  // A null default must give "", since building a std::string from a null pointer is undefined.
  EXPECT_EQ(js_value(j, "missing", static_cast<const char*>(nullptr)), "");
  // json
  EXPECT_TRUE(js_value<json>(j, "null", json("d")).is_null());
  EXPECT_EQ(js_value<json>(j, "missing", json("d")), "d");
  // a non-object first argument gives every default
  json arr = json::array({1, 2});
  EXPECT_EQ(js_value<int>(arr, "t", 4), 4);
  EXPECT_EQ(js_value<long long>(arr, "t", 4), 4);
  EXPECT_EQ(js_value<bool>(arr, "t", true), true);
  EXPECT_EQ(js_value<std::string>(arr, "t", "d"), "d");
  EXPECT_EQ(js_value<json>(arr, "t", json(4)), 4);
}

}  // namespace
}  // namespace orvane
