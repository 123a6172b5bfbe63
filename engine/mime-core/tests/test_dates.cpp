#include "mime/dates.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <random>
#include <string>

namespace orvane_mime::dates {
namespace {

using i64 = std::int64_t;
constexpr i64 kMin = std::numeric_limits<i64>::min();
constexpr i64 kMax = std::numeric_limits<i64>::max();

struct EpochCase {
  std::string text;
  std::optional<i64> epoch;
};

TEST(ParseEpochStrict, Rfc5322AndIsoForms) {
  const EpochCase cases[] = {
      {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", 1057049557},
      // ISO 8601
      {"2024-03-01T10:20:30Z", 1709288430},
      {"2024-03-01 10:20:30", 1709288430},
      {"  2024-03-01T10:20:30z  ", 1709288430},
      {"2024-03-01T10:20:30.123456+08:00", 1709259630},
      {"2024-03-01T10:20:30-0530", 1709308230},
      {"2024-03-01T10:20:30+08", std::nullopt},      // three-character zone
      {"2024-03-01", std::nullopt},                  // no time
      {"2024-03-01t10:20:30", std::nullopt},         // only an upper-case T
      {"2024-02-30T10:20:30Z", std::nullopt},        // day past the month
      {"2024-03-01T10:20:30+24:00", std::nullopt},   // zone hour out of range
      // two-digit years pivot at 50; every field once only
      {"Mon, 2 Jan 06 15:04:05 -0700", 1136239445},
      {"2 January 2006 15:04:05", 1136214245},
      {"1 Jan 49 00:00:00", 2493072000},
      {"1 Jan 50 00:00:00", -631152000},
      {"33 Jan 2024 10:00", std::nullopt},  // 33 is the year 2033, then 2024 is a second year
      {"Jul 1 2003 10:52:37", 1057056757},
      {"Jul 2003 01 10:52:37", 1057056757},
      {"1 Jul 2003 10:52 11:00", std::nullopt},  // a second time
      // a time is required, and range-checked
      {"1 Jul 2003", std::nullopt},
      {"1 Jul 2003 10:52", 1057056720},
      {"1 Jul 2003 24:00:00", std::nullopt},
      {"31 Apr 2003 10:00", std::nullopt},
      {"1 Jul 2003 10:52:60", 1057056780},  // a leap second is the next minute's first
      {"29 Feb 2023 10:00", std::nullopt},
      {"29 Feb 2024 10:00", 1709200800},
      {"31 Dec 1969 23:59:59 +0000", -1},
      // zones: one numeric zone or one word of up to five letters
      {"1 Jul 2003 10:52:37 +0200 GMT", std::nullopt},
      {"1 Jul 2003 10:52:37 Europe", std::nullopt},
      {"1 Jul 2003 10:52:37 XYZ", 1057056757},
      {"1 Jul 2003 10:52:37 +02", std::nullopt},
      {"Tue. 1 Jul 2003 10:52:37", std::nullopt},  // neither a day name nor a zone word
      // comments, Unicode white space and commas
      {"1 Jul 2003 (a (nested) \\) comment) 10:52:37", 1057056757},
      {"1\xC2\xA0Jul\xE3\x80\x80" "2003,10:52:37", 1057056757},
      {"1 Jul 2003 10:52:37 (unclosed", 1057056757},
      {"   ", std::nullopt},
      {"(only a comment)", std::nullopt},
      {"", std::nullopt},
      // time fields that overflow 64 bits fail instead of wrapping
      {"1 Jul 2003 -9223372036854775808:00", std::nullopt},
      {"1 Jul 2003 00:-9223372036854775808", std::nullopt},
      {"1 Jan 1969 00:00:-9223372036854775808", std::nullopt},  // the sum passes the minimum
      {"1 Jul 2003 00:00:-9223372036854775808", -9223372035797758208},  // still fits
      {"1 Jul 2003 9223372036854775808:00", std::nullopt},
  };
  for (const EpochCase& c : cases) {
    EXPECT_EQ(parse_epoch_strict(c.text), c.epoch) << c.text;
  }
}

TEST(ParseTime, TwoOrThreeSignedParts) {
  struct Case {
    std::string text;
    std::optional<Time> time;
  } cases[] = {
      {"10:52:37", Time{10, 52, 37}},
      {"10:52", Time{10, 52, 0}},
      {"+1:-2:03", Time{1, -2, 3}},
      {"99:99:99", Time{99, 99, 99}},  // no range check here
      {"9223372036854775807:-9223372036854775808", Time{kMax, kMin, 0}},
      {"9223372036854775808:00", std::nullopt},
      {"10", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"1::2", std::nullopt},
      {"+-1:00", std::nullopt},
      {"-:00", std::nullopt},
      {"1a:00", std::nullopt},
      {" 1:00", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = parse_time(c.text);
    ASSERT_EQ(t.has_value(), c.time.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->hour, c.time->hour) << c.text;
      EXPECT_EQ(t->minute, c.time->minute) << c.text;
      EXPECT_EQ(t->second, c.time->second) << c.text;
    }
  }
}

TEST(ParseZone, NumericOrShortWord) {
  const EpochCase cases[] = {
      {"+0800", 28800}, {"-0530", -19800}, {" GMT ", 0},        {"CEST", 0},
      {"Z", 0},         {"+2359", 86340},  {"+2400", std::nullopt}, {"+0060", std::nullopt},
      {"+08", std::nullopt}, {"+08:00", std::nullopt}, {"Europe", std::nullopt}, {"X1", std::nullopt},
      {"", std::nullopt},
  };
  for (const EpochCase& c : cases) {
    EXPECT_EQ(parse_zone(c.text), c.epoch) << c.text;
  }
}

TEST(Finish, MatchesTimegmForCommonEraYears) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::tm tm{};
    tm.tm_year = int(rng() % 9999 + 1) - 1900;
    tm.tm_mon = int(rng() % 12);
    tm.tm_mday = int(rng() % 28 + 1);
    tm.tm_hour = int(rng() % 24);
    tm.tm_min = int(rng() % 60);
    tm.tm_sec = int(rng() % 60);
    std::tm copy = tm;
    i64 expected = i64(timegm(&copy));
    EXPECT_EQ(finish(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0), expected);
  }
}

TEST(Finish, RangesNegativeFieldsAndOverflow) {
  // Year 0 exists and is a leap year; years run on into negative numbers.
  EXPECT_EQ(finish(0, 1, 1, 0, 0, 0, 0), -62167219200);
  EXPECT_TRUE(finish(0, 2, 29, 0, 0, 0, 0));
  EXPECT_FALSE(finish(1900, 2, 29, 0, 0, 0, 0));
  EXPECT_EQ(finish(-1, 12, 31, 23, 59, 59, 0), *finish(0, 1, 1, 0, 0, 0, 0) - 1);
  // Negative time fields count backwards; the offset is subtracted.
  EXPECT_EQ(finish(2003, 7, 1, -1, 0, 0, 0), finish(2003, 6, 30, 23, 0, 0, 0));
  EXPECT_EQ(finish(2003, 7, 1, 10, 0, 0, 3600), finish(2003, 7, 1, 9, 0, 0, 0));
  EXPECT_FALSE(finish(2003, 0, 1, 0, 0, 0, 0));
  EXPECT_FALSE(finish(2003, 13, 1, 0, 0, 0, 0));
  EXPECT_FALSE(finish(2003, 1, 0, 0, 0, 0, 0));
  EXPECT_FALSE(finish(2003, 1, 1, 0, 60, 0, 0));
  EXPECT_FALSE(finish(2003, 1, 1, 0, 0, 61, 0));
  // Results beyond 64 bits fail rather than wrap.
  EXPECT_FALSE(finish(kMax, 12, 31, 0, 0, 0, 0));
  EXPECT_FALSE(finish(kMin, 1, 1, 0, 0, 0, 0));
  EXPECT_FALSE(finish(1970, 1, 1, kMin, 0, 0, 0));
  EXPECT_FALSE(finish(1970, 1, 1, 0, 0, 0, kMin));
  EXPECT_EQ(finish(1970, 1, 1, 0, 0, kMin + 1, 0), kMin + 1);
}

}  // namespace
}  // namespace orvane_mime::dates
