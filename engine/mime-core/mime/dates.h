#pragma once
// The Date field of a received message as epoch seconds. Strict: every
// field must be present once and in range, so a date that reads two ways
// is refused and the digest falls back to the time the caller gives.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane_mime::dates {

struct Time {
  std::int64_t hour = 0, minute = 0, second = 0;
};

// RFC 5322 dates ("Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", two-digit years
// pivoting at 50, any zone word of up to five letters as UTC) and ISO 8601
// date-times ("2024-03-01T10:20:30.5+08:00").
std::optional<std::int64_t> parse_epoch_strict(std::string_view text);

// "h:m" or "h:m:s", each a signed 64-bit decimal integer; no range check.
std::optional<Time> parse_time(std::string_view text);

// "+hhmm" / "-hhmm" (hours at most 23, minutes at most 59) as seconds east
// of UTC, or a word of one to five ASCII letters, read as UTC.
std::optional<std::int64_t> parse_zone(std::string_view text);

// Epoch seconds of a proleptic Gregorian date and time, minus the offset.
// Month, day (against the month's length), and the upper bounds of hour
// (23), minute (59) and second (60) are checked; negative time fields count
// backwards. Nothing when a field is out of range or the result does not
// fit 64 bits.
std::optional<std::int64_t> finish(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                                   std::int64_t minute, std::int64_t second, std::int64_t offset);

}  // namespace orvane_mime::dates
