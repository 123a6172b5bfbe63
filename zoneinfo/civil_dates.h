/*
 * Converts between a calendar date and a day number by counting years from March, which puts the
 * leap day last, in 400-year eras of 146097 days each.
 */
#pragma once
// Dates of the proleptic Gregorian calendar counted in days since
// 1970-01-01, and back.

namespace orvane::zoneinfo {

struct CivilDate {
  long long year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

inline long long civilDays(long long year, int month, int day) {
  long long y = year - (month <= 2);
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  // Days since March 1, with the month lengths coming from integer division: March 1 gives 0, and
  // February 29 gives (153 * 11 + 2) / 5 + 28 = 365.
  long long doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

inline CivilDate civilDate(long long days) {
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long doe = days - era * 146097;
  // Leap days are taken out before dividing by 365, so the era's last day, 146096, gives 145999 /
  // 365 = 399 and not 400.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  date.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.year = yoe + era * 400 + (date.month <= 2);
  return date;
}

inline bool civilLeapYear(long long year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

inline int civilMonthLength(long long year, int month) {
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && civilLeapYear(year) ? 29 : lengths[month - 1];
}

// 0 Sunday .. 6 Saturday; 1970-01-01 was a Thursday.
inline int civilWeekday(long long days) {
  long long w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

}  // namespace orvane::zoneinfo
