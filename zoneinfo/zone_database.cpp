/*
 * Finds the UTC offset of a named or the local zone at an instant, and the instant of a wall-clock
 * reading. A name is checked, its zone file read into sorted transitions plus an optional rule
 * text, and the result cached under a lock, so the pointers handed out stay valid. Offsets come
 * from a binary search of the transitions, and from the rule after the last one. The local zone is
 * worked out once, from the environment first and then from system files.
 */
#include "zoneinfo/zone_database.h"

#include "zoneinfo/civil_dates.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace orvane::zoneinfo {

namespace fs = std::filesystem;

static constexpr int64_t kDay = 86400;
// No zone file comes near this; a larger file is not one.
static constexpr std::streamsize kMaxZoneFile = 1 << 20;

static fs::path zoneDir() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

// Zone names are database paths ("Europe/Berlin", "Etc/GMT+5"): nothing that
// could leave the database or name something other than a file in it.
static bool plausibleZoneName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' &&
        c != '+' && c != '.')
      return false;
  for (const fs::path& part : fs::path(name))
    if (part.empty() || part == "." || part == "..") return false;
  // Iterating a path folds doubled slashes, so "Europe//Berlin" passes the loop above and has to
  // be refused here.
  return name.find("//") == std::string::npos;
}

// Big-endian fields of a zone file, read with bounds checks.
struct ZoneFileReader {
  // A failed bounds check leaves ok false for good and later fields read as 0, so a caller may
  // read several fields and test ok once.
  const std::string& bytes;
  size_t at = 0;
  bool ok = true;

  bool has(size_t n) {
    // Compares n with the bytes left rather than adding it to at, which could wrap for a huge n.
    ok = ok && n <= bytes.size() - std::min(at, bytes.size());
    return ok;
  }
  int64_t unsignedField(int width) {
    if (!has(static_cast<size_t>(width))) return 0;
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at++]);
    return static_cast<int64_t>(value);
  }
  int64_t signedField(int width) {
    uint64_t value = static_cast<uint64_t>(unsignedField(width));
    // Fills the upper bits when the field's top bit is set: four bytes of 0xFF become -1. Width 8
    // is left out because it has no upper bits and a shift by 64 is undefined.
    if (width < 8 && (value >> (8 * width - 1)) != 0) value |= ~uint64_t(0) << (8 * width);
    return static_cast<int64_t>(value);
  }
  void skip(size_t n) {
    if (has(n)) at += n;
  }
};

