/*
 * Checks the shape of now_iso's text and that gmtime_utc and timegm_utc undo each other, including
 * a month past December.
 */
#include "store/base/clock.h"

#include <gtest/gtest.h>


namespace orvane {
namespace {

TEST(Clock, IsoTextAndBreakdownAgree) {
  std::string iso = now_iso();
  ASSERT_EQ(iso.size(), 20u) << iso;
  EXPECT_EQ(iso[4], '-');
  EXPECT_EQ(iso[10], 'T');
  EXPECT_EQ(iso[19], 'Z');

  std::tm tm{};
  gmtime_utc(1709288430, tm);  // 2024-03-01T10:20:30Z
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 10);
  EXPECT_EQ(timegm_utc(&tm), 1709288430);

  std::tm rolled{};
  rolled.tm_year = 124;
  rolled.tm_mon = 12;  // month 13 of 2024
  rolled.tm_mday = 1;
  EXPECT_EQ(timegm_utc(&rolled), 1735689600);  // 2025-01-01
}

}  // namespace
}  // namespace orvane
