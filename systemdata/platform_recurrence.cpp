#include "systemdata/platform_recurrence.h"

#include "zoneinfo/civil_dates.h"
#include "zoneinfo/zone_database.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace orvane::systemdata {

using namespace zoneinfo;

static constexpr double kDayMs = 86400000.0;
// Zone offsets stay within a day of UTC; starting this much early is safe.
static constexpr double kZoneSlackMs = 2 * kDayMs;

namespace {

// The dates an all-day event spans: its stored times apart in whole days,
// and at least one, the date it starts on, also when its end is that same
// date or before it. Times stored at another zone's midnights are days
// apart give or take that zone's changes of the clocks, and an end stored
// within the last day still takes that day in.
static double daysSpanned(const PlatformEvent& event) {
  double span = event.endMs - event.startMs;
  if (!(span > 0)) return 1;
  return std::max(1.0, std::round(span / kDayMs));
}

// One series as it steps: from its first occurrence's wall-clock reading,
// in its zone or, for a floating event, in civil time. An event without a
// rule is a series of one step.
struct Series {
  const PlatformEvent& event;
  const TimeZone* zone = nullptr;  // none: civil time
  double firstWall = 0;            // ms, read as if UTC
  double days = 0;                 // all-day events: the dates they span
  CivilDate firstDate;
  double timeOfDay = 0;      // ms after the first day's midnight
  long long firstMonth = 0;  // year × 12 + month − 1

  explicit Series(const PlatformEvent& event) : event(event) {
    if (event.allDay) zone = timeZoneLocal().zone;
    else if (!event.timezone.empty()) zone = timeZoneNamed(event.timezone);
    firstWall = wallOf(event.startMs);
    double day = std::floor(firstWall / kDayMs);
    if (event.allDay) {
      firstWall = day * kDayMs;
      days = daysSpanned(event);
    }
    firstDate = civilDate(static_cast<long long>(day));
    timeOfDay = firstWall - day * kDayMs;
    firstMonth = firstDate.year * 12 + firstDate.month - 1;
  }

  const RecurrenceRule& rule() const { return *event.rule; }

  bool byDays() const { return rule().frequency <= 1; }
  double periodMs() const {
    return kDayMs * (rule().frequency == 0 ? 1 : 7) * static_cast<double>(rule().interval);
  }
  long long periodMonths() const { return rule().interval * (rule().frequency == 2 ? 1 : 12); }

  double wallOf(double utcMs) const {
    if (!zone) return utcMs;
    return utcMs + 1000.0 * static_cast<double>(timeZoneOffset(
                                *zone, static_cast<int64_t>(std::floor(utcMs / 1000))));
  }
  double utcOf(double wallMs) const {
    if (!zone) return wallMs;
    int64_t seconds = static_cast<int64_t>(std::floor(wallMs / 1000));
    return wallMs - 1000.0 * static_cast<double>(seconds - timeZoneUtcOf(*zone, seconds));
  }

  // The wall-clock start of step k; none when its month lacks the day; the
  // end of time (kCalendarLatestMs) once past the year 9999.
  std::optional<double> stepWall(long long k) const {
    if (byDays())
      return std::min(firstWall + static_cast<double>(k) * periodMs(), kCalendarLatestMs);
    long long month = firstMonth + k * periodMonths();
    long long year = month / 12;
    int monthOfYear = static_cast<int>(month % 12) + 1;
    if (year > 9999) return kCalendarLatestMs;
    if (firstDate.day > civilMonthLength(year, monthOfYear)) return std::nullopt;
    return static_cast<double>(civilDays(year, monthOfYear, firstDate.day)) * kDayMs + timeOfDay;
  }

  // Whether every step has an occurrence (no step lands on a missing day).
  bool everyStepOccurs() const {
    if (rule().frequency == 2) return firstDate.day <= 28;
    if (rule().frequency == 3) return !(firstDate.month == 2 && firstDate.day == 29);
    return true;
  }

  // The first step that may reach `targetMs` or later: every step before it
  // starts earlier. Long series thus start stepping near the window instead
  // of at their first occurrence.
  long long firstStepFrom(double targetMs) const {
    double target = std::min(targetMs, kCalendarLatestMs) - kZoneSlackMs;
    if (!(target > firstWall)) return 0;
    if (byDays()) return static_cast<long long>(std::floor((target - firstWall) / periodMs()));
    CivilDate date = civilDate(static_cast<long long>(std::floor(target / kDayMs)));
    return (date.year * 12 + date.month - 1 - firstMonth) / periodMonths();
  }

  // The occurrences of steps 0 to `step` − 1, counting no further than `limit`.
  long long occurrencesBefore(long long step, long long limit) const {
    if (everyStepOccurs()) return step;
    long long found = 0;
    for (long long k = 0; k < step && found < limit; ++k)
      if (stepWall(k)) ++found;
    return found;
  }

  // The occurrence of step `k`, whose start reads `wall`. The first
  // occurrence of a timed event is the event itself, even in the repeated
  // hour of autumn, which a wall-clock reading alone cannot tell apart.
  Occurrence occurrence(long long k, double wall) const {
    if (event.allDay) return {utcOf(wall), utcOf(wall + days * kDayMs)};
    double start = k == 0 ? event.startMs : utcOf(wall);
    return {start, start + (event.endMs - event.startMs)};
  }
};

}  // namespace

static bool overlaps(double start, double end, double windowStart, double windowEnd) {
  if (start >= windowEnd) return false;
  return end > windowStart || (end <= start && start >= windowStart);
}

std::vector<Occurrence> recurrenceOccurrences(const PlatformEvent& event, double windowStartMs,
                                              double windowEndMs) {
  // Most events are timed and single: their one occurrence is as stored.
  if (!event.rule && !event.allDay) {
    if (overlaps(event.startMs, event.endMs, windowStartMs, windowEndMs))
      return {{event.startMs, event.endMs}};
    return {};
  }
  Series series(event);
  if (!event.rule) {
    Occurrence only = series.occurrence(0, series.firstWall);
    if (overlaps(only.startMs, only.endMs, windowStartMs, windowEndMs)) return {only};
    return {};
  }
  const RecurrenceRule& rule = *event.rule;
  double duration = event.endMs - event.startMs;
  long long step = series.firstStepFrom(windowStartMs - std::max(duration, 0.0));
  long long produced = 0;
  if (rule.occurrenceCount) produced = series.occurrencesBefore(step, *rule.occurrenceCount);
  std::vector<Occurrence> occurrences;
  for (; static_cast<long long>(occurrences.size()) < kMaxOccurrences; ++step) {
    std::optional<double> wall = series.stepWall(step);
    if (!wall) continue;
    if (*wall >= kCalendarLatestMs) break;
    Occurrence next = series.occurrence(step, *wall);
    if (next.startMs >= windowEndMs) break;
    if (rule.endMs && next.startMs > *rule.endMs) break;
    if (rule.occurrenceCount && produced >= *rule.occurrenceCount) break;
    ++produced;
    if (overlaps(next.startMs, next.endMs, windowStartMs, windowEndMs)) occurrences.push_back(next);
  }
  return occurrences;
}

}  // namespace orvane::systemdata
