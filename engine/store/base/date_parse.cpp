/*
 * Turns a date text into epoch seconds along one of two paths. A text that starts like YYYY-MM-DD
 * goes to parse_iso, which reads its fields at fixed positions; any other goes to parse_tokens,
 * which tells month, year and zone by their form and the remaining numbers by their order. Both
 * build the time through utc_epoch as if it were UTC, then take the zone's offset off.
 */
#include "store/base/date_parse.h"

#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

#include "store/base/clock.h"
#include "store/base/text.h"

namespace orvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when the n bytes of s starting at pos all exist and are ASCII digits.
bool date_all_digits(const std::string& s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (!is_digit(s[i])) return false;
  return true;
}

// Reads without checking: the caller must know that both bytes exist and are digits.
int two_digits(const std::string& s, size_t pos) { return (s[pos] - '0') * 10 + (s[pos + 1] - '0'); }

int64_t utc_epoch(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm_utc(&tm);
}

bool iso_shaped(const std::string& s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(s[i])) return false;
  return true;
}

// Needs iso_shaped(s) to hold, since the first ten bytes are read unchecked.
int64_t parse_iso(const std::string& s) {
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  int month = two_digits(s, 5), day = two_digits(s, 8);
  int hour = 0, minute = 0, second = 0;
  // The time is taken whole or not at all, whatever bytes separate its parts; "2024-05-01" alone
  // stands for midnight.
  if (s.size() >= 19 && date_all_digits(s, 11, 2) && date_all_digits(s, 14, 2) && date_all_digits(s, 17, 2)) {
    hour = two_digits(s, 11);
    minute = two_digits(s, 14);
    second = two_digits(s, 17);
  }
  int64_t epoch = utc_epoch(year, month, day, hour, minute, second);
  // The shortest zone, a sign and two digits after the 19 bytes of date and time, makes 22.
  if (s.size() < 22) return epoch;
  // Steps over a fraction of a second to the first sign that two digits follow.
  for (size_t k = 19; k < s.size(); ++k) {
    if ((s[k] != '+' && s[k] != '-') || !date_all_digits(s, k + 1, 2)) continue;
    int zh = two_digits(s, k + 1);
    size_t m = (k + 3 < s.size() && s[k + 3] == ':') ? k + 4 : k + 3;
    int zm = date_all_digits(s, m, 2) ? two_digits(s, m) : 0;
    int64_t offset = zh * 3600 + zm * 60;
    // A zone ahead of UTC shows a later clock, so "12:00:00+02:00" is 10:00 UTC.
    return s[k] == '+' ? epoch - offset : epoch + offset;
  }
  return epoch;
}

int month_of(const std::string& tok) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  if (tok.size() != 3) return 0;
  const std::string lower = ascii_lower(tok);
  for (int i = 0; i < 12; ++i)
    if (lower == kMonths[i]) return i + 1;
  return 0;
}

bool all_digits(const std::string& s, size_t from) {
  for (size_t i = from; i < s.size(); ++i)
    if (!is_digit(s[i])) return false;
  return from < s.size();
}

// Value of an all-digit token; false when it does not fit 32 bits.
bool int32_value(const std::string& tok, int32_t& out) {
  int64_t v = 0;
  for (char c : tok) {
    v = v * 10 + (c - '0');
    // Tested after each digit, so v cannot overflow however long the token is.
    if (v > std::numeric_limits<int32_t>::max()) return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

int64_t parse_tokens(const std::string& s) {
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : s) {
    // Colons and commas end a token, so "10:30:05" gives three numbers, while a sign stays with
    // its digits and marks a zone.
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-') {
      cur += c;
    } else if (!cur.empty()) {
      tokens.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  if (tokens.empty()) return -1;

  int month = 0;
  int year = -1;
  int64_t zone = 0;
  std::vector<int32_t> numbers;
  for (const std::string& tok : tokens) {
    if (int m = month_of(tok)) {
      month = m;
    } else if ((tok[0] == '+' || tok[0] == '-') && tok.size() >= 3 && all_digits(tok, 1)) {
      size_t digits = tok.size() - 1;
      if (digits == 3) continue;  // a three-digit zone means nothing
      int64_t hours = two_digits(tok, 1);
      // "+0530" gives 5 hours and 30 minutes, 19800 seconds; "+05" gives hours alone.
      int64_t minutes = digits >= 4 ? two_digits(tok, 3) : 0;
      int64_t offset = hours * 3600 + minutes * 60;
      zone = tok[0] == '-' ? -offset : offset;
    } else if (all_digits(tok, 0)) {
      int32_t v;
      if (!int32_value(tok, v)) return -1;
      // The first four-digit number is the year, and the rest keep their order as day, hour,
      // minute and second: "1 May 2024 10:30:05" leaves 1, 10, 30, 5.
      if (tok.size() == 4 && year < 0) {
        year = v;
      } else {
        numbers.push_back(v);
      }
    }
  }
  if (month == 0 || year < 1901 || numbers.empty()) return -1;
  int day = numbers[0];
  int hour = numbers.size() > 1 ? numbers[1] : 0;
  int minute = numbers.size() > 2 ? numbers[2] : 0;
  int second = numbers.size() > 3 ? numbers[3] : 0;
  // What these limits let through past the calendar, timegm carries over: hour 24 becomes 00:00 of
  // the next day.
  if (day < 1 || day > 31 || hour > 24 || minute > 60 || second > 62) return -1;
  return utc_epoch(year, month, day, hour, minute, second) - zone;
}

}  // namespace

int64_t date_epoch_strict(const std::string& text) {
  if (iso_shaped(text)) return parse_iso(text);
  return parse_tokens(text);
}

}  // namespace orvane
