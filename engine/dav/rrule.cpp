#include "dav/rrule.h"

#include <algorithm>
#include <bitset>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include "dav/ical_reader.h"
#include "dav/time_zones.h"
#include "store/base/text.h"
#include "zoneinfo/civil_dates.h"

namespace orvane {
namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kFirstInstant = -62167219200;  // 0000-01-01T00:00:00, iCalendar has four-digit years
constexpr int64_t kLastInstant = 253402300799;   // 9999-12-31T23:59:59
constexpr int64_t kLastDay = kLastInstant / kDay;
constexpr int64_t kMaxDays = 20000;
constexpr int64_t kMaxWeekOffset = 5200;
constexpr int64_t kMaxMonths = 12000;
constexpr int64_t kMaxYears = 2000;
constexpr int64_t kMaxSubDailyPeriods = 480000;  // the hours of the daily cap's days
constexpr size_t kMaxStarts = 100000;

enum class Freq { kNone, kSecondly, kMinutely, kHourly, kDaily, kWeekly, kMonthly, kYearly };

// A BYxxx part: which values it allows, counted from the front (pos) and,
// for the parts that take negative values, from the back (neg, by
// magnitude). A part given with no value in range can never match.
template <size_t N>
struct Part {
  bool given = false;
  std::bitset<N> pos, neg;

