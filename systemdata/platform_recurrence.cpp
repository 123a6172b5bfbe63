#include "systemdata/platform_recurrence.h"

#include "systemdata/civil_dates.h"
#include "systemdata/platform_time_zones.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace orvane::systemdata {

static constexpr double kDayMs = 86400000.0;
// Zone offsets stay within a day of UTC; starting this much early is safe.
static constexpr double kZoneSlackMs = 2 * kDayMs;

namespace {

// One series as it steps: from its first occurrence's wall-clock reading,
// in its zone or, for a floating or all-day event, in civil time.
struct Series {
  const RecurrenceRule& rule;
  const TimeZone* zone = nullptr;  // none: civil time
  double firstWall = 0;            // ms, read as if UTC
  CivilDate firstDate;
  double timeOfDay = 0;      // ms after the first day's midnight
  long long firstMonth = 0;  // year × 12 + month − 1

  Series(const PlatformEvent& event, const TimeZone* zone) : rule(*event.rule), zone(zone) {
    firstWall = wallOf(event.startMs);
    double day = std::floor(firstWall / kDayMs);
    firstDate = civilDate(static_cast<long long>(day));
    timeOfDay = firstWall - day * kDayMs;
    firstMonth = firstDate.year * 12 + firstDate.month - 1;
  }

  bool byDays() const { return rule.frequency <= 1; }
  double periodMs() const {
    return kDayMs * (rule.frequency == 0 ? 1 : 7) * static_cast<double>(rule.interval);
  }
  long long periodMonths() const { return rule.interval * (rule.frequency == 2 ? 1 : 12); }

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
    if (rule.frequency == 2) return firstDate.day <= 28;
    if (rule.frequency == 3) return !(firstDate.month == 2 && firstDate.day == 29);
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
};

}  // namespace

static bool overlaps(double start, double end, double windowStart, double windowEnd) {
  if (start >= windowEnd) return false;
  return end > windowStart || (end <= start && start >= windowStart);
}

std::vector<double> recurrenceStarts(const PlatformEvent& event, double windowStartMs,
                                     double windowEndMs) {
  if (!event.rule) {
    if (overlaps(event.startMs, event.endMs, windowStartMs, windowEndMs)) return {event.startMs};
    return {};
  }
  const RecurrenceRule& rule = *event.rule;
  const TimeZone* zone =
      event.allDay || event.timezone.empty() ? nullptr : timeZoneNamed(event.timezone);
  Series series(event, zone);
  double duration = event.endMs - event.startMs;
  long long step = series.firstStepFrom(windowStartMs - std::max(duration, 0.0));
  long long produced = 0;
  if (rule.occurrenceCount) produced = series.occurrencesBefore(step, *rule.occurrenceCount);
  std::vector<double> starts;
  for (; static_cast<long long>(starts.size()) < kMaxOccurrences; ++step) {
    std::optional<double> wall = series.stepWall(step);
    if (!wall) continue;
    if (*wall >= kCalendarLatestMs) break;
    // The first occurrence is the event itself, even in the repeated hour
    // of autumn, which a wall-clock reading alone cannot tell apart.
    double start = step == 0 ? event.startMs : series.utcOf(*wall);
    if (start >= windowEndMs) break;
    if (rule.endMs && start > *rule.endMs) break;
    if (rule.occurrenceCount && produced >= *rule.occurrenceCount) break;
    ++produced;
    if (overlaps(start, start + duration, windowStartMs, windowEndMs)) starts.push_back(start);
  }
  return starts;
}

}  // namespace orvane::systemdata
