#include "dav/recurrence.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "store/clock.h"
#include "store/text.h"

namespace orvane {
namespace {

constexpr int kMaxDailySteps = 20000;
constexpr int64_t kMaxWeekOffset = 5200;
constexpr int kMaxMonths = 12000;
constexpr int kMaxYears = 2000;
constexpr int64_t kLastYear = 9999;  // iCalendar has four-digit years
constexpr int64_t kLastInstant = 253402300799;  // 9999-12-31T23:59:59Z
constexpr int64_t kDay = 86400;

// The supported subset of an RRULE.
struct RRule {
  std::string freq;
  int32_t interval = 1;
  int64_t count = -1;  // negative: no limit
  int64_t until = -1;
  bool has_until = false;
  std::vector<int32_t> byday;                             // 0 = Sunday
  std::vector<std::pair<int32_t, int32_t>> byday_ordinal;  // (ordinal, weekday)
  std::vector<int32_t> bymonthday;
  std::vector<int32_t> bymonth;
};

int weekday_number(const std::string& two) {
  static const char* const names[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  for (int i = 0; i < 7; ++i) {
    if (two == names[i]) return i;
  }
  return -1;
}

RRule parse_rrule(const std::string& text) {
  RRule r;
  for (const std::string& part : split(text, ';')) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = ascii_upper(part.substr(0, eq));
    std::string value = part.substr(eq + 1);
    if (key == "FREQ") {
      r.freq = ascii_upper(value);
    } else if (key == "INTERVAL") {
      r.interval = std::max<int32_t>(ical_int32(value), 1);
    } else if (key == "COUNT") {
      r.count = ical_int32(value);
    } else if (key == "UNTIL") {
      r.until = ical_dt_to_epoch(value);
      r.has_until = true;
    } else if (key == "BYDAY") {
      for (const std::string& piece : split(value, ',')) {
        std::string p = ascii_upper(trim(piece));
        if (p.size() < 2) continue;
        int wd = weekday_number(p.substr(p.size() - 2));
        if (wd < 0) continue;
        if (p.size() == 2) {
          r.byday.push_back(wd);
        } else {
          r.byday_ordinal.emplace_back(ical_int32(p.substr(0, p.size() - 2)), wd);
        }
      }
    } else if (key == "BYMONTHDAY" || key == "BYMONTH") {
      auto& list = key == "BYMONTH" ? r.bymonth : r.bymonthday;
      for (const std::string& piece : split(value, ',')) list.push_back(ical_int32(piece));
    }
  }
  return r;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

int weekday_of(int64_t t) {
  int64_t days = t / kDay - (t % kDay < 0 ? 1 : 0);
  return static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

template <typename T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Accepted starts of one master, and the rule's end conditions: nothing
// before the series start, the first start past the limit or the COUNT-th
// accepted start ends the generation.
struct Candidates {
  int64_t first;
  int64_t limit;
  int64_t count;
  std::vector<int64_t> starts;
  bool done = false;

  // False once the generation has ended.
  bool offer(int64_t t) {
    if (done) return false;
    if (t < first) return true;
    if (t > limit) {
      done = true;
      return false;
    }
    starts.push_back(t);
    if (count >= 0 && static_cast<int64_t>(starts.size()) >= count) done = true;
    return !done;
  }

  void end_of_period() {
    if (count >= 0 && static_cast<int64_t>(starts.size()) >= count) done = true;
  }
};

// The series start's date fields and time of day.
struct Start {
  int64_t year;
  int month, day, wday, hour, minute, second;
};

int64_t instant(const Start& s, int64_t year, int month, int day) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = s.hour;
  tm.tm_min = s.minute;
  tm.tm_sec = s.second;
  return timegm_utc(&tm);
}

// Days of a month from BYMONTHDAY-style values (negative ones count from
// the end, -1 being the last day; days the month lacks are dropped), in
// calendar order with repeats removed, so a limit reached on a late day
// never hides an earlier one and no day counts twice.
std::vector<int> month_days(const std::vector<int64_t>& values, int dim) {
  std::vector<int> days;
  for (int64_t v : values) {
    int64_t d = v < 1 ? v + dim + 1 : v;
    if (d >= 1 && d <= dim) days.push_back(static_cast<int>(d));
  }
  sort_unique(days);
  return days;
}

// Weekday of day d of a month whose first day falls on weekday wd1.
int weekday_in_month(int wd1, int d) { return (wd1 + d - 1) % 7; }

// Day of the n-th weekday wd of a month, from the end when n is negative;
// 0 when the month has no such day.
int64_t nth_weekday(int wd1, int dim, int64_t n, int wd) {
  if (n >= 1) {
    int64_t d = 1 + (wd - wd1 + 7) % 7 + 7 * (n - 1);
    return d <= dim ? d : 0;
  }
  if (n <= -1) {
    int64_t d = dim - (weekday_in_month(wd1, dim) - wd + 7) % 7 + 7 * (n + 1);
    return d >= 1 ? d : 0;
  }
  return 0;
}

void generate_daily(const RRule& r, Candidates& c) {
  const int64_t step = int64_t{r.interval} * kDay;
  int64_t t = c.first;
  for (int i = 0; i < kMaxDailySteps && t <= c.limit; ++i) {
    std::tm tm{};
    gmtime_utc(t, tm);
    bool month_ok = r.bymonth.empty() || std::count(r.bymonth.begin(), r.bymonth.end(), 0) > 0 ||
                    std::count(r.bymonth.begin(), r.bymonth.end(), tm.tm_mon + 1) > 0;
    bool day_ok = r.byday.empty() || std::count(r.byday.begin(), r.byday.end(), weekday_of(t)) > 0;
    if (month_ok && day_ok && !c.offer(t)) return;
    if (__builtin_add_overflow(t, step, &t)) return;
  }
}

void generate_weekly(const RRule& r, const Start& s, Candidates& c) {
  std::vector<int32_t> days = r.byday.empty() ? std::vector<int32_t>{s.wday} : r.byday;
  sort_unique(days);
  for (int64_t w = 0; w < kMaxWeekOffset; w += r.interval) {
    for (int32_t d : days) {
      int64_t t;
      if (__builtin_add_overflow(c.first, (7 * w + d - s.wday) * kDay, &t)) return;
      if (!c.offer(t)) return;
    }
    c.end_of_period();
    if (c.done) return;
  }
}

void generate_monthly(const RRule& r, const Start& s, Candidates& c) {
  int64_t year = s.year;
  int month = s.month;
  for (int visited = 0; visited < kMaxMonths && year <= kLastYear; ++visited) {
    int dim = days_in_month(year, month);
    int wd1 = weekday_of(instant(s, year, month, 1));
    std::vector<int64_t> values;
    if (!r.bymonthday.empty()) {
      values.assign(r.bymonthday.begin(), r.bymonthday.end());
    } else if (!r.byday_ordinal.empty()) {
      for (auto [n, wd] : r.byday_ordinal) {
        if (int64_t d = nth_weekday(wd1, dim, n, wd)) values.push_back(d);
      }
    } else if (!r.byday.empty()) {
      for (int d = 1; d <= dim; ++d) {
        if (std::count(r.byday.begin(), r.byday.end(), weekday_in_month(wd1, d)) > 0) values.push_back(d);
      }
    } else {
      values.push_back(s.day);
    }
    for (int d : month_days(values, dim)) {
      if (!c.offer(instant(s, year, month, d))) return;
    }
    c.end_of_period();
    if (c.done) return;
    int64_t index = month - 1 + int64_t{r.interval};
    year += index / 12;
    month = static_cast<int>(index % 12) + 1;
  }
}

void generate_yearly(const RRule& r, const Start& s, Candidates& c) {
  std::vector<int32_t> months = r.bymonth.empty() ? std::vector<int32_t>{s.month} : r.bymonth;
  sort_unique(months);
  std::vector<int64_t> values(r.bymonthday.begin(), r.bymonthday.end());
  if (values.empty()) values.push_back(s.day);
  int64_t year = s.year;
  for (int visited = 0; visited < kMaxYears && year <= kLastYear; ++visited) {
    for (int32_t month : months) {
      if (month < 1 || month > 12) continue;
      for (int d : month_days(values, days_in_month(year, month))) {
        if (!c.offer(instant(s, year, month, d))) return;
      }
    }
    c.end_of_period();
    if (c.done) return;
    year += r.interval;
  }
}

// Rule starts of a master within [start, min(to, UNTIL)].
std::vector<int64_t> rule_starts(const CalEvent& master, int64_t to) {
  if (master.start_epoch < 1) return {};
  RRule r = parse_rrule(master.rrule);
  int64_t limit = std::min(to, kLastInstant);
  if (r.has_until) limit = std::min(limit, master.all_day ? r.until + (kDay - 1) : r.until);
  Candidates c{master.start_epoch, limit, r.count, {}};
  std::tm tm{};
  gmtime_utc(master.start_epoch, tm);
  Start s{int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  if (r.freq == "DAILY") {
    generate_daily(r, c);
  } else if (r.freq == "WEEKLY") {
    generate_weekly(r, s, c);
  } else if (r.freq == "MONTHLY") {
    generate_monthly(r, s, c);
  } else if (r.freq == "YEARLY") {
    generate_yearly(r, s, c);
  } else {
    c.offer(master.start_epoch);
  }
  return std::move(c.starts);
}

bool is_cancelled(const CalEvent& e) { return ascii_upper(e.status) == "CANCELLED"; }

// An override stands in for its occurrence when it overlaps the window.
void add_override(const CalEvent& o, int64_t from, int64_t to, std::vector<CalInstance>& out) {
  if (o.start_epoch < to && o.end_epoch > from) {
    out.push_back({o, o.start_epoch, o.end_epoch, o.recurrence_id, true});
  }
}

void expand_master(const CalEvent& master, const std::vector<const CalEvent*>& overrides, int64_t from,
                   int64_t to, std::set<std::string>& matched, std::vector<CalInstance>& out) {
  std::map<int64_t, const CalEvent*> by_recurrence;
  for (const CalEvent* o : overrides) by_recurrence[o->recurrence_epoch] = o;
  std::set<int64_t> excluded;
  for (const std::string& x : master.exdates) excluded.insert(ical_dt_to_epoch(x));
  int64_t duration = sat_sub(master.end_epoch, master.start_epoch);

  std::vector<int64_t> starts =
      master.rrule.empty() ? std::vector<int64_t>{master.start_epoch} : rule_starts(master, to);
  for (const std::string& rd : master.rdates) starts.push_back(ical_dt_to_epoch(rd));
  sort_unique(starts);

  for (int64_t c : starts) {
    if (excluded.count(c)) continue;
    auto o = by_recurrence.find(c);
    if (o != by_recurrence.end()) {
      matched.insert(o->second->id);
      if (!is_cancelled(*o->second)) add_override(*o->second, from, to, out);
      continue;
    }
    int64_t end = duration < 0 ? c : sat_add(c, duration);
    if (c < to && end > from) out.push_back({master, c, end, ical_raw_for(master, c), false});
  }
}

}  // namespace

std::vector<CalInstance> expand_events(const std::vector<CalEvent>& events, int64_t from, int64_t to) {
  // Series key: calendar id, 0x1F, UID; a later master of a key replaces
  // the earlier one.
  std::map<std::string, const CalEvent*> masters;
  std::map<std::string, std::vector<const CalEvent*>> overrides;
  for (const CalEvent& e : events) {
    std::string key = e.calendar_id + '\x1F' + e.icsuid;
    if (e.recurrence_id.empty()) {
      masters[key] = &e;
    } else {
      overrides[key].push_back(&e);
    }
  }

  std::vector<CalInstance> out;
  std::set<std::string> matched;
  static const std::vector<const CalEvent*> none;
  for (const auto& [key, master] : masters) {
    auto o = overrides.find(key);
    expand_master(*master, o == overrides.end() ? none : o->second, from, to, matched, out);
  }
  // Overrides that replaced no generated occurrence: an orphan, one for an
  // excluded instant, or one whose RECURRENCE-ID the rule never reached.
  for (const auto& [key, list] : overrides) {
    for (const CalEvent* o : list) {
      if (!matched.count(o->id) && !is_cancelled(*o)) add_override(*o, from, to, out);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CalInstance& a, const CalInstance& b) { return a.instance_start < b.instance_start; });
  return out;
}

}  // namespace orvane