struct ZoneFileCounts {
  int64_t isUt = 0, isStd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

static bool readHeader(ZoneFileReader& in, char& version, ZoneFileCounts& counts) {
  // The header is 44 bytes: 20 for the magic, version and reserved bytes, then six 4-byte counts
  // that must be read in the order they are stored.
  if (!in.has(44) || in.bytes.compare(in.at, 4, "TZif") != 0) return false;
  version = in.bytes[in.at + 4];
  in.skip(20);
  counts.isUt = in.unsignedField(4);
  counts.isStd = in.unsignedField(4);
  counts.leap = in.unsignedField(4);
  counts.time = in.unsignedField(4);
  counts.type = in.unsignedField(4);
  counts.chars = in.unsignedField(4);
  return in.ok;
}

static size_t blockSize(const ZoneFileCounts& c, int timeWidth) {
  // A transition takes its time and a one-byte type index, a type 6 bytes. With 2 transitions, 2
  // types, 8 chars and 64-bit times that is 16 + 2 + 12 + 8 = 38. The counts are 32-bit fields, so
  // the sum fits in 64 bits.
  return static_cast<size_t>(c.time * timeWidth + c.time + c.type * 6 + c.chars +
                             c.leap * (timeWidth + 4) + c.isStd + c.isUt);
}

static std::optional<TimeZone> parseZoneFile(const std::string& bytes) {
  ZoneFileReader in{bytes};
  char version = 0;
  ZoneFileCounts counts;
  if (!readHeader(in, version, counts)) return std::nullopt;
  int timeWidth = 4;
  if (version != '\0') {
    // Version 2 and later repeat the data with 64-bit times, then the rule.
    in.skip(blockSize(counts, 4));
    // The second header's counts replace the first's, as the two blocks may differ in size. A skip
    // past the end has cleared ok, so this fails too.
    if (!readHeader(in, version, counts)) return std::nullopt;
    timeWidth = 8;
  }
  // Zones counting leap seconds keep a clock that no calendar uses.
  if (counts.leap != 0 || counts.type < 1 || counts.type > 256 || counts.time > 100000 ||
      !in.has(blockSize(counts, timeWidth)))
    return std::nullopt;
  TimeZone zone;
  for (int64_t i = 0; i < counts.time; ++i) zone.transitions.push_back(in.signedField(timeWidth));
  std::vector<int64_t> typeOfTransition;
  for (int64_t i = 0; i < counts.time; ++i) typeOfTransition.push_back(in.unsignedField(1));
  std::vector<int64_t> typeOffsets;
  for (int64_t i = 0; i < counts.type; ++i) {
    typeOffsets.push_back(in.signedField(4));
    in.skip(2);  // daylight flag, abbreviation index
  }
  // Leap records would lie between these parts, but a file that has them was refused above. The
  // cursor must end exactly at the footer.
  in.skip(static_cast<size_t>(counts.chars + counts.isStd + counts.isUt));
  // timeZoneOffset searches the transitions by halves, which needs them in order.
  if (!in.ok || !std::is_sorted(zone.transitions.begin(), zone.transitions.end()))
    return std::nullopt;
  for (int64_t type : typeOfTransition) {
    if (type >= counts.type) return std::nullopt;
    zone.offsetAfter.push_back(typeOffsets[static_cast<size_t>(type)]);
  }
  // Type 0 holds for instants before the first transition, and for all instants when there are
  // neither transitions nor a rule.
  zone.offsetBeforeFirst = typeOffsets[0];
  // The footer is a rule text between two newlines. An empty one leaves the zone without a rule,
  // so its last offset goes on; one that does not parse refuses the whole file.
  if (timeWidth == 8 && in.has(1) && bytes[in.at] == '\n') {
    size_t end = bytes.find('\n', in.at + 1);
    if (end == std::string::npos) return std::nullopt;
    std::string footer = bytes.substr(in.at + 1, end - in.at - 1);
    if (!footer.empty()) {
      zone.rule = timeZoneParseRule(footer);
      if (!zone.rule) return std::nullopt;
    }
  }
  return zone;
}

static std::optional<TimeZone> loadZoneFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes;
  // One byte more than the limit is asked for, so that a file over the limit shows in gcount. If
  // nothing can be read, the bytes end up empty and the header check refuses them.
  bytes.resize(static_cast<size_t>(kMaxZoneFile) + 1);
  file.read(bytes.data(), kMaxZoneFile + 1);
  if (file.gcount() > kMaxZoneFile) return std::nullopt;
  bytes.resize(static_cast<size_t>(file.gcount()));
  return parseZoneFile(bytes);
}

const TimeZone* timeZoneNamed(const std::string& name) {
  // Only zones that exist are kept: the database bounds their number.
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<TimeZone>> zones;
  // Held while the file loads as well, so two threads asking for a new zone cannot both load it.
  // Names that fail are not remembered and are tried again on the next call.
  std::lock_guard<std::mutex> guard(lock);
  if (auto it = zones.find(name); it != zones.end()) return it->second.get();
  if (!plausibleZoneName(name)) return nullptr;
  std::optional<TimeZone> zone = loadZoneFile(zoneDir() / name);
  if (!zone) return nullptr;
  return zones.emplace(name, std::make_unique<TimeZone>(std::move(*zone))).first->second.get();
}

// The zone of the zone file at `path`: named after the database's zone when
// the file is (or links to) one of the database, as /etc/localtime does;
// unnamed otherwise.
static std::optional<LocalTimeZone> localZoneFromFile(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  // A link to Europe/Berlin in the database gives "Europe/Berlin"; a file outside it gives a path
  // starting with "..". The call reuses ec, so ec is tested again before the result counts.
  std::string inDatabase = real.lexically_relative(fs::canonical(zoneDir(), ec)).string();
  if (!ec && !inDatabase.empty() && inDatabase.rfind("..", 0) != 0)
    if (const TimeZone* zone = timeZoneNamed(inDatabase)) return LocalTimeZone{zone, inDatabase};
  std::optional<TimeZone> zone = loadZoneFile(real);
  if (!zone) return std::nullopt;
  // Kept for the life of the process, as the database's zones are.
  return LocalTimeZone{new TimeZone(std::move(*zone)), ""};
}

static std::optional<LocalTimeZone> localZoneFromEnvironment() {
  const char* tz = std::getenv("TZ");
  if (!tz || !*tz) return std::nullopt;
  std::string text = tz[0] == ':' ? tz + 1 : tz;
  // The database goes first: a text that is both a zone name and a rule, such as "EST5EDT", takes
  // the listed transitions if the database has it.
  if (const TimeZone* zone = timeZoneNamed(text)) return LocalTimeZone{zone, text};
  if (!text.empty() && text.front() == '/')
    if (std::optional<LocalTimeZone> local = localZoneFromFile(text)) return local;
  std::optional<ZoneRule> rule = timeZoneParseRule(text);
  if (!rule) return std::nullopt;
  auto* zone = new TimeZone();
  // With no transitions, timeZoneOffset asks the rule for every instant.
  zone->offsetBeforeFirst = rule->standardOffset;
  zone->rule = std::move(rule);
  return LocalTimeZone{zone, ""};
}