  bool any() const { return pos.any() || neg.any(); }
  // v from the front, or the back-counted position of the same element
  // among length ones.
  bool has(int v, int length) const { return pos[v] || neg[length + 1 - v]; }
};

struct Rule {
  Freq freq = Freq::kNone;
  int64_t interval = 1;
  int64_t count = -1;  // negative: no limit
  int64_t until = -1;
  bool has_until = false;
  int wkst = 1;  // weeks start on Monday unless the rule says otherwise
  Part<7> weekdays;                          // BYDAY without ordinal, 0 = Sunday
  std::vector<std::pair<int, int>> ordinals;  // BYDAY with one: (n, weekday)
  Part<13> months;
  Part<32> monthdays;
  Part<367> yeardays;
  Part<54> weeknos;
  Part<24> hours;
  Part<60> minutes;
  Part<60> seconds;
  std::vector<int> setpos;
  bool setpos_given = false;
};

int weekday_number(const std::string& two) {
  static const char* const names[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  for (int i = 0; i < 7; ++i) {
    if (two == names[i]) return i;
  }
  return -1;
}

Freq freq_named(const std::string& name) {
  static const std::pair<const char*, Freq> names[] = {
      {"SECONDLY", Freq::kSecondly}, {"MINUTELY", Freq::kMinutely}, {"HOURLY", Freq::kHourly},
      {"DAILY", Freq::kDaily},       {"WEEKLY", Freq::kWeekly},     {"MONTHLY", Freq::kMonthly},
      {"YEARLY", Freq::kYearly}};
  for (const auto& [text, freq] : names) {
    if (name == text) return freq;
  }
  return Freq::kNone;
}

// A part whose value is a list of numbers: its name and the values the
// standard writes in it, lo to hi, and -hi to -lo too where it counts from
// the end. The reader and the check of a rule both go by these.
struct NumberList {
  const char* name;
  int lo, hi;
  bool from_end;
};

constexpr NumberList kBySecond{"BYSECOND", 0, 60, false};
constexpr NumberList kByMinute{"BYMINUTE", 0, 59, false};
constexpr NumberList kByHour{"BYHOUR", 0, 23, false};
constexpr NumberList kByMonthDay{"BYMONTHDAY", 1, 31, true};
constexpr NumberList kByYearDay{"BYYEARDAY", 1, 366, true};
constexpr NumberList kByWeekNo{"BYWEEKNO", 1, 53, true};
constexpr NumberList kByMonth{"BYMONTH", 1, 12, false};
constexpr NumberList kBySetPos{"BYSETPOS", 1, 366, true};
constexpr NumberList kNumberLists[] = {kBySecond, kByMinute, kByHour,  kByMonthDay,
                                       kByYearDay, kByWeekNo, kByMonth, kBySetPos};
// The n of an ordinal BYDAY ("-1SU", "2MO").
constexpr NumberList kWeekdayOrdinal{"BYDAY", 1, 53, true};

// Whether v is one of the list's values.
bool allows(const NumberList& list, int64_t v) {
  return (v >= list.lo && v <= list.hi) || (list.from_end && v <= -list.lo && v >= -list.hi);
}

// The list's values the part can hold (a leap second is not); others dropped.
template <size_t N>
void read_part(const std::string& value, const NumberList& list, Part<N>& part) {
  part.given = true;
  for (const std::string& piece : split(value, ',')) {
    int32_t v = ical_int32(piece);
    if (!allows(list, v)) continue;
    if (v >= 0 && static_cast<size_t>(v) < N) {
      part.pos.set(v);
    } else if (v < 0) {
      part.neg.set(-static_cast<int64_t>(v));
    }
  }
}

void read_byday(const std::string& value, Rule& r) {
  r.weekdays.given = true;
  for (const std::string& piece : split(value, ',')) {
    std::string p = ascii_upper(trim(piece));
    if (p.size() < 2) continue;
    int wd = weekday_number(p.substr(p.size() - 2));
    if (wd < 0) continue;
    if (p.size() == 2) {
      r.weekdays.pos.set(wd);
      continue;
    }
    int32_t n = ical_int32(p.substr(0, p.size() - 2));
    if (allows(kWeekdayOrdinal, n)) r.ordinals.emplace_back(n, wd);
  }
}

Rule parse_rule(const std::string& text, const std::string& tzid) {
  Rule r;
  for (const std::string& part : split(text, ';')) {
    size_t eq = part.find('=');
    if (eq == std::string::npos) continue;
    std::string key = ascii_upper(part.substr(0, eq));
    std::string value = part.substr(eq + 1);
    if (key == "FREQ") {
      r.freq = freq_named(ascii_upper(value));
    } else if (key == "INTERVAL") {
      r.interval = std::max<int32_t>(ical_int32(value), 1);
    } else if (key == "COUNT") {
      r.count = ical_int32(value);
    } else if (key == "UNTIL") {
      r.until = ical_wall_epoch(value, tzid);
      r.has_until = true;
    } else if (key == "WKST") {
      int wd = weekday_number(ascii_upper(trim(value)));
      if (wd >= 0) r.wkst = wd;
    } else if (key == "BYDAY") {
      read_byday(value, r);
    } else if (key == kByMonth.name) {
      read_part(value, kByMonth, r.months);
    } else if (key == kByMonthDay.name) {
      read_part(value, kByMonthDay, r.monthdays);
    } else if (key == kByYearDay.name) {
      read_part(value, kByYearDay, r.yeardays);
    } else if (key == kByWeekNo.name) {
      read_part(value, kByWeekNo, r.weeknos);
    } else if (key == kByHour.name) {
      read_part(value, kByHour, r.hours);
    } else if (key == kByMinute.name) {
      read_part(value, kByMinute, r.minutes);
    } else if (key == kBySecond.name) {
      read_part(value, kBySecond, r.seconds);
    } else if (key == kBySetPos.name) {
      r.setpos_given = true;
      for (const std::string& piece : split(value, ',')) {
        int32_t v = ical_int32(piece);
        if (allows(kBySetPos, v)) r.setpos.push_back(v);
      }
    }
  }
  return r;
}

// Dates on day numbers (days since 1970-01-01).
using Civil = zoneinfo::CivilDate;
using zoneinfo::civilDate;
using zoneinfo::civilDays;
using zoneinfo::civilMonthLength;
using zoneinfo::civilWeekday;

// Day number and second of the day of t, also before 1970.
int64_t day_of(int64_t t) { return t / kDay - (t % kDay < 0); }
int second_of_day(int64_t t) { return static_cast<int>(t - day_of(t) * kDay); }

// First day of the week (starting on wkst) that holds day dn.
int64_t week_start(int64_t dn, int wkst) { return dn - (civilWeekday(dn) - wkst + 7) % 7; }

// First day of week 1 of a year: the first week with at least four of its
// days in the year, which is the one holding 4 January.
int64_t first_week(int64_t year, int wkst) { return week_start(civilDays(year, 1, 4), wkst); }

// Per-year facts the day test needs, worked out once per year visited.
struct YearFacts {
  int64_t year = -1;
  int64_t first_day = 0;
  int length = 0;
  std::bitset<366> in_weeks;  // days in a week BYWEEKNO names
  std::bitset<366> nth;       // days an ordinal BYDAY names
};

class Expander {
 public:
  Expander(Rule rule, int64_t start, int64_t reach, int64_t limit)
      : r_(std::move(rule)), start_(start), reach_(reach), limit_(limit) {
    starts_.push_back(start);
    max_starts_ = r_.count < 0 ? kMaxStarts : std::clamp<size_t>(static_cast<size_t>(r_.count), 1, kMaxStarts);
    if (starts_.size() >= max_starts_) done_ = true;
    start_day_ = day_of(start);
    s_ = civilDate(start_day_);
    start_time_ = second_of_day(start);
    apply_defaults();
    hour_list_ = values_or(r_.hours, start_time_ / 3600);
    minute_list_ = values_or(r_.minutes, start_time_ / 60 % 60);
    second_list_ = values_or(r_.seconds, start_time_ % 60);
    // Ordinals count within the month or year only at those frequencies;
    // elsewhere they stand for their plain weekday.
    if (r_.freq != Freq::kMonthly && r_.freq != Freq::kYearly) {
      for (auto [n, wd] : r_.ordinals) r_.weekdays.pos.set(wd);
      r_.ordinals.clear();
    }
    if (r_.weekdays.given && !r_.weekdays.any() && r_.ordinals.empty()) done_ = true;
    for (bool empty : {r_.months.given && !r_.months.any(), r_.monthdays.given && !r_.monthdays.any(),
                       r_.yeardays.given && !r_.yeardays.any(), r_.weeknos.given && !r_.weeknos.any(),
                       r_.hours.given && !r_.hours.any(), r_.minutes.given && !r_.minutes.any(),
                       r_.seconds.given && !r_.seconds.any(), r_.setpos_given && r_.setpos.empty()}) {
      if (empty) done_ = true;  // a part that allows nothing
    }
  }

  std::vector<int64_t> run() {
    if (done_) return std::move(starts_);
    switch (r_.freq) {
      case Freq::kYearly:
        yearly();
        break;
      case Freq::kMonthly:
        monthly();
        break;
      case Freq::kWeekly:
        weekly();
        break;
      case Freq::kDaily:
        daily();
        break;
      case Freq::kHourly:
        sub_daily(3600);
        break;
      case Freq::kMinutely:
        sub_daily(60);
        break;
      case Freq::kSecondly:
        sub_daily(1);
        break;
      case Freq::kNone:
        break;
    }
    return std::move(starts_);
  }

 private:
  // Without any day part, a rule repeats the start's day: its date in the
  // year, its day in the month, its weekday in the week.
  void apply_defaults() {
    if (r_.weekdays.given || r_.monthdays.given || r_.yeardays.given || r_.weeknos.given) return;
    if (r_.freq == Freq::kYearly) {
      if (!r_.months.given) {
        r_.months.given = true;
        r_.months.pos.set(s_.month);
      }
      r_.monthdays.given = true;
      r_.monthdays.pos.set(s_.day);
    } else if (r_.freq == Freq::kMonthly) {
      r_.monthdays.given = true;
      r_.monthdays.pos.set(s_.day);
    } else if (r_.freq == Freq::kWeekly) {
      r_.weekdays.given = true;
      r_.weekdays.pos.set(civilWeekday(start_day_));
    }
  }

  const YearFacts& facts_for(int64_t year) {
    if (facts_.year == year) return facts_;
    facts_.year = year;
    facts_.first_day = civilDays(year, 1, 1);
    facts_.length = zoneinfo::civilLeapYear(year) ? 366 : 365;
    facts_.in_weeks.reset();
    facts_.nth.reset();
    if (r_.weeknos.given) mark_weeks();
    if (!r_.ordinals.empty()) mark_ordinals();
    return facts_;
  }

  // A day belongs to the numbering of the year its week has most days in,
  // so the first days of January can be the previous year's last week and
  // the last days of December the next year's week 1.
  void mark_weeks() {
    int64_t y = facts_.year;
    int64_t previous = first_week(y - 1, r_.wkst), current = first_week(y, r_.wkst);
    int64_t next = first_week(y + 1, r_.wkst), after = first_week(y + 2, r_.wkst);
    for (int doy = 0; doy < facts_.length; ++doy) {
      int64_t ws = week_start(facts_.first_day + doy, r_.wkst);
      int64_t from = ws >= next ? next : ws < current ? previous : current;
      int64_t to = ws >= next ? after : ws < current ? current : next;
      int week = static_cast<int>((ws - from) / 7 + 1);
      int weeks = static_cast<int>((to - from) / 7);
      if (r_.weeknos.has(week, weeks)) facts_.in_weeks.set(doy);
    }
  }

  // The n-th weekday counts within each month, or within the year for a
  // yearly rule without BYMONTH.
  void mark_ordinals() {
    auto mark = [&](int first, int last) {  // day-of-year span, inclusive
      for (auto [n, wd] : r_.ordinals) {
        int doy;
        if (n > 0) {
          doy = first + (n - 1) * 7 + (wd - civilWeekday(facts_.first_day + first) + 7) % 7;
        } else {
          doy = last + (n + 1) * 7 - (civilWeekday(facts_.first_day + last) - wd + 7) % 7;
        }
        if (doy >= first && doy <= last) facts_.nth.set(doy);
      }
    };
    if (r_.freq == Freq::kYearly && !r_.months.given) {
      mark(0, facts_.length - 1);
      return;
    }
    int first = 0;
    for (int m = 1; m <= 12; ++m) {
      int dim = civilMonthLength(facts_.year, m);
      mark(first, first + dim - 1);
      first += dim;
    }
  }

  bool day_matches(int64_t dn, const Civil& c) {
    const YearFacts& f = facts_for(c.year);
    int doy = static_cast<int>(dn - f.first_day);
    if (r_.months.given && !r_.months.pos[c.month]) return false;
    if (r_.weeknos.given && !f.in_weeks[doy]) return false;
    if (r_.yeardays.given && !r_.yeardays.has(doy + 1, f.length)) return false;
    if (r_.monthdays.given && !r_.monthdays.has(c.day, civilMonthLength(c.year, c.month))) return false;
    if (r_.weekdays.given && !r_.weekdays.pos[civilWeekday(dn)] && !f.nth[doy]) return false;
    return true;
  }

  // The matching days of [first, last], in order.
  void collect_days(int64_t first, int64_t last) {
    days_.clear();
    Civil c = civilDate(first);
    for (int64_t dn = first; dn <= last; ++dn) {
      if (day_matches(dn, c)) days_.push_back(dn);
      if (++c.day > civilMonthLength(c.year, c.month)) {
        c.day = 1;
        if (++c.month > 12) {
          c.month = 1;
          ++c.year;
        }
      }
    }
  }

  // The values a time part allows, ascending; the start's own without it.
  template <size_t N>
  static std::vector<int> values_or(const Part<N>& part, int own) {
    if (!part.given) return {own};
    std::vector<int> out;
    for (int v = 0; v < static_cast<int>(N); ++v) {
      if (part.pos[v]) out.push_back(v);
    }
    return out;
  }

  // Times of day (seconds) of the given hours and minutes at every allowed
  // second: the parts finer than the frequency expand its period.
  void fill_times(const std::vector<int>& hours, const std::vector<int>& minutes) {
    times_.clear();
    for (int h : hours) {
      for (int m : minutes) {
        for (int s : second_list_) times_.push_back(h * 3600 + m * 60 + s);
      }
    }
  }

  void day_times() { fill_times(hour_list_, minute_list_); }

  // The number of the first period, of those step units apart from the
  // series' first, that can hold a start at or after the reach, which lies
  // units_to_reach units after the first period's beginning. A rule with
  // COUNT counts its starts from the series start, so it begins at 0.
  int64_t first_period(int64_t units_to_reach, int64_t step) const {
    if (r_.count >= 0 || units_to_reach <= 0) return 0;
    return units_to_reach / step;
  }

  void offer(int64_t t) {
    if (t <= start_) return;  // the start is already the first
    if (t > limit_) {
      done_ = true;
      return;
    }
    starts_.push_back(t);
    if (starts_.size() >= max_starts_) done_ = true;
  }

  // The period's set is every matching day at every time, already in order;
  // BYSETPOS picks from it by position.
  void emit_period() {
    size_t per_day = times_.size();
    size_t n = days_.size() * per_day;
    if (n == 0) return;
    auto at = [&](size_t i) { return days_[i / per_day] * kDay + times_[i % per_day]; };
    if (r_.setpos.empty()) {
      for (size_t i = 0; i < n && !done_; ++i) offer(at(i));
      return;
    }
    picks_.clear();
    for (int p : r_.setpos) {
      int64_t i = p > 0 ? p - 1 : static_cast<int64_t>(n) + p;
      if (i >= 0 && i < static_cast<int64_t>(n)) picks_.push_back(static_cast<size_t>(i));
    }
    std::sort(picks_.begin(), picks_.end());
    picks_.erase(std::unique(picks_.begin(), picks_.end()), picks_.end());
    for (size_t i : picks_) {
      if (done_) return;
      offer(at(i));
    }
  }

  // A period of days [first, last]; false once the generation has ended.
  bool day_period(int64_t first, int64_t last) {
    if (first > kLastDay || first * kDay > limit_) done_ = true;
    if (done_) return false;
    collect_days(first, std::min(last, kLastDay));
    emit_period();
    return !done_;
  }

  void yearly() {
    day_times();
    int64_t skipped = first_period(civilDate(day_of(reach_)).year - s_.year, r_.interval);
    for (int64_t k = skipped; k < skipped + kMaxYears; ++k) {
      int64_t year = s_.year + k * r_.interval;
      if (year > 9999) return;
      if (!day_period(civilDays(year, 1, 1), civilDays(year, 12, 31))) return;
    }
  }

  void monthly() {
    day_times();
    int64_t first_index = s_.year * 12 + s_.month - 1;
    Civil reach = civilDate(day_of(reach_));
    int64_t skipped = first_period(reach.year * 12 + reach.month - 1 - first_index, r_.interval);
    for (int64_t k = skipped; k < skipped + kMaxMonths; ++k) {
      int64_t index = first_index + k * r_.interval;
      int64_t year = index / 12;
      int month = static_cast<int>(index % 12) + 1;
      if (year > 9999) return;
      int64_t first = civilDays(year, month, 1);
      if (!day_period(first, first + civilMonthLength(year, month) - 1)) return;
    }
  }

  void weekly() {
    day_times();
    int64_t first_week_day = week_start(start_day_, r_.wkst);
    int64_t skipped = first_period((week_start(day_of(reach_), r_.wkst) - first_week_day) / 7, r_.interval) *
                      r_.interval;
    for (int64_t offset = skipped; offset < skipped + kMaxWeekOffset; offset += r_.interval) {
      int64_t first = first_week_day + 7 * offset;
      if (!day_period(first, first + 6)) return;
    }
  }

  void daily() {
    day_times();
    int64_t skipped = first_period(day_of(reach_) - start_day_, r_.interval);
    for (int64_t k = skipped; k < skipped + kMaxDays; ++k) {
      int64_t day = start_day_ + k * r_.interval;
      if (!day_period(day, day)) return;
    }
  }

  // Periods of unit seconds (3600, 60 or 1) aligned on the start's: the
  // day parts and the parts as coarse as the unit limit them, the finer
  // time parts expand them.
  void sub_daily(int64_t unit) {
    int64_t base = start_ - ((start_ % unit) + unit) % unit;
    int64_t skipped = first_period(reach_ - base, r_.interval * unit);
    for (int64_t k = skipped; k < skipped + kMaxSubDailyPeriods && !done_; ++k) {
      int64_t period = base + k * r_.interval * unit;
      if (period > limit_) return;
      int64_t day = day_of(period);
      int sod = second_of_day(period);
      int h = sod / 3600, m = sod / 60 % 60, s = sod % 60;
      if (r_.hours.given && !r_.hours.pos[h]) continue;
      if (unit <= 60 && r_.minutes.given && !r_.minutes.pos[m]) continue;
      if (unit == 1 && r_.seconds.given && !r_.seconds.pos[s]) continue;
      if (!day_matches(day, civilDate(day))) continue;
      days_.assign(1, day);
      if (unit == 3600) {
        fill_times({h}, minute_list_);
      } else if (unit == 60) {
        fill_times({h}, {m});
      } else {
        times_.assign(1, sod);
      }
      emit_period();
    }
  }

  Rule r_;
  int64_t start_, reach_, limit_;
  Civil s_{};
  int64_t start_day_ = 0;
  int start_time_ = 0;
  std::vector<int> hour_list_, minute_list_, second_list_;
  size_t max_starts_ = kMaxStarts;
  bool done_ = false;
  std::vector<int64_t> starts_;
  std::vector<int64_t> days_;
  std::vector<int32_t> times_;
  std::vector<size_t> picks_;
  YearFacts facts_;
};

// The standard's grammar of a rule part's value, which servers hold a rule
// to: a number is digits alone (a sign only where the part counts from the
// end, and never zero there), within the part's range; a list has no empty
// piece; UNTIL is a date or a date-time; a weekday is one of its two-letter
// names, in any case.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool number_in(std::string_view s, const NumberList& list) {
  if (list.from_end && !s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (!all_digits(s) || s.size() > 9) return false;
  const int v = std::stoi(std::string(s));
  return v >= list.lo && v <= list.hi;
}

bool weekday_named(const std::string& s) { return s.size() == 2 && weekday_number(ascii_upper(s)) >= 0; }

bool byday_piece(const std::string& s) {
  if (s.size() < 2 || !weekday_named(s.substr(s.size() - 2))) return false;
  return s.size() == 2 || number_in(std::string_view(s).substr(0, s.size() - 2), kWeekdayOrdinal);
}

bool each_piece(const std::string& value, const std::function<bool(const std::string&)>& piece_ok) {
  for (const std::string& piece : split(value, ',')) {
    if (!piece_ok(piece)) return false;
  }
  return true;
}

bool date_or_date_time(std::string_view s) {
  if (s.size() == 16 && s.back() == 'Z') s.remove_suffix(1);
  if (s.size() == 8) return all_digits(s);
  return s.size() == 15 && all_digits(s.substr(0, 8)) && s[8] == 'T' && all_digits(s.substr(9));
}

bool standard_part(const std::string& name, const std::string& value) {
  if (name == "FREQ") return freq_named(ascii_upper(value)) != Freq::kNone;
  if (name == "UNTIL") return date_or_date_time(value);
  if (name == "COUNT" || name == "INTERVAL") return number_in(value, {"", 1, 999999999, false});
  if (name == "WKST") return weekday_named(value);
  if (name == "BYDAY") return each_piece(value, byday_piece);
  for (const NumberList& list : kNumberLists) {
    if (name != list.name) continue;
    return each_piece(value, [&](const std::string& piece) { return number_in(piece, list); });
  }
  return false;
}

}  // namespace

bool rrule_readable(const std::string& rule) {
  bool has_freq = false;
  for (const std::string& part : split(rule, ';')) {
    const size_t eq = part.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    const std::string name = ascii_upper(part.substr(0, eq));
    const std::string value = part.substr(eq + 1);
    if (!(name.starts_with("X-") ? !value.empty() : standard_part(name, value))) return false;
    has_freq = has_freq || name == "FREQ";
  }
  return has_freq;
}

std::vector<int64_t> rrule_starts(const std::string& rule, int64_t start, bool all_day, int64_t limit,
                                  const std::string& tzid, int64_t reach) {
  Rule r = parse_rule(rule, tzid);
  limit = std::min(limit, kLastInstant);
  if (r.has_until) limit = std::min(limit, all_day ? r.until + (kDay - 1) : r.until);
  if (start < kFirstInstant || start > kLastInstant) return {start};
  return Expander(std::move(r), start, std::max(std::min(reach, limit), start), limit).run();
}

}  // namespace orvane
