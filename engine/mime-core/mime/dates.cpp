/*
 * Turns the text of a mail date into epoch seconds, or nothing when it fits no accepted form.
 * parse_epoch_strict tries the ISO form first; if that fails it strips comments, splits the text
 * into tokens and lets take_token sort each one into a Fields record whose slots start empty. Both
 * routes end in finish, which checks the ranges and does the sum in 128 bits. Failure travels as
 * nullopt, and the first refused token ends the attempt.
 */
#include "mime/dates.h"

#include <limits>
#include <string>
#include <vector>

#include "mime/unicode_space.h"

namespace orvane_mime::dates {
namespace {

using i64 = std::int64_t;
using i128 = __int128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// An optional single sign, then at least one digit, fitting 64 bits.
std::optional<i64> parse_i64(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // The magnitude is gathered unsigned, and the negative side reaches one further: 2^63 is allowed
  // after a minus, 2^63 - 1 otherwise.
  std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    // Tested before multiplying, so value * 10 + d can neither pass limit nor wrap.
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  // Negated in 128 bits because a magnitude of 2^63 has no positive 64-bit counterpart.
  return negative ? i64(-i128(value)) : i64(value);
}

// A fixed-width number of the ISO form: all digits, or a sign and digits.
std::optional<i64> fixed_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  return parse_i64(s);
}

bool is_leap(i64 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

i64 days_in_month(i64 year, i64 month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month indexes the table and must be 1 to 12; finish tests that before it calls.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian, year 0
// exists), wide enough for any 64-bit year.
i128 days_from_civil(i64 year, i64 month, i64 day) {
  // Years start in March here, so the leap day is the last day of a year and January and February
  // belong to the year before. 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  i128 y = i128(year) - (month <= 2 ? 1 : 0);
  // Division truncates towards zero, so a negative year is first lowered by 399 to get the floor.
  // That keeps yoe within 0 to 399.
  i128 era = (y >= 0 ? y : y - 399) / 400;
  i128 yoe = y - era * 400;
  i128 doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "hh" and "mm" of an ISO zone, each read like the date's two-digit fields.
std::optional<i64> iso_zone_offset(std::string_view sign, std::string_view hh, std::string_view mm) {
  auto h = fixed_number(hh);
  auto m = fixed_number(mm);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  i64 offset = *h * 3600 + *m * 60;
  return sign == "-" ? -offset : offset;
}

std::optional<i64> iso_zone(std::string_view zone) {
  if (zone.empty() || zone == "Z" || zone == "z") return 0;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  // Five bytes are "+0800" with the minutes at index 3, six are "+08:00" with them at index 4.
  if (zone.size() == 5) return iso_zone_offset(zone.substr(0, 1), zone.substr(1, 2), zone.substr(3, 2));
  if (zone.size() == 6 && zone[3] == ':') {
    return iso_zone_offset(zone.substr(0, 1), zone.substr(1, 2), zone.substr(4, 2));
  }
  return std::nullopt;
}

// "YYYY-MM-DDThh:mm:ss[.fff][zone]", with a space allowed for the "T".
std::optional<i64> parse_iso(std::string_view t) {
  // Nineteen bytes reach to the end of the seconds, so the fixed positions read below all exist.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto year = fixed_number(t.substr(0, 4));
  auto month = fixed_number(t.substr(5, 2));
  auto day = fixed_number(t.substr(8, 2));
  if (!year || !month || !day || (t[10] != 'T' && t[10] != ' ')) return std::nullopt;
  auto time = parse_time(t.substr(11, 8));
  if (!time) return std::nullopt;
  std::size_t i = 19;
  // The fraction is skipped, not rounded: "30.5" counts as 30 seconds.
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  auto offset = iso_zone(trim_unicode_space(t.substr(i)));
  if (!offset) return std::nullopt;
  return finish(*year, *month, *day, time->hour, time->minute, time->second, *offset);
}

// The text with its (nested) comments replaced by one space each; an
// unclosed comment swallows the rest.
std::string without_comments(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '(') {
      if (depth == 0) out += ' ';
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth > 0) {
      // A backslash inside a comment hides the next character, so "\)" does not close it.
      if (c == '\\') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Tokens separated by Unicode white space and commas.
std::vector<std::string_view> tokens_of(std::string_view t) {
  // The tokens are views into t, whose storage must outlive the list.
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) tokens.push_back(t.substr(start, end - start));
  };
  for (std::size_t i = 0; i < t.size();) {
    std::string_view rest = t.substr(i);
    // The length in bytes of the white space starting here, 0 when there is none. One space
    // character may take several bytes.
    std::size_t space = rest.size() - trim_unicode_space_start(rest).size();
    if (space == 0 && t[i] == ',') space = 1;
    if (space == 0) {
      ++i;
      continue;
    }
    flush(i);
    i += space;
    start = i;
  }
  flush(t.size());
  return tokens;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Only whole names match, in either letter case. The caller drops the name without comparing it
// with the date.
bool is_day_name(std::string_view token) {
  static constexpr std::string_view kDays[] = {"mon",    "tue",     "wed",       "thu",      "fri",
                                               "sat",    "sun",     "tues",      "thur",     "thurs",
                                               "monday", "tuesday", "wednesday", "thursday", "friday",
                                               "saturday", "sunday"};
  std::string l = lowered(token);
  for (std::string_view d : kDays) {
    if (l == d) return true;
  }
  return false;
}

// 1 to 12 when the token's first three letters name a month.
std::optional<i64> month_of(std::string_view token) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return std::nullopt;
  std::string l = lowered(token.substr(0, 3));
  for (std::size_t m = 0; m < 12; ++m) {
    if (l == kMonths[m]) return i64(m + 1);
  }
  return std::nullopt;
}

i64 two_digit_year(i64 v) { return v < 50 ? 2000 + v : 1900 + v; }

// What the tokens have given so far. An empty slot has not been read yet, which is how take_number
// notices a second day or year.
struct Fields {
  std::optional<i64> day, month, year, zone;
  std::optional<Time> time;
};

// A token of digits only; false when it clashes with what is already read.
bool take_number(std::string_view token, Fields& f) {
  if (token.size() != 1 && token.size() != 2 && token.size() != 4) return false;
  // The token has at most four characters, all digits, so parse_i64 cannot come back empty.
  i64 v = *parse_i64(token);
  switch (token.size()) {
    case 1:
      if (f.day) return false;
      f.day = v;
      return true;
    case 2:
      // Two digits are the day unless they are too large for one or the day is taken. "1 Jul 03"
      // gives day 1 and then year 2003, while in "99 Jul 1" the 99 becomes 1999 at once.
      if ((!f.year && v >= 32) || f.day) {
        if (f.year) return false;
        f.year = two_digit_year(v);
      } else {
        f.day = v;
      }
      return true;
    default:  // four digits
      if (f.year) return false;
      f.year = v;
      return true;
  }
}

bool take_token(std::string_view token, Fields& f) {
  // Day and month names must be tried before the zone: parse_zone accepts a word of up to five
  // letters, so "Tue" or "Jul" would pass as one.
  if (is_day_name(token)) return true;
  if (!f.month) {
    if (auto m = month_of(token)) {
      f.month = m;
      return true;
    }
  }
  if (!f.time && token.find(':') != std::string_view::npos) {
    f.time = parse_time(token);
    return f.time.has_value();
  }
  bool digits = true;
  for (char c : token) digits = digits && is_digit(c);
  if (digits) return take_number(token, f);
  if (f.zone) return false;
  f.zone = parse_zone(token);
  return f.zone.has_value();
}

}  // namespace

std::optional<i64> finish(i64 year, i64 month, i64 day, i64 hour, i64 minute, i64 second, i64 offset) {
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Zones east of UTC are ahead of it, so the offset is subtracted: 10:52:37 is 39157 seconds, and
  // minus 7200 for +0200 leaves 31957, or 08:52:37. A second of 60 runs into the next minute.
  i128 total = days_from_civil(year, month, day) * 86400 + i128(hour) * 3600 + i128(minute) * 60 + second - offset;
  if (total < std::numeric_limits<i64>::min() || total > std::numeric_limits<i64>::max()) return std::nullopt;
  return i64(total);
}

std::optional<Time> parse_time(std::string_view text) {
  i64 parts[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    // Three parts are stored and another follows, so the text is refused before parts is written
    // past its end.
    if (count == 3) return std::nullopt;
    auto v = parse_i64(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (!v) return std::nullopt;
    parts[count++] = *v;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count < 2) return std::nullopt;
  return Time{parts[0], parts[1], parts[2]};
}

std::optional<i64> parse_zone(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    if (t.size() != 5) return std::nullopt;
    for (char c : t.substr(1)) {
      if (!is_digit(c)) return std::nullopt;
    }
    i64 hours = (t[1] - '0') * 10 + (t[2] - '0');
    i64 minutes = (t[3] - '0') * 10 + (t[4] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    // "-0530" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
    i64 offset = hours * 3600 + minutes * 60;
    return t[0] == '-' ? -offset : offset;
  }
  if (t.empty() || t.size() > 5) return std::nullopt;
  for (char c : t) {
    if (!is_alpha(c)) return std::nullopt;
  }
  return 0;
}

std::optional<i64> parse_epoch_strict(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  if (auto iso = parse_iso(t)) return iso;
  Fields f;
  // Kept in a variable because the tokens point into it for the whole loop.
  std::string plain = without_comments(t);
  for (std::string_view token : tokens_of(plain)) {
    if (!take_token(token, f)) return std::nullopt;
  }
  // Only the zone may be missing; the time is then read as UTC.
  if (!f.day || !f.month || !f.year || !f.time) return std::nullopt;
  return finish(*f.year, *f.month, *f.day, f.time->hour, f.time->minute, f.time->second, f.zone.value_or(0));
}

}  // namespace orvane_mime::dates