static LocalTimeZone findLocalZone() {
  if (std::optional<LocalTimeZone> local = localZoneFromEnvironment()) return *local;
  std::ifstream file("/etc/timezone");
  std::string name;
  if (std::getline(file, name))
    if (const TimeZone* zone = timeZoneNamed(name)) return {zone, name};
  if (std::optional<LocalTimeZone> local = localZoneFromFile("/etc/localtime")) return *local;
  return {timeZoneNamed("UTC"), "UTC"};
}

const LocalTimeZone& timeZoneLocal() {
  // Computed on the first call and kept, so a later change of TZ or of the system files has no
  // effect in this process.
  static const LocalTimeZone local = findLocalZone();
  return local;
}

// Rule texts: "std offset [dst [offset] [,start[/time],end[/time]]]", where a
// name is letters or "<...>", an offset "[+-]hh[:mm[:ss]]" counts west of
// UTC, and a date is "Jn", "n" or "Mm.w.d".
struct RuleText {
  // A cursor over a text that must outlive it. A failed read may leave the cursor partway, so the
  // parser gives up at the first failure instead of trying another form.
  const std::string& text;
  size_t at = 0;

  bool done() const { return at >= text.size(); }
  bool take(char c) {
    if (done() || text[at] != c) return false;
    ++at;
    return true;
  }
  std::optional<int64_t> number(int64_t max) {
    size_t start = at;
    int64_t value = 0;
    // Stopping after four digits keeps the value small; further digits stay in the text for the
    // next step to refuse.
    while (!done() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < 4)
      value = value * 10 + (text[at++] - '0');
    if (at == start || value > max) return std::nullopt;
    return value;
  }
  bool name() {
    if (take('<')) {
      size_t close = text.find('>', at);
      if (close == std::string::npos || close == at) return false;
      at = close + 1;
      return true;
    }
    size_t start = at;
    while (!done() && std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
    return at - start >= 3;
  }
  // [+-]hh[:mm[:ss]] in seconds, hours up to `maxHours`.
  std::optional<int64_t> clock(int64_t maxHours) {
    // The comma expression swallows an optional plus sign and yields 1.
    int64_t sign = take('-') ? -1 : (take('+'), 1);
    std::optional<int64_t> hours = number(maxHours);
    if (!hours) return std::nullopt;
    int64_t seconds = *hours * 3600;
    // Minutes, then seconds, each optional: "5:30" gives 5 * 3600 + 30 * 60 = 19800.
    for (int64_t scale : {60, 1}) {
      if (!take(':')) break;
      std::optional<int64_t> part = number(59);
      if (!part) return std::nullopt;
      seconds += *part * scale;
    }
    return sign * seconds;
  }
  std::optional<ZoneRuleDate> date() {
    ZoneRuleDate d;
    std::optional<int64_t> a, b, c;
    if (take('J')) {
      d.kind = 'J';
      a = number(365);
      if (!a || *a < 1) return std::nullopt;
      d.day = static_cast<int>(*a);
    } else if (take('M')) {
      if (!(a = number(12)) || !take('.') || !(b = number(5)) || !take('.') || !(c = number(6)) ||
          *a < 1 || *b < 1)
        return std::nullopt;
      d.month = static_cast<int>(*a);
      d.week = static_cast<int>(*b);
      d.weekday = static_cast<int>(*c);
    } else {
      d.kind = 'D';
      if (!(a = number(365))) return std::nullopt;
      d.day = static_cast<int>(*a);
    }
    if (take('/')) {
      // The sign and the 167 hours let a change fall up to almost a week before or after the named
      // day.
      std::optional<int64_t> time = clock(167);
      if (!time) return std::nullopt;
      d.time = *time;
    }
    return d;
  }
};

std::optional<ZoneRule> timeZoneParseRule(const std::string& text) {
  RuleText in{text};
  ZoneRule rule;
  std::optional<int64_t> west;
  if (!in.name() || !(west = in.clock(24))) return std::nullopt;
  // The text counts west of UTC and the rule east, hence the sign change: "CET-1" gives 3600.
  rule.standardOffset = -*west;
  if (in.done()) return rule;
  if (!in.name()) return std::nullopt;
  // Daylight time is an hour ahead unless the text gives its own offset, which may also be behind:
  // "IST-1GMT0" gives 3600 for standard and 0 for daylight.
  rule.daylightOffset = rule.standardOffset + 3600;
  if (!in.done() && in.text[in.at] != ',') {
    if (!(west = in.clock(24))) return std::nullopt;
    rule.daylightOffset = -*west;
  }
  if (in.done()) {
    // No dates given: the rule the POSIX default names.
    rule.daylightStart = {'M', 0, 3, 2, 0, 7200};
    rule.daylightEnd = {'M', 0, 11, 1, 0, 7200};
    return rule;
  }
  std::optional<ZoneRuleDate> start, end;
  if (!in.take(',') || !(start = in.date()) || !in.take(',') || !(end = in.date()) || !in.done())
    return std::nullopt;
  rule.daylightStart = *start;
  rule.daylightEnd = *end;
  return rule;
}

// Rounds down where plain division rounds toward zero: one second before 1970 is day -1, not day
// 0.
static int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

int64_t timeZoneRuleDay(const ZoneRuleDate& d, long long year) {
  int64_t january1 = civilDays(year, 1, 1);
  // "Jn" does not count February 29, so J60 is March 1 in every year. The zero-based "n" form
  // below does count it: 59 is February 29 in a leap year and March 1 otherwise.
  if (d.kind == 'J') return january1 + d.day - 1 + (civilLeapYear(year) && d.day >= 60);
  if (d.kind == 'D') return january1 + d.day;
  int64_t first = civilDays(year, d.month, 1);
  // The first such weekday of the month, then whole weeks on. Week 5 means the last one, so the
  // loop steps back: for M10.5.0 in 2025 this gives November 2, then October 26.
  int64_t day = first + (d.weekday - civilWeekday(first) + 7) % 7 + 7 * (d.week - 1);
  while (day >= first + civilMonthLength(year, d.month)) day -= 7;
  return day;
}

static int64_t ruleOffset(const ZoneRule& rule, int64_t utc) {
  if (!rule.daylightOffset) return rule.standardOffset;
  long long year = civilDate(floorDiv(utc + rule.standardOffset, kDay)).year;
  // Each change is timed on the clock in force before it, so the start subtracts the standard
  // offset and the end the daylight one. Berlin's 02:00 and 03:00 both become 01:00 UTC.
  int64_t start =
      timeZoneRuleDay(rule.daylightStart, year) * kDay + rule.daylightStart.time - rule.standardOffset;
  int64_t end =
      timeZoneRuleDay(rule.daylightEnd, year) * kDay + rule.daylightEnd.time - *rule.daylightOffset;
  // Where the start comes after the end, as in the south, daylight time spans the new year and is
  // whatever lies outside end to start.
  bool daylight = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
  return daylight ? *rule.daylightOffset : rule.standardOffset;
}

int64_t timeZoneOffset(const TimeZone& zone, int64_t utcSeconds) {
  if (zone.transitions.empty())
    return zone.rule ? ruleOffset(*zone.rule, utcSeconds) : zone.offsetBeforeFirst;
  // The first transition later than the instant, so one that falls exactly on it already applies;
  // the entry before it holds the offset.
  auto after = std::upper_bound(zone.transitions.begin(), zone.transitions.end(), utcSeconds);
  if (after == zone.transitions.begin()) return zone.offsetBeforeFirst;
  if (after == zone.transitions.end() && zone.rule) return ruleOffset(*zone.rule, utcSeconds);
  return zone.offsetAfter[static_cast<size_t>(after - zone.transitions.begin() - 1)];
}

int64_t timeZoneUtcOf(const TimeZone& zone, int64_t wallSeconds) {
  // The offsets a day either side: a reading near a change has one of them.
  int64_t before = timeZoneOffset(zone, wallSeconds - kDay);
  int64_t after = timeZoneOffset(zone, wallSeconds + kDay);
  // Named after the offset used, not by their order: when clocks go forward, early is the later
  // instant. Each candidate counts only if the zone really has that offset then.
  int64_t early = wallSeconds - before, late = wallSeconds - after;
  bool earlyHolds = timeZoneOffset(zone, early) == before;
  bool lateHolds = timeZoneOffset(zone, late) == after;
  // Both hold when clocks go back: 02:30 in Berlin on 2025-10-26 is 00:30 or 01:30 UTC, and the
  // first is taken.
  if (earlyHolds && lateHolds) return std::min(early, late);
  if (lateHolds) return late;
  // Also reached when neither holds, for a skipped reading: 02:30 in Berlin on 2025-03-30 less the
  // old 3600 is 01:30 UTC, which clocks there show as 03:30.
  return early;
}

}  // namespace orvane::zoneinfo
